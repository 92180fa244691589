#pragma once

// One stream log's share of the server's once-a-second upkeep: consumer-group session expiry
// and the abort of overdue transactions at every tick; the pruning of idle producer ids,
// retention and compaction on flagged ticks (every 60th). The server visits every open log, on a blocking thread, and logs the
// failures returned ("stream retention failed" with the database and the error).

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

struct UpkeepFailure {
  std::string where;  // "topic/partition", "producers", or empty for the whole log
  StreamError error;
  // The text to log: the error's message, after the partition when there is one.
  std::string text() const { return where.empty() ? error.fmt() : where + ": " + error.fmt(); }
};

std::vector<UpkeepFailure> stream_upkeep(StreamLog& log, bool flagged);

// Tick n (counted from 1) runs retention when it is a multiple of 60.
inline bool retention_tick(std::uint64_t tick) { return tick % 60 == 0; }

}  // namespace tarvik::stream
