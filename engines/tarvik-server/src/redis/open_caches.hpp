#pragma once

// The caches of the databases, each opened from its file on first use and then shared by
// every connection and request of that database.

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "tarvik-cache/store.hpp"

namespace tarvik::server {

class OpenCaches {
 public:
  OpenCaches(std::filesystem::path data_dir, std::uint64_t memory_limit)
      : data_dir_(std::move(data_dir)), memory_limit_(memory_limit) {}

  // The database's cache from "databases/<name>-cache.tarvik"; the error is "cache file: ...".
  std::expected<cache::CacheStore, std::string> open(const std::string& database);
  // Snapshot and journal upkeep of every open cache (once a second).
  void upkeep();
  // Forgets a dropped database's cache.
  void forget(const std::string& database);

 private:
  std::filesystem::path data_dir_;
  std::uint64_t memory_limit_;
  std::mutex mu_;
  std::map<std::string, cache::CacheStore> open_;
};

}  // namespace tarvik::server
