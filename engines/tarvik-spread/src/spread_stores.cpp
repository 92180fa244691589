/*
 * Keeps two maps keyed by database name, the opened shares and the database handles, each behind
 * its own mutex, and guards the storage folder with a third. A folder must be set before a share
 * can be opened; each share is then opened on first request and handed out as a shared pointer.
 * Removing a name forgets its handle and its share and renames the share's file. The stores lock
 * may be held while the folder lock is taken, so never take them the other way round.
 */
#include "tarvik-spread/spread_stores.hpp"

#include <chrono>

#include "tarvik-storage/engine.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::spread {

void SpreadStores::set_directory(std::filesystem::path dir) {
  std::lock_guard lock(dir_mu_);
  dir_ = std::move(dir);
}

std::optional<std::filesystem::path> SpreadStores::directory() const {
  std::lock_guard lock(dir_mu_);
  return dir_;
}

// The name is checked before it becomes part of a path, and the folder is made here, so a caller
// can open the result at once. With the folder /d, the name "sales" gives /d/sales.vell.
SqlResult<std::filesystem::path> SpreadStores::store_path(const std::string& name) const {
  TARVIK_TRY(check_database_name(name));
  auto dir = directory();
  if (!dir) return std::unexpected(SqlError{std::string(sqlstate::internal_error), "spread storage is not ready"});
  // The shares' names are synced into the folder; the folder's own name must last as well.
  if (auto made = vellistor::make_folders(*dir); !made)
    return std::unexpected(SqlError{std::string(sqlstate::io_error), made.error().message});
  return *dir / (name + ".vell");
}

// The lock is held while the file is opened, so two callers asking for the same new name end up
// with one share. A failed open adds nothing to the map, and the next call tries again.
SqlResult<std::shared_ptr<SpreadStore>> SpreadStores::open(const std::string& name) {
  std::lock_guard lock(stores_mu_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  const auto path = TARVIK_TRY(store_path(name));
  auto share = TARVIK_TRY(SpreadStore::open(path.string()));
  stores_.emplace(name, share);
  return share;
}

std::shared_ptr<SpreadStore> SpreadStores::find(const std::string& name) const {
  std::lock_guard lock(stores_mu_);
  auto it = stores_.find(name);
  return it != stores_.end() ? it->second : nullptr;
}

// For callers that must not wait. Null means either that the lock was busy or that the name is not
// open, so it does not prove absence.
std::shared_ptr<SpreadStore> SpreadStores::find_now(const std::string& name) const {
  std::unique_lock lock(stores_mu_, std::try_to_lock);
  if (!lock) return nullptr;
  auto it = stores_.find(name);
  return it != stores_.end() ? it->second : nullptr;
}

void SpreadStores::remove(const std::string& name) {
  {
    // This lock is released before the stores lock is taken, so the two are never held together
    // here.
    std::lock_guard handles(handles_mu_);
    handles_.erase(name);
  }
  std::lock_guard lock(stores_mu_);
  auto it = stores_.find(name);
  // Only a share that is open here goes on to have its file renamed.
  if (it == stores_.end()) return;
  stores_.erase(it);
  auto dir = directory();
  if (!dir) return;
  // The time goes into the new file name: at second 1000, a.vell becomes a.vell.dropped-1000. A
  // clock set before the epoch counts as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto from = *dir / (name + ".vell");
  std::error_code ec;
  // A failed rename leaves the file where it is; the share is forgotten either way.
  std::filesystem::rename(from, from.string() + ".dropped-" + std::to_string(secs > 0 ? secs : 0), ec);
}

std::vector<std::string> SpreadStores::open_names() const {
  std::lock_guard lock(stores_mu_);
  std::vector<std::string> out;
  for (const auto& [name, share] : stores_) out.push_back(name);
  return out;
}

// Returns the names that have gone since the last accepted call. A name that is still present but
// has another creation number was dropped and made again, so it counts too: after {a:5, b:7}, the
// map {a:9, b:7} returns a. New names are not reported.
std::vector<std::string> SpreadStores::note_spread_names(const std::map<std::string, std::uint64_t>& now,
                                                        std::uint64_t applied) {
  std::lock_guard lock(seen_mu_);
  std::vector<std::string> gone;
  // Calls may arrive out of order; one with an older position must not bring back an outdated set
  // of names. An equal position is still compared.
  if (applied < seen_at_) return gone;
  seen_at_ = applied;
  for (const auto& [name, created] : seen_) {
    auto it = now.find(name);
    if (it == now.end() || it->second != created) gone.push_back(name);
  }
  seen_ = now;
  return gone;
}

// A name keeps one handle across versions: a new version swaps the reader inside it, so those
// already holding the pointer move along. Versions are compared only for equality. Both callbacks
// run under the handles lock and must not call back into methods that take it.
SqlResult<std::shared_ptr<core::SpreadDatabase>> SpreadStores::home_handle(const std::string& name,
                                                                           std::uint64_t version,
                                                                           const ReaderFactory& reader,
                                                                           const HandleFactory& make) {
  std::lock_guard lock(handles_mu_);
  auto it = handles_.find(name);
  if (it != handles_.end() && it->second.first == version) return it->second.second;
  // Fetched before anything changes, so a failure leaves the kept handle and its version as they
  // were.
  auto view = TARVIK_TRY(reader());
  if (it != handles_.end()) {
    it->second.second->set_reader(std::move(view));
    it->second.first = version;
    return it->second.second;
  }
  // Without a factory the result is a success holding a null pointer, so callers must test the
  // pointer as well.
  if (!make) return std::shared_ptr<core::SpreadDatabase>();
  auto handle = TARVIK_TRY(make(std::move(view)));
  handles_.emplace(name, std::pair{version, handle});
  return handle;
}

std::optional<std::pair<std::uint64_t, std::shared_ptr<core::SpreadDatabase>>> SpreadStores::kept_handle(
    const std::string& name) const {
  std::lock_guard lock(handles_mu_);
  auto it = handles_.find(name);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

// The handles are copied out first, so a slow flush does not block the other users of the map, and
// the copies stay alive if a name is removed meanwhile.
void SpreadStores::flush_audit(std::chrono::milliseconds limit) const {
  std::vector<std::shared_ptr<core::SpreadDatabase>> handles;
  {
    std::lock_guard lock(handles_mu_);
    for (const auto& [name, kept] : handles_) handles.push_back(kept.second);
  }
  // One deadline covers all handles: with a limit of 100 ms, a first flush that takes 30 leaves at
  // most 70 for the second. Less than a whole millisecond rounds down to zero and ends the pass,
  // as does a flush that returns false.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& h : handles) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0) || !h->flush_audit(left)) return;
  }
}

}  // namespace tarvik::spread
