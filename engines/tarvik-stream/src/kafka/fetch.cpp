// Fetch (API key 1, versions 0-11): read every asked partition within the byte budget, and
// ask the connection to wait when nothing worth answering was found yet.

#include "kafka/apis.hpp"
#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

namespace {

// The most record bytes one answer carries, whatever the request asks for (a broker's
// fetch.max.bytes, 55 MiB): the answer is built whole in memory, a few times over while it
// is encoded, so a client asking for 2 GiB would otherwise make the server hold several.
// Clients fetch again from where the answer stopped; a first record larger than this is
// still answered.
constexpr std::uint64_t fetch_answer_max_bytes = 57'671'680;

struct FetchEntry {
  std::int32_t index;
  std::int16_t error = 0;
  std::int64_t high_watermark = -1, last_stable = -1, log_start = -1;
  std::vector<ProducerOffset> aborted;
  Bytes records;
};

}  // namespace

StreamResult<CaseResult> fetch(ApiContext& c) {
  std::int16_t v = c.version();
  KafkaReader& in = c.in;
  TARVIK_TRY(in.read_i32());
  std::int32_t max_wait = TARVIK_TRY(in.read_i32());
  std::int32_t min_bytes = std::max<std::int32_t>(1, TARVIK_TRY(in.read_i32()));
  std::int32_t max_bytes = 2147483647;
  if (v >= 3) max_bytes = std::max<std::int32_t>(1, TARVIK_TRY(in.read_i32()));
  bool committed = false;
  if (v >= 4) committed = TARVIK_TRY(in.read_i8()) == 1;
  if (v >= 7) {
    TARVIK_TRY(in.read_i32());
    TARVIK_TRY(in.read_i32());
  }
  auto budget = std::min(static_cast<std::uint64_t>(max_bytes), fetch_answer_max_bytes);
  std::uint64_t total = 0;
  bool any_error = false;
  std::vector<std::pair<std::string, std::vector<FetchEntry>>> topics;
  std::size_t ntopics = TARVIK_TRY(in.read_array_len());
  for (std::size_t i = 0; i < ntopics; ++i) {
    std::string name = TARVIK_TRY(in.read_string());
    auto& entries = topics.emplace_back(name, std::vector<FetchEntry>{}).second;
    std::size_t nparts = TARVIK_TRY(in.read_array_len());
    for (std::size_t j = 0; j < nparts; ++j) {
      std::int32_t index = TARVIK_TRY(in.read_i32());
      if (v >= 9) TARVIK_TRY(in.read_i32());
      std::int64_t offset = TARVIK_TRY(in.read_i64());
      if (v >= 5) TARVIK_TRY(in.read_i64());
      auto part_max = static_cast<std::uint64_t>(std::max<std::int32_t>(1, TARVIK_TRY(in.read_i32())));
      std::uint64_t remaining = total > budget ? 0 : budget - total;
      if (remaining == 0) remaining = 1;
      std::uint64_t limit = std::min(part_max, remaining);
      FetchEntry e{index};
      // Records are re-encoded where they were read; the read buffers stay with the thread.
      thread_local StoredRead read;
      auto r = c.log.read_stored(name, index < 0 ? 0 : static_cast<std::uint32_t>(index), offset, limit, committed,
                                 read);
      if (r) {
        e.high_watermark = read.high_watermark;
        e.last_stable = read.last_stable_offset;
        e.log_start = read.log_start_offset;
        e.aborted = read.aborted;
        KafkaWriter batches;
        encode_stored_batches(batches, read.records);
        e.records = std::move(batches).finish();
        total += e.records.size();
      } else {
        e.error = r.error().kafka_code();
        any_error = true;
      }
      if (read.arena.capacity() > (16u << 20)) read = StoredRead{};
      entries.push_back(std::move(e));
    }
  }
  if (v >= 7) {
    std::size_t forgotten = TARVIK_TRY(in.read_array_len());
    for (std::size_t i = 0; i < forgotten; ++i) {
      TARVIK_TRY(in.read_string());
      std::size_t n = TARVIK_TRY(in.read_array_len());
      for (std::size_t k = 0; k < n; ++k) TARVIK_TRY(in.read_i32());
    }
  }
  bool answer_now = c.retry || max_wait <= 0 || total >= static_cast<std::uint64_t>(min_bytes) || any_error;
  if (!answer_now) return outcome::AwaitRecords{std::chrono::milliseconds(max_wait)};

  KafkaWriter w;
  std::size_t hint = 64;
  for (const auto& [n, es] : topics) {
    hint += n.size() + 8;
    for (const auto& e : es) hint += e.records.size() + 48 + e.aborted.size() * 16;
  }
  w.reserve(hint);
  if (v >= 1) w.write_i32(0);
  if (v >= 7) {
    w.write_i16(0);
    w.write_i32(0);
  }
  w.write_array_len(topics.size());
  for (const auto& [name, es] : topics) {
    w.write_string(name);
    w.write_array_len(es.size());
    for (const auto& e : es) {
      w.write_i32(e.index);
      w.write_i16(e.error);
      w.write_i64(e.high_watermark);
      if (v >= 4) w.write_i64(e.last_stable);
      if (v >= 5) w.write_i64(e.log_start);
      if (v >= 4) {
        w.write_array_len(e.aborted.size());
        for (const auto& [pid, first] : e.aborted) {
          w.write_i64(pid);
          w.write_i64(first);
        }
      }
      if (v >= 11) w.write_i32(-1);
      w.write_bytes(e.records);
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
