#pragma once

// The steps a Kafka-source job is made of, over the connected client and the local stream log:
// inspection, new partitions, fetch passes, progress, group offsets, verification.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-migrate/kafka_client.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::inline migrate {

using PartitionKey = std::pair<std::string, std::int32_t>;
using OffsetMap = std::map<PartitionKey, std::int64_t>;

KafkaResult<SourceSchema> inspect_kafka(KafkaClient& client);

struct RecordDigest {
  std::uint64_t count = 0;
  std::array<std::uint8_t, 32> digest{};
  bool operator==(const RecordDigest&) const = default;
};
// SHA-256 over offset, timestamp, key, value and the headers of each record, every variable
// part with its length, so that no two different record lists share a digest input.
RecordDigest record_digest(const std::vector<StreamRecord>& records);

// "topic/partition" as the cut-over position and its rollback keys spell it.
std::string partition_name(const PartitionKey& key);

class KafkaMigration {
 public:
  KafkaMigration(KafkaClient& client, stream::StreamLog& log) : client_(client), log_(log) {}

  // Creates the local topics the source has (with the topics' own settings) and gives every
  // partition without a position one: where its local copy ends, or the source's start.
  KafkaResult<void> start_new_partitions(const std::vector<TopicMetadata>& topics, std::vector<Issue>& pending);
  // One Fetch of every partition below its stop (all of them without stops); gives the number
  // of records imported per topic.
  KafkaResult<std::map<std::string, std::uint64_t>> fetch_pass(const std::optional<OffsetMap>& stops,
                                                               std::int32_t wait_ms, std::vector<Issue>& pending);
  void record_progress(SharedJob& job, const SaveFn& save, const std::map<std::string, std::uint64_t>* counts);
  KafkaResult<std::size_t> copy_group_offsets(const std::vector<std::string>& groups);
  KafkaResult<Verification> verify(const std::vector<std::string>& groups);
  static void cancel(SharedJob& job, const SaveFn& save);

  // The source's latest committed offsets of every partition being copied.
  KafkaResult<OffsetMap> stop_offsets();
  bool reached(const OffsetMap& stops) const;

  const OffsetMap& positions() const { return positions_; }
  KafkaClient& client() { return client_; }

 private:
  KafkaResult<void> ensure_local_topic(const TopicMetadata& t, std::vector<Issue>& pending);
  std::vector<TopicPartition> partitions_of(const std::vector<FetchPosition>& list) const;

  KafkaClient& client_;
  stream::StreamLog& log_;
  OffsetMap positions_;
};

}  // namespace tarvik::migrate
