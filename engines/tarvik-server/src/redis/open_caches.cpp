#include "redis/open_caches.hpp"

#include <cctype>
#include <system_error>
#include <vector>

namespace tarvik::server {

std::expected<cache::CacheStore, std::string> OpenCaches::open(const std::string& database) {
  // The name becomes a file name: nothing in it may step outside the folder.
  if (database.empty()) return std::unexpected(std::string("cache file: no database name"));
  for (char c : database)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
      return std::unexpected("cache file: invalid database name " + database);
  std::lock_guard lock(mu_);
  if (auto it = open_.find(database); it != open_.end()) return it->second;
  std::filesystem::path dir = data_dir_ / "databases";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cache file: " + ec.message());
  auto store = cache::CacheStore::open((dir / (database + "-cache.tarvik")).string(), memory_limit_);
  if (!store) return std::unexpected("cache file: " + store.error());
  open_.emplace(database, *store);
  return std::move(*store);
}

void OpenCaches::upkeep() {
  std::vector<cache::CacheStore> stores;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, s] : open_) stores.push_back(s);
  }
  for (auto& s : stores) {
    s.expire_sweep();
    s.sync_journal();
    (void)s.save_snapshot();
  }
}

void OpenCaches::forget(const std::string& database) {
  std::lock_guard lock(mu_);
  open_.erase(database);
}

}  // namespace tarvik::server
