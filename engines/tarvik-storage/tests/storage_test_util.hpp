#pragma once

// A temporary directory and a fresh store in it, for the storage tests.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <span>
#include <string>

#include "vellistor/store.hpp"

namespace tarvik::core::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("tarvik-storage-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

inline vellistor::Store fresh_store(const TempDir& dir, const std::string& name = "db.tarvik") {
  return vellistor::Store::create_path(dir.file(name)).value();
}

// Holds the first commit the store makes after install() inside its commit hook until
// release(), so that a test can make writes arrive while a commit is under way. Declared after
// the store's owner and removed (set_commit_hook({})) before it goes.
class FirstCommitHold {
 public:
  void install(vellistor::Store& store) {
    store.set_commit_hook([this](std::uint64_t, std::span<const vellistor::TreeChange>) {
      if (commits_++ == 0) {
        entered_.set_value();
        released_.wait();
      }
    });
  }
  void wait_until_entered() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }
  // Commits that reached the hook.
  int commits() const { return commits_.load(); }

 private:
  std::promise<void> entered_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> commits_{0};
};

}  // namespace tarvik::core::testing
