/*
 * Gives a test a directory of its own, removed with its contents when the TempDir is destroyed,
 * and creates a store inside it; keep the TempDir alive for as long as the store is in use.
 */
#pragma once

// A temporary directory and a fresh store in it, for the storage tests.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "vellistor/store.hpp"

namespace tarvik::core::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    // Process id and a shared counter keep names apart: process 812 makes names ending in 812-0,
    // then 812-1.
    path = std::filesystem::temp_directory_path() /
           ("tarvik-storage-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Process ids are reused, so a directory left by an earlier run may bear this name.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline vellistor::Store fresh_store(const TempDir& dir, const std::string& name = "db.tarvik") {
  return vellistor::Store::create_path(dir.file(name)).value();
}

}  // namespace tarvik::core::testing
