#pragma once

// The runner of a Kafka-source job: every partition of the chosen topics copied into the job
// database's stream log at its source offsets, followed until the cut-over, the consumer
// groups' committed offsets carried along; verification of both sides; and the rollback that
// produces what the local partitions received after the cut-over back to the source.

#include <cstdint>
#include <expected>
#include <string>

#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::stream {
class StreamLog;
}

namespace tarvik::inline migrate {

// Whether the text is a Kafka source URL this build reads; the error tells what is wrong.
std::expected<void, std::string> check_kafka_url(const std::string& source_url);

// Connects to the source and tells what it holds: topics, record counts, groups, issues.
std::expected<SourceSchema, std::string> inspect_kafka_source(const std::string& source_url);

// Runs the job to its end on the calling thread: sets `running` while it runs, answers
// `cancel` and `cutover`, records every outcome in the job and saves it.
void run_kafka_migration(SharedJob& job, stream::StreamLog& target, const std::string& source_url, const SaveFn& save);

// Produces the records the local partitions received after the cut-over to the source and
// commits the local groups' offsets there; sets phase rolledBack and gives the number of
// records produced. How far each partition was produced is kept in the job's position as it
// goes, so a rollback that failed part-way and is asked again goes on where it stopped.
std::expected<std::uint64_t, std::string> rollback_kafka_migration(SharedJob& job, stream::StreamLog& target,
                                                                   const std::string& source_url, const SaveFn& save);

}  // namespace tarvik::migrate
