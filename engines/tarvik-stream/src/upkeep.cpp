/*
 * Does a log's periodic work: sessions and expired transactions on each call, idle producers and
 * retention only when `flagged`. Failures are collected and returned, so a failed pruning does not
 * keep retention from running.
 */
#include "tarvik-stream/upkeep.hpp"

#include <fmt/format.h>

namespace tarvik::stream {

std::vector<UpkeepFailure> stream_upkeep(StreamLog& log, bool flagged) {
  std::vector<UpkeepFailure> failures;
  log.coordinator().expire_sessions();
  (void)log.abort_expired_transactions(now_ms());  // retried at the next tick
  if (!flagged) return failures;
  if (auto pruned = log.prune_idle_producers(now_ms()); !pruned) failures.push_back({"producers", pruned.error()});
  auto r = log.apply_retention(now_ms());
  if (!r) {
    failures.push_back({"", r.error()});
    return failures;
  }
  // Partition failures are named like "orders/0".
  for (auto& f : r->failures) failures.push_back({fmt::format("{}/{}", f.topic, f.partition), std::move(f.error)});
  return failures;
}

}  // namespace tarvik::stream
