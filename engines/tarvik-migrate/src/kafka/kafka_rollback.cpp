// Rollback of a Kafka-source job that was cut over: what the local partitions received after
// the cut-over is produced to the source, and the local groups' offsets are committed there.

#include <algorithm>
#include <charconv>
#include <set>

#include "kafka/kafka_migration.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-migrate/kafka_runner.hpp"

namespace tarvik::inline migrate {
namespace {

// Undoes a cut-over by sending to Kafka what each local partition holds from its cut-over offset
// on, then committing the local groups' offsets there. The start offsets come from the JSON object
// in the cutover's position; the job's own position holds an object of the same form for the
// progress, rewritten after each produced slice. An error return leaves the phase as it was, so a
// later call can resume from that progress. The phase becomes RolledBack only after the records
// and the group offsets went through.
constexpr std::uint64_t kReadBytes = 1048576;
constexpr std::size_t kSlice = 500;

KafkaResult<std::map<std::string, std::int64_t>> offsets_object(std::string_view text) {
  auto parsed = parse_json_value(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("not an object"));
  std::map<std::string, std::int64_t> out;
  for (const auto& m : parsed->as_object()) {
    const JsonValue& v = m.value;
    // The parser may hand over an integer as unsigned or signed, so both kinds are taken; any
    // other kind fails the whole object.
    if (v.kind() == JsonValue::Kind::U64) out[m.key] = static_cast<std::int64_t>(v.as_u64());
    else if (v.kind() == JsonValue::Kind::I64) out[m.key] = v.as_i64();
    else return std::unexpected("the member " + m.key + " is not an integer");
  }
  return out;
}

std::string offsets_text(const std::map<std::string, std::int64_t>& offsets) {
  JsonObject o;
  for (const auto& [k, v] : offsets) o.set(k, JsonValue(v));
  return JsonValue(std::move(o)).dump();
}

KafkaResult<PartitionKey> split_partition_name(const std::string& key) {
  // Splits at the last slash, so the number is what follows it: "orders/3" gives topic "orders"
  // and partition 3.
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) return std::unexpected(std::string("bad partition name"));
  std::string_view digits = std::string_view(key).substr(slash + 1);
  // from_chars takes no plus sign, so one is removed first. A minus sign, trailing text or no
  // digits at all fail below, and the upper limit keeps the cast to a signed number from turning
  // negative.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t p = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || p > 0x7FFFFFFF)
    return std::unexpected(std::string("bad partition number"));
  return PartitionKey{key.substr(0, slash), static_cast<std::int32_t>(p)};
}

}  // namespace

std::expected<std::uint64_t, std::string> rollback_kafka_migration(SharedJob& job, stream::StreamLog& log,
                                                                   const std::string& source_url, const SaveFn& save) {
  const Job j = snapshot_job(job);
  if (!j.cutover) return std::unexpected(std::string("only a cut-over migration can be rolled back"));
  if (j.phase != Phase::CutOver)
    return std::unexpected("the migration is " + std::string(phase_display_name(j.phase)) + ", not cut over");
  auto cut = offsets_object(j.cutover->position);
  if (!cut) return std::unexpected("the cutover's positions: " + cut.error());
  // How far an earlier, interrupted rollback produced: never produce those records again.
  std::map<std::string, std::int64_t> done;
  // The cut-over clears the job's position, so what stands here afterwards is the progress written
  // by the loop below.
  if (j.position)
    if (auto earlier = offsets_object(*j.position)) done = std::move(*earlier);
  // All names are parsed before connecting, so a bad one ends the call before anything is
  // produced.
  std::vector<std::pair<PartitionKey, std::int64_t>> work;
  for (const auto& [key, offset] : *cut) {
    auto name = split_partition_name(key);
    if (!name) return std::unexpected(name.error());
    work.emplace_back(*name, offset);
  }
  auto client = connect_kafka(source_url);
  if (!client) return std::unexpected(client.error());

  std::vector<std::string> warnings;
  std::uint64_t produced = 0;
  std::set<std::string> topics;
  for (const auto& [key, offset] : work) {
    topics.insert(key.first);
    const std::string name = partition_name(key);
    // Resumes at the later of the two offsets: a cut-over at 100 with progress 600 starts at 600.
    // Then first is false, because the offset comparison below is made only for the slice that
    // begins at the cut-over.
    std::int64_t f = offset;
    if (auto d = done.find(name); d != done.end()) f = std::max(f, d->second);
    bool first = f == offset;
    for (;;) {
      auto read = log.read(key.first, static_cast<std::uint32_t>(key.second), f, kReadBytes, true);
      if (!read) return std::unexpected(read.error().fmt());
      if (read->records.empty()) break;
      // Goes out in slices of at most kSlice: 1200 records read make slices of 500, 500 and 200,
      // each with its own saved progress.
      for (std::size_t at = 0; at < read->records.size(); at += kSlice) {
        const auto end = std::min(read->records.size(), at + kSlice);
        std::vector<StreamRecord> slice(read->records.begin() + static_cast<std::ptrdiff_t>(at),
                                        read->records.begin() + static_cast<std::ptrdiff_t>(end));
        auto base = client->produce(key.first, key.second, slice);
        if (!base) return std::unexpected(base.error());
        // Differing offsets do not stop the rollback; the warning is kept and added to the job's
        // issues at the end.
        if (first && *base != slice.front().offset)
          warnings.push_back(name + ": Kafka gave offset " + std::to_string(*base) + " where Tarvik has " +
                             std::to_string(slice.front().offset) + "; the source took writes after the cutover");
        first = false;
        produced += slice.size();
        // Progress is the offset after the last one produced, the same form as f, so it can serve
        // directly as the next start.
        done[name] = slice.back().offset + 1;
        const std::string progress = offsets_text(done);
        update_job(job, save, [&](Job& jj) { jj.position = progress; });
      }
      f = read->records.back().offset + 1;
    }
  }

  std::size_t groups = 0;
  auto names = log.group_names();
  if (!names) return std::unexpected(names.error().fmt());
  for (const auto& group : *names) {
    auto offsets = log.committed_offsets(group, std::nullopt);
    if (!offsets) return std::unexpected(offsets.error().fmt());
    // Only offsets in topics of the cut-over are sent, and a group without any is skipped and not
    // counted. They are committed with their local values, not translated.
    std::vector<GroupOffset> kept;
    for (const auto& e : *offsets)
      if (topics.contains(e.topic))
        kept.push_back({e.topic, static_cast<std::int32_t>(e.partition), e.committed.offset, e.committed.metadata});
    if (kept.empty()) continue;
    if (auto r = client->offset_commit(group, kept); !r) return std::unexpected(r.error());
    ++groups;
  }

  // The count in the log line, like the returned one, covers this call only, not what an
  // interrupted one produced earlier.
  update_job(job, save, [&](Job& jj) {
    for (const auto& w : warnings) jj.issues.push_back({Level::Warning, "rollback", w});
    jj.phase = Phase::RolledBack;
    jj.push_log("rolled back: " + std::to_string(produced) + " records produced to Kafka, offsets of " +
                std::to_string(groups) + " groups committed there");
  });
  return produced;
}

}  // namespace tarvik::migrate
