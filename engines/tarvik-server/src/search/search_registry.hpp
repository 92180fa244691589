#pragma once

// What the server keeps of each database's search store: the open store shared by the
// handlers, the database's search task and the health report; whether that task runs; and the
// last error of its passes. Three tables, each behind its own mutex, keyed by database name.
// Only `summary` holds two locks at once, always the running set first.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvik::search {
class SearchIndex;
}

namespace tarvik::server {

struct SearchIndexSummary {
  bool running = false;
  std::optional<std::string> last_error;
};

class SearchRegistry {
 public:
  // The open store of the database, or the one `open` gives, kept; the open runs under the
  // table's lock, so a store file is opened at most once however many callers arrive together.
  template <class Open>
  auto open_or_get(const std::string& name, Open open) -> decltype(open()) {
    std::lock_guard lock(open_mu_);
    if (auto it = open_.find(name); it != open_.end()) return it->second;
    auto opened = open();
    if (opened) open_.emplace(name, *opened);
    return opened;
  }

  // A ticket for the task when the name was not marked yet. A task takes its mark off with its
  // ticket only, so a task of a dropped database that ends late never unmarks the task of a
  // database made later under the same name.
  std::optional<std::uint64_t> mark_running(const std::string& name);
  void unmark_running(const std::string& name, std::uint64_t ticket);
  void set_last_error(const std::string& name, std::string message);
  void clear_last_error(const std::string& name);
  SearchIndexSummary summary(const std::string& name);
  // Forgets the database: its store handle, its running mark and its last error.
  void forget(const std::string& name);

 private:
  std::mutex open_mu_;
  std::map<std::string, std::shared_ptr<search::SearchIndex>> open_;
  std::mutex running_mu_;
  std::map<std::string, std::uint64_t> running_;
  std::uint64_t next_ticket_ = 1;
  std::mutex errors_mu_;
  std::map<std::string, std::string> last_errors_;
};

}  // namespace tarvik::server
