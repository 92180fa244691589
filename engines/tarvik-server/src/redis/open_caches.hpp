#pragma once

// The caches of the databases, each opened from its file on first use and then shared by
// every connection and request of that database until the database is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tarvik-cache/store.hpp"

namespace tarvik::server {

// Why a cache could not be had: an SQLSTATE-like code and the text for the client.
struct CacheOpenError {
  std::string code;
  std::string message;
};

class OpenCaches {
 public:
  explicit OpenCaches(std::filesystem::path data_dir, std::uint64_t memory_limit = 268435456)
      : data_dir_(std::move(data_dir)), memory_limit_(memory_limit) {}

  void set_memory_limit(std::uint64_t bytes) { memory_limit_ = bytes; }

  // The database's cache from "databases/<name>-cache.tarvik"; a failed open is 58030
  // "cache file: ...". `check` runs under the map's lock before a first open, so a database
  // that does not exist never gets a cache file, and two first users open the file once.
  using ExistsCheck = std::function<std::optional<CacheOpenError>()>;
  std::expected<cache::CacheStore, CacheOpenError> open(const std::string& database, const ExistsCheck& check = {});

  // One upkeep pass: the journal of every open cache is synced; a cache that changed since
  // the last pass (every cache when forced) gets its expiry sweep and snapshot. A failed
  // snapshot is tried again at the next pass. A failure is logged when it begins or changes,
  // and again every ten minutes while it lasts (not at every pass), and its end is logged.
  void snapshot_pass(bool forced);
  // Forgets a dropped database's cache; connections that still hold it keep it alive. Returns
  // once no snapshot pass saves it any more.
  void forget(const std::string& database);

 private:
  std::filesystem::path data_dir_;
  std::atomic<std::uint64_t> memory_limit_;
  std::mutex mu_;
  std::map<std::string, cache::CacheStore> open_;
  std::mutex pass_mu_;  // held by a snapshot pass from start to end

  // The snapshot failure under way of each cache that has one: its error and when it was
  // last logged.
  struct SnapshotFailure {
    std::string error;
    std::chrono::steady_clock::time_point logged;
  };
  void note_snapshot(const std::string& database, const std::string* error);
  std::mutex failures_mu_;
  std::map<std::string, SnapshotFailure> failures_;
};

}  // namespace tarvik::server
