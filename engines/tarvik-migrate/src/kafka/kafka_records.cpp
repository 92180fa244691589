// Fetch (read committed, aborted transactions removed here) and Produce.

#include <algorithm>
#include <set>

#include "kafka/kafka_read.hpp"

namespace tarvik::inline migrate {

using stream::KafkaReader;
using stream::KafkaWriter;

// Turns Fetch answers into the records a read-committed consumer would see, and sends records to a
// partition's leader. fetch groups the positions by leader, sends one request to each, decodes the
// record batches and passes them through filter_fetched_records, which drops aborted transactions,
// control batches and records below the asked offset. A partition's next_offset then tells where
// its next fetch begins, even when no record was kept. produce is the opposite path, for one
// partition, and returns the base offset the broker reports.
FilteredRecords filter_fetched_records(std::vector<stream::RecordBatch> batches,
                                       std::vector<std::pair<std::int64_t, std::int64_t>> aborted,
                                       std::int64_t fetch_offset) {
  // Sorted by first offset, so that one cursor can walk the list alongside the batches, which come
  // in offset order.
  std::ranges::stable_sort(aborted, {}, [](const auto& a) { return a.second; });
  std::set<std::int64_t> aborting;
  std::size_t next_aborted = 0;
  FilteredRecords out;
  out.next_offset = fetch_offset;
  for (auto& b : batches) {
    // A broker returns whole batches, so the first may begin before the asked offset. With
    // base_offset 100, last_offset_delta 4 and fetch_offset 102, last is 104: the batch stays,
    // offsets 100 and 101 are skipped below, and next_offset becomes 105.
    const std::int64_t last = b.base_offset + b.last_offset_delta;
    if (last < fetch_offset) continue;
    // A producer joins the set once the batches reach the first offset of its aborted transaction;
    // from there its transactional batches are dropped until its abort marker.
    while (next_aborted < aborted.size() && aborted[next_aborted].second <= last)
      aborting.insert(aborted[next_aborted++].first);
    if (b.control) {
      if (!b.records.empty()) {
        // A control record's key is a two-byte version and a two-byte type, where type 0 means
        // abort. The marker closes the aborted transaction, so that the producer's later,
        // committed batches are kept.
        const auto& key = b.records.front().key;
        if (key && key->size() >= 4 && (*key)[2] == 0 && (*key)[3] == 0) aborting.erase(b.producer_id);
      }
    } else if (!(b.transactional && aborting.contains(b.producer_id))) {
      for (auto& r : b.records) {
        const std::int64_t offset = b.base_offset + r.offset_delta;
        if (offset < fetch_offset) continue;
        StreamRecord rec;
        rec.offset = offset;
        rec.timestamp = r.timestamp;
        rec.key = std::move(r.key);
        rec.value = std::move(r.value);
        rec.headers = std::move(r.headers);
        out.records.push_back(std::move(rec));
      }
    }
    // Moves past dropped and control batches as well; otherwise a stretch holding only aborted
    // data would be fetched again and again.
    out.next_offset = std::max(out.next_offset, last + 1);
  }
  return out;
}

KafkaResult<std::vector<FetchedPartition>> KafkaClient::fetch(const std::vector<FetchPosition>& positions,
                                                              std::int32_t max_wait_ms) {
  constexpr const char* P = "fetch: ";
  // Partitions are served by their leaders, hence one request for each. The groups hold pointers
  // into positions, which must stay unchanged while they are used.
  auto grouped = KAFKA_TRY(by_leader(*this, positions));
  std::vector<FetchedPartition> out;
  bool refresh = false;
  std::string failure;
  for (const auto& [leader, topics] : grouped) {
    KafkaWriter w;
    // The request has no field names, so the order and width of these writes must match the
    // version given to send_request.
    w.write_i32(-1);
    w.write_i32(max_wait_ms);
    w.write_i32(1);
    w.write_i32(33554432);
    w.write_i8(1);
    w.write_i32(0);
    w.write_i32(-1);
    w.write_array_len(topics.size());
    std::map<std::pair<std::string, std::int32_t>, std::int64_t> asked;
    for (const auto& [topic, parts] : topics) {
      w.write_string(topic);
      w.write_array_len(parts.size());
      for (const FetchPosition* p : parts) {
        w.write_i32(p->partition);
        w.write_i32(-1);
        w.write_i64(p->offset);
        w.write_i64(-1);
        w.write_i32(4194304);
        asked[{topic, p->partition}] = p->offset;
      }
    }
    w.write_array_len(0);
    w.write_string("");
    const Bytes body = std::move(w).finish();
    const Bytes answer = KAFKA_TRY(send_request(leader, 1, 11, body));
    KafkaReader r(answer);
    KAFKA_SKIP(P, r.read_i32());
    const std::int16_t error = KAFKA_READ(P, r.read_i16());
    if (error != 0) return std::unexpected(std::string(P) + kafka_error_name(error));
    KAFKA_SKIP(P, r.read_i32());
    const std::size_t nt = KAFKA_READ(P, r.read_array_len());
    for (std::size_t i = 0; i < nt; ++i) {
      const std::string topic = KAFKA_READ(P, r.read_string());
      const std::size_t np = KAFKA_READ(P, r.read_array_len());
      for (std::size_t j = 0; j < np; ++j) {
        FetchedPartition fp;
        fp.topic = topic;
        fp.partition = KAFKA_READ(P, r.read_i32());
        const std::int16_t perr = KAFKA_READ(P, r.read_i16());
        fp.high_watermark = KAFKA_READ(P, r.read_i64());
        fp.last_stable_offset = KAFKA_READ(P, r.read_i64());
        fp.log_start_offset = KAFKA_READ(P, r.read_i64());
        std::vector<std::pair<std::int64_t, std::int64_t>> aborted;
        const std::size_t na = KAFKA_READ(P, r.read_array_len());
        for (std::size_t k = 0; k < na; ++k) {
          const std::int64_t pid = KAFKA_READ(P, r.read_i64());
          const std::int64_t first = KAFKA_READ(P, r.read_i64());
          aborted.emplace_back(pid, first);
        }
        KAFKA_SKIP(P, r.read_i32());
        // The records stay in the answer's buffer: the decoder copies what it keeps.
        const std::int32_t records_length = KAFKA_READ(P, r.read_i32());
        ByteView records;
        // A null record set has length -1 and an empty one 0; both leave the view empty, and
        // decoding is skipped.
        if (records_length > 0) records = KAFKA_READ(P, r.read_slice(static_cast<std::size_t>(records_length)));
        const std::string name = topic + "/" + std::to_string(fp.partition);
        // One partition's error ends the whole call: the caller gets the error and none of the
        // partitions decoded before it.
        if (perr != 0) {
          failure = name + ": " + kafka_error_name(perr);
          refresh = perr == 6;
          break;
        }
        auto it = asked.find({topic, fp.partition});
        const std::int64_t fetch_offset = it == asked.end() ? 0 : it->second;
        std::vector<stream::RecordBatch> batches;
        if (!records.empty()) {
          auto decoded = stream::decode_record_batches(records);
          if (!decoded) return std::unexpected(name + ": " + decoded.error().fmt());
          batches = std::move(*decoded);
        }
        auto filtered = filter_fetched_records(std::move(batches), std::move(aborted), fetch_offset);
        fp.records = std::move(filtered.records);
        fp.next_offset = filtered.next_offset;
        out.push_back(std::move(fp));
      }
      if (!failure.empty()) break;
    }
    if (!failure.empty()) break;
  }
  // If the metadata request fails too, its error is returned in place of the partition's.
  if (!failure.empty()) {
    // The leader moved: the caller's next attempt goes to the new one.
    if (refresh) KAFKA_TRY(metadata(std::nullopt));
    return std::unexpected(failure);
  }
  return out;
}

KafkaResult<std::int64_t> KafkaClient::produce(const std::string& topic, std::int32_t partition,
                                               const std::vector<StreamRecord>& records) {
  constexpr const char* P = "produce: ";
  std::vector<StreamRecord> copy;
  copy.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    StreamRecord r;
    r.headers = records[i].headers;
    r.key = records[i].key;
    r.value = records[i].value;
    r.timestamp = records[i].timestamp;
    // Offsets inside the batch count from 0 whatever the local ones were; the broker assigns the
    // final ones. The caller's records stay as they are.
    r.offset = static_cast<std::int64_t>(i);
    copy.push_back(std::move(r));
  }
  const Bytes batch = stream::encode_record_batch(copy);
  KafkaWriter w;
  w.write_nullable_string(std::nullopt);
  w.write_i16(-1);
  w.write_i32(30000);
  w.write_array_len(1);
  w.write_string(topic);
  w.write_array_len(1);
  w.write_i32(partition);
  w.write_bytes(batch);
  const Bytes body = std::move(w).finish();
  const std::int32_t leader = KAFKA_TRY(leader_for(topic, partition));
  const Bytes answer = KAFKA_TRY(send_request(leader, 0, 7, body));
  KafkaReader r(answer);
  // The request names a single partition, so the loops below are expected to set this once; -1
  // remains if the answer lists none.
  std::int64_t base = -1;
  const std::size_t nt = KAFKA_READ(P, r.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    KAFKA_SKIP(P, r.read_string());
    const std::size_t np = KAFKA_READ(P, r.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      KAFKA_SKIP(P, r.read_i32());
      const std::int16_t error = KAFKA_READ(P, r.read_i16());
      base = KAFKA_READ(P, r.read_i64());
      KAFKA_SKIP(P, r.read_i64());
      KAFKA_SKIP(P, r.read_i64());
      if (error != 0) return std::unexpected(topic + "/" + std::to_string(partition) + ": " + kafka_error_name(error));
    }
  }
  return base;
}

}  // namespace tarvik::migrate
