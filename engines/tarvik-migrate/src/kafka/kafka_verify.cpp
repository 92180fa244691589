// Verification of a Kafka-source job: each partition read in full on both sides and compared
// by its end, its record count and a digest of its records; then the groups' offsets.

#include <chrono>

#include "kafka/kafka_migration.hpp"
#include "kafka/kafka_read.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::inline migrate {
namespace {

// Limits the texts kept for each check, not the count of mismatches.
constexpr std::size_t kExamples = 10;

// Eight bytes, high byte first, whatever the host's byte order.
void put_u64(Sha256& ctx, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  ctx.update({b, 8});
}

void put_blob(Sha256& ctx, const void* data, std::size_t n) {
  put_u64(ctx, n);
  ctx.update({static_cast<const char*>(data), n});
}

// A null is written as the length 2^64 - 1, which no real blob has. So a null value and an empty
// one, written as length 0, digest differently.
void put_optional(Sha256& ctx, const std::optional<Bytes>& b) {
  if (!b) return put_u64(ctx, ~std::uint64_t{0});
  put_blob(ctx, b->data(), b->size());
}

// The count goes up even when the text is dropped, since verify takes its verdict from mismatched.
void add_example(TableCheck& c, std::string text) {
  ++c.mismatched;
  if (c.examples.size() < kExamples) c.examples.push_back(std::move(text));
}

}  // namespace

// Feeds each record's offset, timestamp, key, value and headers, in order, to one hash. Equal
// contents at other offsets or in another order therefore give another digest, and two empty lists
// give the same one.
RecordDigest record_digest(const std::vector<StreamRecord>& records) {
  Sha256 ctx;
  for (const auto& r : records) {
    put_u64(ctx, static_cast<std::uint64_t>(r.offset));
    put_u64(ctx, static_cast<std::uint64_t>(r.timestamp));
    put_optional(ctx, r.key);
    put_optional(ctx, r.value);
    // Counted and length-prefixed: a header split differently (key "ab" value "c" against key
    // "a" value "bc") or moved into the next record must not digest alike.
    put_u64(ctx, r.headers.size());
    for (const auto& h : r.headers) {
      put_blob(ctx, h.name.data(), h.name.size());
      put_blob(ctx, h.value.data(), h.value.size());
    }
  }
  RecordDigest out;
  out.count = records.size();
  out.digest = ctx.finish();
  return out;
}

// Reads each partition in positions_ from both sides and compares them, then compares the
// committed offsets of the given groups. Differences are gathered in the checks and make ok false;
// a failed read or request ends the whole run with an error and no result. Both copies of a
// partition are held in memory until they are digested.
KafkaResult<Verification> KafkaMigration::verify(const std::vector<std::string>& groups) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<TopicPartition> all;
  for (const auto& [k, position] : positions_) all.push_back({k.first, k.second});
  OffsetMap earliest, latest;
  if (!all.empty()) {
    // -2 and -1 are Kafka's special timestamps for the earliest and the latest offset. Both are
    // asked for once, before any record is read, so the end compared against does not move during
    // the run.
    for (const auto& o : KAFKA_TRY(client_.list_offsets(all, -2, 0))) earliest[{o.topic, o.partition}] = o.offset;
    for (const auto& o : KAFKA_TRY(client_.list_offsets(all, -1, 1))) latest[{o.topic, o.partition}] = o.offset;
  }
  std::map<std::string, TableCheck> checks;
  for (const auto& [key, position] : positions_) {
    const auto& [topic, partition] = key;
    // A partition the source did not answer for has nothing to compare against but its end.
    const std::int64_t s = earliest.contains(key) ? earliest[key] : 0;
    const std::int64_t l = latest.contains(key) ? latest[key] : 0;
    std::vector<StreamRecord> source;
    for (std::int64_t c = s; c < l;) {
      auto got = KAFKA_TRY(client_.fetch({{topic, partition, c}}, 100));
      // An answer without progress ends the read, so the loop cannot spin. What was not read is
      // missing from the source count.
      if (got.empty() || got.front().next_offset <= c) break;
      for (auto& r : got.front().records) source.push_back(std::move(r));
      // The position follows next_offset and not the number of records, because offsets can have
      // gaps.
      c = got.front().next_offset;
    }
    const auto lp = static_cast<std::uint32_t>(partition);
    auto state = log_.partition_state(topic, lp);
    if (!state) return std::unexpected(state.error().fmt());
    std::vector<StreamRecord> local;
    // Local records below the source's earliest offset are skipped, as the source no longer has
    // them: with s = 100 and a local start of 40, reading begins at 100. A local start above s is
    // kept, and the records missing there show up in the count.
    for (std::int64_t f = std::max(s, state->start); f < state->next;) {
      auto read = log_.read(topic, lp, f, 4194304, false);
      if (!read) return std::unexpected(read.error().fmt());
      if (read->records.empty()) break;
      f = read->records.back().offset + 1;
      for (auto& r : read->records) local.push_back(std::move(r));
    }
    const RecordDigest a = record_digest(source), b = record_digest(local);
    // Keyed by topic, so all partitions of a topic add up in one check.
    TableCheck& check = checks[topic];
    check.name = topic;
    check.sourceRows += static_cast<std::int64_t>(a.count);
    check.targetRows += static_cast<std::int64_t>(b.count);
    check.compared += static_cast<std::int64_t>(a.count);
    const std::string p = std::to_string(partition);
    // Compared apart from the records: the same records can sit under different end offsets.
    if (state->next != l)
      add_example(check, "partition " + p + ": ends at " + std::to_string(state->next) + " in Tarvik, " +
                             std::to_string(l) + " at the source");
    // The digest is looked at just when the counts agree, so a partition adds at most two
    // mismatches: its end, and its count or contents.
    if (a.count != b.count)
      add_example(check, "partition " + p + ": " + std::to_string(a.count) + " records at the source, " +
                             std::to_string(b.count) + " in Tarvik");
    else if (a.digest != b.digest)
      add_example(check, "partition " + p + ": " + std::to_string(a.count) + " records at the source, " +
                             std::to_string(b.count) + " in Tarvik, contents differ");
  }
  TableCheck group_check;
  group_check.name = "consumer groups";
  for (const auto& group : groups) {
    std::map<PartitionKey, std::int64_t> src, dst;
    // Offsets count just for topics checked above. The answer is filtered again as it is stored.
    const auto checked = [&](std::string_view topic) { return checks.contains(std::string(topic)); };
    for (const auto& o : KAFKA_TRY(client_.offset_fetch(group, checked)))
      if (checks.contains(o.topic)) src[{o.topic, o.partition}] = o.offset;
    auto local = log_.committed_offsets(group, std::nullopt);
    if (!local) return std::unexpected(local.error().fmt());
    for (const auto& e : *local)
      if (checks.contains(e.topic)) dst[{e.topic, static_cast<std::int32_t>(e.partition)}] = e.committed.offset;
    group_check.sourceRows += static_cast<std::int64_t>(src.size());
    group_check.targetRows += static_cast<std::int64_t>(dst.size());
    group_check.compared += static_cast<std::int64_t>(src.size());
    // The maps are equal when they hold the same partitions with the same offsets, so a commit
    // present on one side alone is a difference. Each group adds at most one mismatch.
    if (src != dst) add_example(group_check, "group " + group + ": offsets differ");
  }
  Verification v;
  for (auto& [name, c] : checks) v.tables.push_back(std::move(c));
  // With no offsets on either side the groups cannot differ, so leaving their check out hides
  // nothing.
  if (group_check.compared > 0 || group_check.targetRows > 0) v.tables.push_back(std::move(group_check));
  // True for an empty list too, so a job with no partitions and no group offsets verifies as ok.
  v.ok = std::ranges::all_of(v.tables, [](const TableCheck& c) { return c.mismatched == 0; });
  v.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  v.at = now_rfc3339();
  return v;
}

}  // namespace tarvik::migrate
