#pragma once

// The copy's reader: SCAN rounds of one source database and their keys in dump form, read on
// a thread of its own one or two rounds ahead, so the source is read while the previous round
// is written into the cache.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "redis/source_database.hpp"

namespace tarvik::inline migrate {

struct ReadRound {
  std::vector<RedisBytes> keys;
  std::vector<std::optional<KeyDump>> dumps;
  ScanState after;  // the walk's position once this round is written
};

class RoundReader {
 public:
  // Stops before a round when `cancel` is set.
  RoundReader(SourceDatabase source, ScanState from, const std::atomic<bool>& cancel);
  ~RoundReader();
  RoundReader(const RoundReader&) = delete;
  RoundReader& operator=(const RoundReader&) = delete;

  // The next round in walk order; nothing once the walk is done or stopped; or the failure.
  std::expected<std::optional<ReadRound>, std::string> next();

 private:
  void run();

  SourceDatabase source_;
  ScanState scan_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ReadRound> ready_;            // under mutex_
  std::optional<std::string> failure_;     // under mutex_
  bool finished_ = false;                  // under mutex_
  bool stop_ = false;                      // under mutex_
  std::thread thread_;
};

}  // namespace tarvik::migrate
