/*
 * Builds Kafka request frames in memory and hands them to handle_kafka_request, so tests reach the
 * protocol code without a socket. The static builders return a body laid out for the version they
 * are given; send adds the header and returns the raw outcome, while call expects an answer and
 * returns its body. The same version has to go to the builder and to send or call, or the bytes
 * are read under another layout.
 */
#pragma once

#include "log_fixture.hpp"
#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"
#include "tarvik-stream/kafka/session.hpp"

namespace tarvik::stream::testing {

inline Bytes kafka_request(std::int16_t key, std::int16_t version, std::int32_t corr,
                           std::optional<std::string> client, ByteView body) {
  KafkaWriter w;
  w.write_i16(key);
  w.write_i16(version);
  w.write_i32(corr);
  w.write_nullable_string(client);
  w.write_raw(body);
  return std::move(w).finish();
}

// A session bound to the fixture's log, with helpers to send one request and read its answer.
struct KafkaFixture : LogFixture {
  std::unique_ptr<KafkaSession> session;
  std::int32_t corr = 0;

  void SetUp() override {
    LogFixture::SetUp();
    session = std::make_unique<KafkaSession>("10.1.1.1", "broker.local", 9092, "tarvik-0123456789abcdef");
    session->stream_log = log;
    session->database = "db";
  }
  void TearDown() override {
    // The session shares the log, so it lets go before the base fixture tears down.
    session.reset();
    LogFixture::TearDown();
  }

  KafkaOutcome send(std::int16_t key, std::int16_t version, const KafkaWriter& body, bool retry = false) {
    // A new corr is taken even for a retry, so its frame is not byte for byte the earlier one.
    Bytes frame = kafka_request(key, version, ++corr, "test-client", const_cast<KafkaWriter&>(body).buffer());
    return handle_kafka_request(*session, frame, retry);
  }
  // The answer body; fails the test when the outcome is not an answer.
  Bytes call(std::int16_t key, std::int16_t version, const KafkaWriter& body, bool retry = false) {
    auto o = send(key, version, body, retry);
    auto* r = std::get_if<outcome::Respond>(&o);
    EXPECT_NE(r, nullptr) << "api " << key << " v" << version << " gave outcome " << o.index();
    // ASSERT_NE cannot be used in a function that returns a value, so a missing answer needs its
    // own exit.
    if (!r) return {};
    // The first 8 bytes are the frame length and the correlation id.
    return Bytes(r->frame.begin() + 8, r->frame.end());
  }

  static Bytes batch_of(std::vector<std::pair<std::string, std::string>> kvs, std::int64_t pid = -1,
                        std::int16_t epoch = -1, std::int32_t seq = -1, bool transactional = false) {
    std::vector<StreamRecord> recs;
    for (std::size_t i = 0; i < kvs.size(); ++i) {
      StreamRecord r;
      // Offsets in a batch count from 0; the log assigns the real ones when it stores the records.
      r.offset = static_cast<std::int64_t>(i);
      r.timestamp = 1000 + static_cast<std::int64_t>(i);
      r.key = bytes(kvs[i].first);
      r.value = bytes(kvs[i].second);
      r.producer_id = pid;
      r.producer_epoch = epoch;
      // A negative seq leaves the records unsequenced; otherwise they count up from it, so seq 3
      // with two records gives 3 and 4.
      r.sequence = seq < 0 ? -1 : seq + static_cast<std::int32_t>(i);
      r.transactional = transactional;
      recs.push_back(r);
    }
    return encode_record_batch(recs);
  }

  // Produce body: one topic, one partition per (index, records) pair.
  static KafkaWriter produce_body(std::int16_t version, const std::string& topic,
                                  std::vector<std::pair<std::int32_t, std::optional<Bytes>>> parts,
                                  std::int16_t acks = 1, std::optional<std::string> txn_id = std::nullopt) {
    KafkaWriter w;
    if (version >= 3) w.write_nullable_string(txn_id);
    w.write_i16(acks);
    w.write_i32(1000);
    w.write_i32(1);
    w.write_string(topic);
    w.write_i32(static_cast<std::int32_t>(parts.size()));
    for (auto& [idx, recs] : parts) {
      w.write_i32(idx);
      w.write_nullable_bytes(recs);
    }
    return w;
  }

  static KafkaWriter fetch_body(std::int16_t version, std::int32_t max_wait, const std::string& topic,
                                std::vector<std::pair<std::int32_t, std::int64_t>> parts, std::int32_t max_bytes = 1 << 20,
                                std::int8_t isolation = 0, std::int32_t min_bytes = 1) {
    KafkaWriter w;
    w.write_i32(-1);
    w.write_i32(max_wait);
    w.write_i32(min_bytes);
    if (version >= 3) w.write_i32(max_bytes);
    if (version >= 4) w.write_i8(isolation);
    if (version >= 7) {
      // Session id 0 with epoch -1 asks for a full fetch outside a fetch session.
      w.write_i32(0);
      w.write_i32(-1);
    }
    // An empty topic makes a fetch without topics, and parts is ignored.
    if (topic.empty()) {
      w.write_i32(0);
    } else {
      w.write_i32(1);
      w.write_string(topic);
      w.write_i32(static_cast<std::int32_t>(parts.size()));
      for (auto& [idx, off] : parts) {
        w.write_i32(idx);
        if (version >= 9) w.write_i32(-1);
        w.write_i64(off);
        if (version >= 5) w.write_i64(-1);
        // The same number serves as the partition's limit, the only limit sent before version 3.
        w.write_i32(max_bytes);
      }
    }
    if (version >= 7) w.write_i32(0);
    if (version >= 11) w.write_string("");
    return w;
  }
};

}  // namespace tarvik::stream::testing
