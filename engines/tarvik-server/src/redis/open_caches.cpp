#include "redis/open_caches.hpp"

#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/log.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

std::expected<cache::CacheStore, CacheOpenError> OpenCaches::open(const std::string& database,
                                                                  const ExistsCheck& check) {
  // The name becomes a file name: nothing in it may step outside the folder.
  if (database.empty()) return std::unexpected(CacheOpenError{sqlstate::io_error, "cache file: no database name"});
  for (char c : database)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      return std::unexpected(CacheOpenError{sqlstate::io_error, "cache file: invalid database name " + database});
  std::lock_guard lock(mu_);
  if (auto it = open_.find(database); it != open_.end()) return it->second;
  if (check)
    if (auto refused = check()) return std::unexpected(std::move(*refused));
  std::filesystem::path dir = data_dir_ / "databases";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(CacheOpenError{sqlstate::io_error, "cache file: " + ec.message()});
  auto store = cache::CacheStore::open((dir / (database + "-cache.tarvik")).string(), memory_limit_.load());
  if (!store) return std::unexpected(CacheOpenError{sqlstate::io_error, "cache file: " + store.error()});
  open_.insert_or_assign(database, *store);
  return std::move(*store);
}

void OpenCaches::snapshot_pass(bool forced) {
  std::lock_guard pass(pass_mu_);
  std::vector<std::pair<std::string, cache::CacheStore>> stores;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : open_) stores.emplace_back(name, s);
  }
  for (auto& [name, s] : stores) {
    // A running script holds its cache's lock; the other caches are not kept waiting for it.
    // Its journal's records are with the kernel already, and the next pass syncs them.
    if (s.script_running()) continue;
    s.sync_journal();
    bool changed = s.lock()->snapshot_dirty;
    if (!forced && !changed) continue;
    s.expire_sweep();
    auto saved = s.save_snapshot();
    note_snapshot(name, saved ? nullptr : &saved.error());
  }
}

void OpenCaches::note_snapshot(const std::string& database, const std::string* error) {
  // A failing disk fails the save at every pass, once a second, for as long as it lasts.
  constexpr auto repeat_after = std::chrono::minutes(10);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(failures_mu_);
  auto it = failures_.find(database);
  if (!error) {
    if (it == failures_.end()) return;
    failures_.erase(it);
    log_info("tarvik::cache", "cache snapshot saved again", {{"database", database}});
    return;
  }
  if (it != failures_.end() && it->second.error == *error && now - it->second.logged < repeat_after) return;
  failures_.insert_or_assign(database, SnapshotFailure{*error, now});
  log_warn("tarvik::cache", "cache snapshot failed", {{"database", database}, {"error", *error}});
}

void OpenCaches::forget(const std::string& database) {
  {
    std::lock_guard lock(mu_);
    open_.erase(database);
  }
  // A pass under way may still save this cache, and a save writes the journal anew under its
  // name; once the pass is over, none reaches it again, and the drop may move its files.
  { std::lock_guard pass(pass_mu_); }
  std::lock_guard lock(failures_mu_);
  failures_.erase(database);
}

}  // namespace tarvik::server
