#pragma once

// Stream traffic as events of the database's flow: publishes from a client (or from the change
// feed, for records that carry a change sequence) into a stream, deliveries from a stream to a
// group, and refusals from a group back to the stream or on to the dead letters. A batch of at
// most 50 records is one event per record; a larger one is one event with the count.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-stream/record.hpp"

namespace tarvik::server {

struct AppState;

inline constexpr std::size_t FLOW_RECORD_LIMIT = 50;

struct FlowRecord {
  std::int64_t offset = 0;
  std::int32_t partition = 0;
  std::optional<std::uint64_t> change;
};

void flow_event_publish(AppState& state, const std::string& database, const std::string& actor,
                        const std::string& stream, const std::vector<FlowRecord>& records);
void flow_event_consume(AppState& state, const std::string& database, const std::string& stream,
                        const std::string& group, const std::vector<FlowRecord>& records);
// A retry (`dead` false) or a dead letter; `detail` is the refusal's reason.
void flow_event_retry(AppState& state, const std::string& database, const std::string& stream,
                      const std::string& group, std::int32_t partition, std::int64_t offset, bool dead,
                      const std::string& detail);

// The change-feed sequence a record carries: the first "tarvik-change" or "x-tarvik-trace"
// header (any case) decides; without one, the member "seq", "changeSeq", "change" or "_seq"
// of a JSON object value, the first that holds a non-negative integer.
std::optional<std::uint64_t> record_change_seq(const std::optional<stream::Bytes>& value,
                                               const std::vector<stream::RecordHeader>& headers);

}  // namespace tarvik::server
