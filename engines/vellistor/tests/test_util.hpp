#pragma once

// Temporary store files for the page-store tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "vellistor/store.hpp"

namespace vellistor::testing {

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vellistor-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

template <class T>
T must(Result<T> r) {
  if (!r) ADD_FAILURE() << "unexpected store error: " << r.error().message;
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vellistor::testing
