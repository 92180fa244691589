// Inspection and the copy steps of a Kafka-source job.

#include "kafka/kafka_migration.hpp"

#include <algorithm>

#include "kafka/kafka_read.hpp"

namespace tarvik::inline migrate {
namespace {

std::string text_of(const stream::StreamError& e) { return e.fmt(); }

std::string deleted_message(std::int64_t from, std::int64_t to) {
  return "offsets " + std::to_string(from) + ".." + std::to_string(to) + " were deleted at the source before they were copied";
}

std::uint32_t local_partition(std::int32_t p) { return static_cast<std::uint32_t>(p); }

}  // namespace

std::string partition_name(const PartitionKey& key) { return key.first + "/" + std::to_string(key.second); }

// Describes the source without changing it or the local log. Topics become tables, and groups come
// from the URL if it names them, otherwise from the brokers.
KafkaResult<SourceSchema> inspect_kafka(KafkaClient& client) {
  const auto topics = KAFKA_TRY(kafka_source_topics(client));
  std::vector<TopicPartition> all;
  for (const auto& t : topics)
    for (const auto& [p, leader] : t.partitions) all.push_back({t.name, p});
  const auto earliest = KAFKA_TRY(client.list_offsets(all, -2, 0));
  const auto latest = KAFKA_TRY(client.list_offsets(all, -1, 0));
  std::map<std::string, std::int64_t> counts;
  // An offset range of 100 to 250 adds 150 to its topic. This is only an estimate, because
  // compaction and transaction markers leave offsets without records. The clamp keeps a partition
  // from lowering its topic's sum.
  for (std::size_t i = 0; i < earliest.size() && i < latest.size(); ++i)
    counts[earliest[i].topic] += std::max<std::int64_t>(0, latest[i].offset - earliest[i].offset);
  std::vector<std::string> groups;
  if (client.url().groups) groups = *client.url().groups;
  else groups = KAFKA_TRY(client.list_groups());

  SourceSchema s;
  s.kind = "kafka";
  s.version = "Kafka at ";
  for (std::size_t i = 0; i < client.url().brokers.size(); ++i) {
    if (i) s.version += ",";
    s.version += client.url().brokers[i].first + ":" + std::to_string(client.url().brokers[i].second);
  }
  for (const auto& t : topics) {
    SourceTable table;
    table.name = t.name;
    table.estimatedRows = counts[t.name];
    s.tables.push_back(std::move(table));
  }
  s.issues = {
      {Level::Info, "records",
       "offsets, keys, values, headers and timestamps are kept; records of aborted transactions are left out, their "
       "offsets staying gaps as consumers see them"},
      {Level::Info, "groups",
       "committed offsets of " + std::to_string(groups.size()) + " consumer groups are copied and kept up to date"},
      {Level::Warning, "cutover", "Kafka cannot refuse writes: stop the producers before the cutover"},
      {Level::Info, "not copied", "ACLs, quotas and a schema registry are not copied"},
  };
  s.changeCapture = true;
  s.changeCaptureNote = "followed by reading each partition as a consumer does";
  return s;
}

// Makes sure the local topic exists with at least as many partitions as the source. Settings are
// copied only when the topic is created here; an existing one keeps its own. A setting the local
// log rejects becomes a warning, while failing to read the settings stops the job.
KafkaResult<void> KafkaMigration::ensure_local_topic(const TopicMetadata& t, std::vector<Issue>& pending) {
  // Partitions are numbered from 0 and sorted by metadata, so a last partition of 5 gives 6. A
  // topic without partitions still gets one.
  const auto count = static_cast<std::uint32_t>(t.partitions.empty() ? 1 : t.partitions.back().first + 1);
  if (!log_.topic_exists(t.name)) {
    // The topic's own settings (compaction, retention) come along, so the local copy keeps
    // what the source keeps.
    stream::TopicConfig config;
    auto settings = client_.topic_config(t.name);
    if (!settings) return std::unexpected(settings.error());
    for (const auto& [name, value] : *settings)
      if (auto set = config.set(name, value); !set)
        pending.push_back({Level::Warning, t.name, "the setting " + name + " was not copied: " + set.error().fmt()});
    auto made = log_.create_topic(t.name, count, config);
    // A failed creation is accepted if the topic exists by now, as when something else created it
    // after the check above.
    if (!made && !log_.topic_exists(t.name)) return std::unexpected("creating topic " + t.name + ": " + text_of(made.error()));
  }
  auto local = log_.topic(t.name);
  if (!local) return std::unexpected(text_of(local.error()));
  // Partitions are only ever added: a local topic that already has more keeps them.
  if (local->partitions < count)
    if (auto grown = log_.add_partitions(t.name, count); !grown)
      return std::unexpected("adding partitions to " + t.name + ": " + text_of(grown.error()));
  return {};
}

// Gives a starting position to each partition that has none yet. Partitions with a position are
// skipped, so it can be called again to pick up partitions added at the source, and after an error
// it resumes with those still missing.
KafkaResult<void> KafkaMigration::start_new_partitions(const std::vector<TopicMetadata>& topics,
                                                       std::vector<Issue>& pending) {
  std::vector<TopicPartition> fresh;
  for (const auto& t : topics) {
    bool any = false;
    for (const auto& [p, leader] : t.partitions)
      if (!positions_.contains({t.name, p})) {
        fresh.push_back({t.name, p});
        any = true;
      }
    if (any) KAFKA_CHECK(ensure_local_topic(t, pending));
  }
  if (fresh.empty()) return {};
  const auto earliest = KAFKA_TRY(client_.list_offsets(fresh, -2, 0));
  for (const auto& e : earliest) {
    auto state = log_.partition_state(e.topic, local_partition(e.partition));
    if (!state) return std::unexpected(text_of(state.error()));
    const std::int64_t end = state->next;
    std::int64_t position = end;
    // The local end decides where copying starts. With a local end of 800 and a source starting at
    // 500, copying resumes at 800. With an end of 0, the empty import carries the source's start
    // of 500 over to the local partition, so that offsets stay the same on both sides.
    if (end <= e.offset) {
      auto next = log_.import_records(e.topic, local_partition(e.partition), e.offset, {}, e.offset);
      if (!next) return std::unexpected(text_of(next.error()));
      position = *next;
      // An end of 0 means nothing was copied before, so records older than the source's start are
      // no loss to report. An end of 300 against a start of 500 is a gap in the copy.
      if (end > 0 && end < e.offset)
        pending.push_back({Level::Warning, partition_name({e.topic, e.partition}), deleted_message(end, e.offset)});
    }
    positions_[{e.topic, e.partition}] = position;
  }
  return {};
}

std::vector<TopicPartition> KafkaMigration::partitions_of(const std::vector<FetchPosition>& list) const {
  std::vector<TopicPartition> out;
  for (const auto& f : list) out.push_back({f.topic, f.partition});
  return out;
}

// Fetches once from every partition that still has something to copy and returns the records
// imported per topic. Without stops it follows all partitions; with them it leaves out those that
// have reached their stop or have none.
KafkaResult<std::map<std::string, std::uint64_t>> KafkaMigration::fetch_pass(const std::optional<OffsetMap>& stops,
                                                                             std::int32_t wait_ms,
                                                                             std::vector<Issue>& pending) {
  std::map<std::string, std::uint64_t> counts;
  std::vector<FetchPosition> list;
  for (const auto& [key, position] : positions_) {
    if (stops) {
      auto stop = stops->find(key);
      // A stop is the offset after the last one wanted, so a position equal to it is finished.
      if (stop == stops->end() || stop->second <= position) continue;
    }
    list.push_back({key.first, key.second, position});
  }
  if (list.empty()) return counts;
  auto fetched = client_.fetch(list, wait_ms);
  if (!fetched) {
    // The source deleted records before they were read. With a position of 300 and an earliest
    // offset of 500, the loss is reported, the local end is moved to 500 and copying goes on from
    // there. This pass returns no records; the next one fetches from the new positions.
    if (fetched.error().find("OFFSET_OUT_OF_RANGE") != std::string::npos) {
      const auto earliest = KAFKA_TRY(client_.list_offsets(partitions_of(list), -2, 0));
      for (const auto& e : earliest) {
        std::int64_t& position = positions_[{e.topic, e.partition}];
        if (e.offset <= position) continue;
        pending.push_back({Level::Warning, partition_name({e.topic, e.partition}), deleted_message(position, e.offset)});
        auto next = log_.import_records(e.topic, local_partition(e.partition), std::nullopt, {}, e.offset);
        if (!next) return std::unexpected(text_of(next.error()));
        position = e.offset;
      }
      return counts;
    }
    // No position has moved, so a later pass asks for the same offsets again.
    if (fetched.error().find("NOT_LEADER") != std::string::npos) return counts;
    return std::unexpected(fetched.error());
  }
  for (auto& fp : *fetched) {
    auto it = positions_.find({fp.topic, fp.partition});
    if (it == positions_.end()) continue;
    // A result without records still counts if its next offset is ahead: the offsets in between
    // held aborted records or transaction markers. Skipping it would leave the position stuck
    // before them and the stop out of reach.
    if (fp.records.empty() && fp.next_offset <= it->second) continue;
    // Taken before the records are moved into the log.
    const std::size_t n = fp.records.size();
    auto next = log_.import_records(fp.topic, local_partition(fp.partition), std::nullopt, std::move(fp.records),
                                    fp.next_offset);
    if (!next) return std::unexpected(partition_name({fp.topic, fp.partition}) + ": " + text_of(next.error()));
    counts[fp.topic] += n;
    // Moves only after the import succeeded, so a failed import is fetched again from the same
    // offset.
    it->second = fp.next_offset;
  }
  return counts;
}

// Writes the positions into the job, one offset per partition of each table. Without counts only
// the positions are saved; with them the pass's records are added to the running totals, so the
// same counts must not be passed twice.
void KafkaMigration::record_progress(SharedJob& job, const SaveFn& save,
                                     const std::map<std::string, std::uint64_t>* counts) {
  const OffsetMap positions = positions_;
  update_job(job, save, [&](Job& j) {
    for (auto& t : j.tables) {
      std::vector<JsonValue> key;
      for (const auto& [k, offset] : positions)
        if (k.first == t.name) key.emplace_back(offset);
      // A table with no positions yet keeps the key it had.
      if (!key.empty()) t.lastKey = std::move(key);
      if (counts)
        if (auto c = counts->find(t.name); c != counts->end()) t.rowsCopied += static_cast<std::int64_t>(c->second);
    }
  });
}

// Copies the groups one after another and returns how many had offsets to keep. An error stops the
// run, with the earlier groups already written locally.
KafkaResult<std::size_t> KafkaMigration::copy_group_offsets(const std::vector<std::string>& groups) {
  std::size_t counted = 0;
  for (const auto& group : groups) {
    // A topic is part of the migration once one of its partitions has a position, so positions
    // must be set before groups are copied.
    const auto moved = [&](std::string_view topic) {
      return std::ranges::any_of(positions_, [&](const auto& p) { return p.first.first == topic; });
    };
    const auto offsets = KAFKA_TRY(client_.offset_fetch(group, moved));
    std::vector<stream::StreamLog::OffsetCommit> kept;
    for (const auto& o : offsets)
      if (moved(o.topic))
        kept.push_back({o.topic, local_partition(o.partition), o.offset, o.metadata.value_or("")});
    // A group with no offsets in the copied topics is neither registered nor counted.
    if (kept.empty()) continue;
    if (auto r = log_.register_group(group); !r) return std::unexpected(text_of(r.error()));
    if (auto r = log_.commit_offsets(group, kept); !r) return std::unexpected(text_of(r.error()));
    ++counted;
  }
  return counted;
}

void KafkaMigration::cancel(SharedJob& job, const SaveFn& save) {
  update_job(job, save, [](Job& j) {
    j.phase = Phase::Cancelled;
    j.push_log("cancelled");
  });
}

// Takes the end of each followed partition as the mark to copy up to. Isolation 1 gives the last
// stable offset: if the log ends at 900 but an open transaction began at 850, the stop is 850,
// since a reader of committed records cannot get past it yet.
KafkaResult<OffsetMap> KafkaMigration::stop_offsets() {
  std::vector<TopicPartition> all;
  for (const auto& [k, position] : positions_) all.push_back({k.first, k.second});
  OffsetMap out;
  if (all.empty()) return out;
  for (const auto& o : KAFKA_TRY(client_.list_offsets(all, -1, 1))) out[{o.topic, o.partition}] = o.offset;
  return out;
}

// Uses the same rule as fetch_pass: a partition without a stop does not hold up the result, and a
// position equal to its stop is done. With no positions at all the answer is true.
bool KafkaMigration::reached(const OffsetMap& stops) const {
  for (const auto& [k, position] : positions_) {
    auto stop = stops.find(k);
    if (stop != stops.end() && position < stop->second) return false;
  }
  return true;
}

}  // namespace tarvik::migrate
