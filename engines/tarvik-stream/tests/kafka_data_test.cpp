/*
 * Sends Produce, Fetch, Metadata, ListOffsets and FindCoordinator requests to a session on the
 * fixture's log and checks the decoded answers. Bodies are built with KafkaWriter for one protocol
 * version, go through the fixture's call or send, and come back as bytes that a reader walks in
 * wire order. The readers of whole answers end by checking that no byte is left, so a field added
 * or dropped in one version shows up. Requests within a test share the log, so the expected
 * offsets depend on the requests before them.
 */
#include "kafka_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

namespace {

struct ProduceResult {
  std::int32_t index;
  std::int16_t error;
  // append_time and log_start stay -1 when the version's answer has no such field.
  std::int64_t base, append_time, log_start;
};

std::vector<ProduceResult> read_produce(const Bytes& body, std::int16_t v) {
  KafkaReader r(body);
  std::vector<ProduceResult> out;
  std::size_t topics = *r.read_array_len();
  for (std::size_t t = 0; t < topics; ++t) {
    r.read_string().value();
    std::size_t parts = *r.read_array_len();
    for (std::size_t p = 0; p < parts; ++p) {
      // Braced initialisation evaluates its reads left to right, which keeps them in wire order;
      // as arguments of an ordinary call their order would be open.
      ProduceResult x{*r.read_i32(), *r.read_i16(), *r.read_i64(), -1, -1};
      if (v >= 2) x.append_time = *r.read_i64();
      if (v >= 5) x.log_start = *r.read_i64();
      out.push_back(x);
    }
  }
  if (v >= 1) EXPECT_EQ(*r.read_i32(), 0);
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

struct FetchPart {
  std::int32_t index;
  std::int16_t error;
  std::int64_t hw, lso, log_start;
  std::vector<ProducerOffset> aborted;
  std::vector<RecordBatch> batches;
};

std::vector<FetchPart> read_fetch(const Bytes& body, std::int16_t v) {
  KafkaReader r(body);
  if (v >= 1) EXPECT_EQ(*r.read_i32(), 0);
  if (v >= 7) {
    EXPECT_EQ(*r.read_i16(), 0);
    EXPECT_EQ(*r.read_i32(), 0);
  }
  std::vector<FetchPart> out;
  std::size_t topics = *r.read_array_len();
  for (std::size_t t = 0; t < topics; ++t) {
    r.read_string().value();
    std::size_t parts = *r.read_array_len();
    for (std::size_t p = 0; p < parts; ++p) {
      FetchPart f{*r.read_i32(), *r.read_i16(), *r.read_i64(), -1, -1, {}, {}};
      if (v >= 4) f.lso = *r.read_i64();
      if (v >= 5) f.log_start = *r.read_i64();
      // The log start offset of version 5 lies between the last stable offset and this list, both
      // of version 4, so the two version 4 checks cannot be merged.
      if (v >= 4) {
        std::size_t n = *r.read_array_len();
        for (std::size_t i = 0; i < n; ++i) {
          // The id is read in its own statement because the evaluation order of a call's arguments
          // is unspecified, and it must come off the wire before the offset.
          std::int64_t pid = *r.read_i64();
          f.aborted.emplace_back(pid, *r.read_i64());
        }
      }
      if (v >= 11) EXPECT_EQ(*r.read_i32(), -1);
      Bytes recs = *r.read_bytes();
      f.batches = *decode_record_batches(recs);
      out.push_back(std::move(f));
    }
  }
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

using KafkaDataTest = KafkaFixture;

}  // namespace

TEST_F(KafkaDataTest, ProduceThenFetchEveryVersion) {
  ASSERT_TRUE(log->create_topic("t", 2));
  for (std::int16_t v = 0; v <= 7; ++v) {
    Bytes two = batch_of({{"k", "a"}});
    Bytes second = batch_of({{"k", "b"}, {"k", "c"}});
    two.insert(two.end(), second.begin(), second.end());
    // Index -1 names no partition for a produce and a null records field is refused too, so only
    // partition 0 grows, by one record and then two per version. Version 2 therefore starts at
    // offset 6.
    auto res = read_produce(call(0, v, produce_body(v, "t", {{0, two}, {-1, two}, {1, std::nullopt}})), v);
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0].error, 0);
    EXPECT_EQ(res[0].base, 3 * v);  // the first batch's offset
    if (v >= 2) EXPECT_EQ(res[0].append_time, -1);
    if (v >= 5) EXPECT_EQ(res[0].log_start, 0);
    EXPECT_EQ(res[1].error, 3);
    EXPECT_EQ(res[1].index, -1);
    EXPECT_EQ(res[1].base, -1);
    EXPECT_EQ(res[2].error, 87);
  }
  for (std::int16_t v = 0; v <= 11; ++v) {
    // Fetching changes nothing, so all versions see the same 24 records (8 versions times 3).
    // Offset 3 is the single record of version 1's first batch. Offset 22 opens version 7's second
    // batch, since 7 * 3 = 21 holds its "a".
    auto parts = read_fetch(call(1, v, fetch_body(v, 0, "t", {{0, 3}, {-1, 22}, {1, 5}})), v);
    ASSERT_EQ(parts.size(), 3u) << v;
    EXPECT_EQ(parts[0].error, 0);
    EXPECT_EQ(parts[0].hw, 24);
    ASSERT_FALSE(parts[0].batches.empty());
    EXPECT_EQ(parts[0].batches[0].base_offset, 3);
    EXPECT_EQ(parts[0].batches[0].records[0].value, bytes("a"));
    EXPECT_EQ(parts[1].index, -1);  // read as partition 0
    EXPECT_EQ(parts[1].batches.at(0).records.size(), 2u);
    EXPECT_EQ(parts[2].error, 1);  // out of range on the empty partition
    EXPECT_EQ(parts[2].hw, -1);
  }
}

TEST_F(KafkaDataTest, ProduceEdges) {
  ASSERT_TRUE(log->create_topic("t", 1));
  // acks 0: stored, no answer.
  auto o = send(0, 3, produce_body(3, "t", {{0, batch_of({{"k", "v"}})}}, 0));
  EXPECT_TRUE(std::holds_alternative<outcome::NoResponse>(o));
  EXPECT_EQ(log->partition_state("t", 0)->next, 1);
  // A transactional batch without a transactional id, after a plain one: the first stays.
  Bytes mixed = batch_of({{"k", "1"}});
  Bytes txn = batch_of({{"k", "2"}}, 5, 0, 0, true);
  mixed.insert(mixed.end(), txn.begin(), txn.end());
  // Version 0 has no transactional id field to send. The plain batch takes offset 1, the second
  // batch gives the error, and next stops at 2.
  auto r = read_produce(call(0, 0, produce_body(0, "t", {{0, mixed}})), 0);
  EXPECT_EQ(r[0].error, 48);
  EXPECT_EQ(log->partition_state("t", 0)->next, 2);
  // LogAppendTime topics report the append time.
  ASSERT_TRUE(log->alter_topic_config("t", {{"message.timestamp.type", "LogAppendTime"}}));
  auto lat = read_produce(call(0, 2, produce_body(2, "t", {{0, batch_of({{"k", "v"}})}})), 2);
  EXPECT_GT(lat[0].append_time, 0);
  // The record was sent with timestamp 1000; the stored one must equal the time reported to the
  // producer.
  EXPECT_EQ(log->record_at("t", 0, 2).value()->timestamp, lat[0].append_time);
  // A body that ends early closes the connection.
  KafkaWriter cut;
  cut.write_i16(1);
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(send(0, 2, cut)));
}

TEST_F(KafkaDataTest, IdempotentRetryIsAnsweredWithStoredOffsets) {
  ASSERT_TRUE(log->create_topic("t", 1));
  {
    // Puts producer 7 straight into the store, so the test can use a fixed id. The block drops the
    // write handle before the requests below write.
    auto w = log->store().begin_write();
    Producer p;
    p.id = 7;
    ASSERT_TRUE(w->insert("producers", offset_key(7), encode_producer(p)));
    ASSERT_TRUE(w->commit());
  }
  int notified = 0;
  // Counts notifications to tell an appended batch from a recognised retry, whose answer looks the
  // same.
  log->notify().subscribe([&](std::uint64_t) { ++notified; });
  auto first = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 7, 0, 0)}})), 3);
  EXPECT_EQ(first[0].base, 0);
  auto big = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"d", "4"}}, 7, 0, 3)}})), 3);
  EXPECT_EQ(big[0].base, 3);
  // The same first batch again, and a longer retry covering both: their stored offsets.
  auto again = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"a", "1"}, {"b", "2"}, {"c", "3"}}, 7, 0, 0)}})), 3);
  EXPECT_EQ(again[0].error, 0);
  EXPECT_EQ(again[0].base, 0);
  auto last = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"d", "4"}}, 7, 0, 3)}})), 3);
  EXPECT_EQ(last[0].base, 3);
  // Only the two original batches count, with 3 + 1 records and one notification each; the retries
  // add neither.
  EXPECT_EQ(log->partition_state("t", 0)->next, 4);
  EXPECT_EQ(notified, 2);
  // A gap is refused; an unknown producer too; a first sequence other than 0 as well.
  auto gap = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"e", "5"}}, 7, 0, 9)}})), 3);
  EXPECT_EQ(gap[0].error, 45);
  auto unknown = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"e", "5"}}, 99, 0, 0)}})), 3);
  EXPECT_EQ(unknown[0].error, 49);
  // Sequence 4 would follow on under epoch 0, but a new epoch has to begin at 0.
  auto stale = read_produce(call(0, 3, produce_body(3, "t", {{0, batch_of({{"e", "5"}}, 7, 1, 4)}})), 3);
  EXPECT_EQ(stale[0].error, 47);
}

// After a batch it gave up on, an idempotent producer goes on under the next epoch from
// sequence 0 on every partition; the old epoch is stale from then on.
TEST_F(KafkaDataTest, IdempotentProducerBumpsItsOwnEpoch) {
  ASSERT_TRUE(log->create_topic("t", 2));
  const std::int64_t pid = log->init_producer_id(std::nullopt, 0)->first;
  const std::int64_t txn_pid = log->init_producer_id("tx", 0)->first;
  auto produce = [&](std::int64_t id, std::int16_t epoch, std::int32_t seq, std::int32_t partition = 0) {
    return read_produce(call(0, 3, produce_body(3, "t", {{partition, batch_of({{"k", "v"}}, id, epoch, seq)}})), 3)[0];
  };
  // Epoch 0 leaves offsets 0 and 1 on partition 0 and offset 0 on partition 1.
  ASSERT_EQ(produce(pid, 0, 0).error, 0);
  ASSERT_EQ(produce(pid, 0, 0, 1).error, 0);
  ASSERT_EQ(produce(pid, 0, 1).error, 0);
  struct Case {
    std::int64_t id;
    std::int16_t epoch;
    std::int32_t seq, partition;
    std::int16_t error;
    std::int64_t base;
  };
  // The order matters, as each case starts from the state the ones before it left. The refused
  // epoch 2 must not move the producer's epoch, or epoch 1 in the second case would already be
  // stale.
  const Case cases[] = {
      {pid, 2, 3, 0, 47, -1},     // a new epoch starts at sequence 0
      {pid, 1, 0, 0, 0, 2},       // taken: the producer's epoch is 1 now
      {pid, 0, 2, 0, 47, -1},     // the old epoch is stale
      {pid, 1, 1, 0, 0, 3},
      {pid, 1, 1, 1, 45, -1},     // the other partition starts over too
      {pid, 1, 0, 1, 0, 1},
      {txn_pid, 1, 0, 0, 47, -1}, // a transactional producer's epoch is not bumped by a batch
  };
  for (const Case& c : cases) {
    auto r = produce(c.id, c.epoch, c.seq, c.partition);
    EXPECT_EQ(r.error, c.error) << c.epoch << "/" << c.seq << "/" << c.partition;
    if (c.base >= 0) EXPECT_EQ(r.base, c.base) << c.epoch << "/" << c.seq << "/" << c.partition;
  }
  // Partition 0 holds two records of each epoch and partition 1 one of each; the refused cases add
  // nothing.
  EXPECT_EQ(log->partition_state("t", 0)->next, 4);
  EXPECT_EQ(log->partition_state("t", 1)->next, 2);
}

TEST_F(KafkaDataTest, FetchWaitsOnlyWhenNothingIsWorthAnswering) {
  ASSERT_TRUE(log->create_topic("t", 1));
  // Offset 0 of an empty partition is its end and not out of range, so there is neither a record
  // nor an error to report.
  auto o = send(1, 4, fetch_body(4, 500, "t", {{0, 0}}));
  auto* wait = std::get_if<outcome::AwaitRecords>(&o);
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->wait, std::chrono::milliseconds(500));
  // With retry set the same fetch must be answered, even without records.
  auto parts = read_fetch(call(1, 4, fetch_body(4, 500, "t", {{0, 0}}), true), 4);
  EXPECT_TRUE(parts[0].batches.empty());
  EXPECT_TRUE(std::holds_alternative<outcome::AwaitRecords>(send(1, 4, fetch_body(4, 100, "", {}))));
  auto unknown = read_fetch(call(1, 4, fetch_body(4, 500, "nope", {{0, 0}})), 4);
  EXPECT_EQ(unknown[0].error, 3);
  // max_bytes 0 is a budget of 1: each partition still gets one record.
  put("t", 0, {rec("k", "v"), rec("k", "w")});
  // The budget is smaller than a record, yet one must come back, or a client could never get past
  // it.
  auto small = read_fetch(call(1, 3, fetch_body(3, 0, "t", {{0, 0}}, 0)), 3);
  EXPECT_EQ(small[0].batches.at(0).records.size(), 1u);
}

// A fetch that asks for 2 GiB is answered with at most 55 MiB of records, and the next fetch
// from where it stopped goes on: the answer is built whole in the server's memory.
TEST_F(KafkaDataTest, FetchAnswersAreBoundedWhateverTheClientAsks) {
  ASSERT_TRUE(log->create_topic("t", 1));
  const std::string value(100'000, 'v');
  // 700 records of 100,000 bytes are about 70 MB, too much for one answer: 55 MiB is 57,671,680
  // bytes, or roughly 576 records.
  for (int b = 0; b < 7; ++b) put("t", 0, std::vector<NewRecord>(100, rec("k", value)));
  auto records_in = [](const std::vector<FetchPart>& parts) {
    std::size_t n = 0;
    for (const auto& batch : parts.at(0).batches) n += batch.records.size();
    return n;
  };
  auto first = read_fetch(call(1, 4, fetch_body(4, 0, "t", {{0, 0}}, 2147483647)), 4);
  const std::size_t got = records_in(first);
  EXPECT_GT(got, 500u);
  EXPECT_LT(got, 600u);
  // Offsets start at 0, so the number of records received is also the next offset to read. The
  // rest, some 124 records, fits in one answer.
  auto rest = read_fetch(call(1, 4, fetch_body(4, 0, "t", {{0, static_cast<std::int64_t>(got)}}, 2147483647)), 4);
  EXPECT_EQ(got + records_in(rest), 700u);
  // Versions without a fetch-wide limit are bounded the same way.
  EXPECT_EQ(records_in(read_fetch(call(1, 2, fetch_body(2, 0, "t", {{0, 0}}, 2147483647)), 2)), got);
}

TEST_F(KafkaDataTest, MetadataTopicsAndCreation) {
  ASSERT_TRUE(log->create_topic("a", 2));
  // Decodes a Metadata answer into error, name and partition count per topic, and checks what is
  // the same in each answer: node 0 is the only broker, the controller, and the leader and sole
  // replica of each partition.
  auto topics_of = [](const Bytes& body, std::int16_t v) {
    KafkaReader r(body);
    if (v >= 3) r.read_i32().value();
    std::size_t brokers = *r.read_array_len();
    EXPECT_EQ(brokers, 1u);
    EXPECT_EQ(*r.read_i32(), 0);
    EXPECT_EQ(*r.read_string(), "broker.local");
    EXPECT_EQ(*r.read_i32(), 9092);
    if (v >= 1) EXPECT_EQ(*r.read_nullable_string(), std::nullopt);
    if (v >= 2) EXPECT_EQ(*r.read_string(), "tarvik-0123456789abcdef");
    if (v >= 1) EXPECT_EQ(*r.read_i32(), 0);
    std::vector<std::tuple<std::int16_t, std::string, std::size_t>> out;
    std::size_t n = *r.read_array_len();
    for (std::size_t i = 0; i < n; ++i) {
      std::int16_t err = *r.read_i16();
      std::string name = *r.read_string();
      if (v >= 1) EXPECT_FALSE(*r.read_bool());
      std::size_t parts = *r.read_array_len();
      for (std::size_t p = 0; p < parts; ++p) {
        EXPECT_EQ(*r.read_i16(), 0);
        EXPECT_EQ(*r.read_i32(), static_cast<std::int32_t>(p));
        EXPECT_EQ(*r.read_i32(), 0);
        if (v >= 7) EXPECT_EQ(*r.read_i32(), 0);
        EXPECT_EQ(*r.read_array_len(), 1u);
        EXPECT_EQ(*r.read_i32(), 0);
        EXPECT_EQ(*r.read_array_len(), 1u);
        EXPECT_EQ(*r.read_i32(), 0);
        if (v >= 5) EXPECT_EQ(*r.read_array_len(), 0u);
      }
      // The lowest int32 means that authorised operations were not asked for, as names writes
      // false for both flags.
      if (v >= 8) EXPECT_EQ(*r.read_i32(), -2147483648);
      out.emplace_back(err, name, parts);
    }
    if (v >= 8) EXPECT_EQ(*r.read_i32(), -2147483648);
    EXPECT_EQ(r.remaining(), 0u);
    return out;
  };
  auto names = [](std::int32_t count, std::vector<std::string> ns, std::int16_t v, bool create = true) {
    KafkaWriter w;
    w.write_i32(count);
    for (auto& n : ns) w.write_string(n);
    if (v >= 4) w.write_bool(create);
    if (v >= 8) {
      w.write_bool(false);
      w.write_bool(false);
    }
    return w;
  };
  for (std::int16_t v = 0; v <= 8; ++v) {
    // Version 0 asks for all topics with an empty array. Later versions need a null array for
    // that, and an empty one gets no topics, as checked after the loop.
    auto all = topics_of(call(3, v, names(v == 0 ? 0 : -1, {}, v)), v);
    EXPECT_GE(all.size(), 1u) << v;
  }
  EXPECT_TRUE(topics_of(call(3, 1, names(0, {}, 1)), 1).empty());
  // The create flag exists from version 4 on. The version 3 request below cannot forbid creation,
  // so "fresh" comes into being with one partition.
  auto off = topics_of(call(3, 4, names(1, {"missing"}, 4, false)), 4);
  EXPECT_EQ(std::get<0>(off[0]), 3);
  EXPECT_EQ(std::get<1>(off[0]), "missing");
  EXPECT_FALSE(log->topic_exists("missing"));
  auto created = topics_of(call(3, 3, names(2, {"fresh", "bad name"}, 3)), 3);
  EXPECT_EQ(std::get<0>(created[0]), 0);
  EXPECT_EQ(std::get<2>(created[0]), 1u);
  EXPECT_EQ(std::get<0>(created[1]), 17);
  EXPECT_FALSE(log->topic_exists("bad name"));
}

TEST_F(KafkaDataTest, ListOffsetsAndFindCoordinator) {
  ASSERT_TRUE(log->create_topic("t", 1));
  put("t", 0, {rec("a", "1", 5), rec("b", "2", 9)});
  // Builds a request for one partition. The number of offsets wanted, max, is written only in
  // version 0, whose answer holds a list of offsets instead of one timestamp and offset.
  auto body = [](std::int16_t v, const std::string& topic, std::int32_t part, std::int64_t ts, std::int32_t max = 1) {
    KafkaWriter w;
    w.write_i32(-1);
    if (v >= 2) w.write_i8(0);
    w.write_i32(1);
    w.write_string(topic);
    w.write_i32(1);
    w.write_i32(part);
    if (v >= 4) w.write_i32(-1);
    w.write_i64(ts);
    if (v == 0) w.write_i32(max);
    return w;
  };
  // Timestamp -1 asks for the end. Allowing 0 offsets gives an empty list; allowing 1 gives offset
  // 2, one past the two records.
  EXPECT_EQ(to_hex(call(2, 0, body(0, "t", 0, -1, 0))), "00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(to_hex(call(2, 0, body(0, "t", 0, -1))),
            "00 00 00 01 00 01 74 00 00 00 01 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02");
  // The last 26 bytes are the partition entry: index 4, error 2, timestamp 8, offset 8 and leader
  // epoch 4, the last three all -1.
  Bytes v5 = call(2, 5, body(5, "nope", 0, -1));
  EXPECT_EQ(to_hex(ByteView(v5).subspan(v5.size() - 26)),
            "00 00 00 00 00 03 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff");
  // Partition -1 is read as 0 but repeated as -1 in the answer. The first record at or after time
  // 6 is the one stamped 9, at offset 1.
  Bytes neg = call(2, 1, body(1, "t", -1, 6));
  KafkaReader r(neg);
  r.read_slice(4 + 3 + 4).value();
  EXPECT_EQ(*r.read_i32(), -1);
  EXPECT_EQ(*r.read_i16(), 0);
  EXPECT_EQ(*r.read_i64(), 9);
  EXPECT_EQ(*r.read_i64(), 1);

  KafkaWriter fc;
  fc.write_string("txn-1");
  fc.write_i8(1);
  // Key type 1 asks about a transactional id. After a null error message the answer names node 0,
  // broker.local and port 9092 (0x2384).
  EXPECT_EQ(to_hex(call(10, 2, fc)),
            "00 00 00 00 00 00 ff ff 00 00 00 00 00 0c 62 72 6f 6b 65 72 2e 6c 6f 63 61 6c 00 00 23 84");
}
