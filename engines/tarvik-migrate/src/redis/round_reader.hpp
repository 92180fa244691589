#pragma once

// The copy's reader: SCAN rounds of one source database and their keys in dump form, read
// ahead of the writer on threads of their own, so the source is read while earlier rounds are
// written into the cache. One connection walks the keyspace with SCAN; the others read the
// keys of the rounds it found, several rounds at once, and the rounds are handed out in walk
// order. The source serves one connection's commands at a time, so one reading connection
// would leave it idle while that connection's replies are taken apart.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "redis/source_database.hpp"

namespace tarvik::inline migrate {

struct ReadRound {
  std::vector<RedisBytes> keys;
  std::vector<std::optional<KeyDump>> dumps;
  ScanState after;  // the walk's position once this round is written
};

class RoundReader {
 public:
  // `sources` are connections to the same database: the first walks it, the others read the
  // keys (with one alone, it does both). Stops before a round when `cancel` is set.
  RoundReader(std::vector<SourceDatabase> sources, ScanState from, const std::atomic<bool>& cancel);
  ~RoundReader();
  RoundReader(const RoundReader&) = delete;
  RoundReader& operator=(const RoundReader&) = delete;

  // The next round in walk order; nothing once the walk is done or stopped; or the failure.
  std::expected<std::optional<ReadRound>, std::string> next();

 private:
  struct Found {
    std::size_t seq;
    std::vector<RedisBytes> keys;
    ScanState after;
  };
  void walk();
  void read(SourceDatabase& source);
  void fail(std::string failure);

  std::vector<SourceDatabase> sources_;
  ScanState scan_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Found> found_;                 // under mutex_: walked, keys not read yet
  std::map<std::size_t, ReadRound> ready_;  // under mutex_: read, by their place in the walk
  std::size_t walked_ = 0;                  // under mutex_: rounds the walk has found
  std::size_t taken_ = 0;                   // under mutex_: rounds handed out by next()
  std::optional<std::string> failure_;      // under mutex_
  bool walk_ended_ = false;                 // under mutex_
  bool stop_ = false;                       // under mutex_
  std::vector<std::thread> threads_;
};

}  // namespace tarvik::migrate
