#pragma once

// This server's registry of its shares of spread databases: the directory of their files
// ("spread" under the data directory, "<name>.vell" each), and each share opened once on first
// use and kept until its database is dropped. A dropped database's file is renamed aside, never
// deleted, so that a new database of the same name starts empty.
//
// It also keeps the engine's handle of each spread database homed here, with the layout version
// its routing view was built for: one handle per database for its whole life, its view
// replaced when the layout changes.
//
// Lock order: handles, then stores, then directory.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-spread/spread_store.hpp"

namespace tarvik::spread {

class SpreadStores {
 public:
  // Set when the spread layer starts on a member; until then no share opens.
  void set_directory(std::filesystem::path dir);
  std::optional<std::filesystem::path> directory() const;

  // The file of the database's share, the directory created when missing: the name's own
  // refusals (22023), XX000 "spread storage is not ready" before the directory is set.
  SqlResult<std::filesystem::path> store_path(const std::string& name) const;
  // The open share, or opens it; a failure leaves nothing behind, so the next call tries again.
  SqlResult<std::shared_ptr<SpreadStore>> open(const std::string& name);
  // The share if it is open; nothing is opened.
  std::shared_ptr<SpreadStore> find(const std::string& name) const;
  // As find, but null rather than waiting while another share is being opened (which reads
  // its file under the registry's lock).
  std::shared_ptr<SpreadStore> find_now(const std::string& name) const;
  // The database was dropped: its share is forgotten and its file renamed to
  // "<name>.vell.dropped-<seconds>". Users of the share keep it until they let go.
  void remove(const std::string& name);
  using ReaderFactory = std::function<SqlResult<std::shared_ptr<const ShardReader>>()>;
  using HandleFactory =
      std::function<SqlResult<std::shared_ptr<core::SpreadDatabase>>(std::shared_ptr<const ShardReader>)>;
  // The handle of a database homed here under layout `version`: the one kept, given a new view
  // when the version changed, or a new one. Under the handles lock, so that first lookups
  // arriving together make one handle.
  SqlResult<std::shared_ptr<core::SpreadDatabase>> home_handle(const std::string& name, std::uint64_t version,
                                                               const ReaderFactory& reader, const HandleFactory& make);
  // The kept handle, if any, with the version its view was built for.
  std::optional<std::pair<std::uint64_t, std::shared_ptr<core::SpreadDatabase>>> kept_handle(const std::string& name) const;
  // Writes the audit entries the kept handles have queued, waiting up to `limit` in all: the
  // member's links must still be up, so this runs before the member stops.
  void flush_audit(std::chrono::milliseconds limit) const;

  // Names of the open shares, ascending.
  std::vector<std::string> open_names() const;

  // Databases seen spread by the layout passes (name -> the creation time of its layout), so
  // that a share whose database left the cluster state is closed, and one opened before its
  // layout arrived is not. The names that were seen and are no longer in `now` (the cluster
  // state at apply index `applied`), or are there with another creation time: dropped and made
  // again between two passes, whose old share must not serve the new database. `now` becomes
  // the seen set. A pass older than the last one noted changes nothing and gets nothing.
  std::vector<std::string> note_spread_names(const std::map<std::string, std::uint64_t>& now, std::uint64_t applied);

 private:
  mutable std::mutex handles_mu_;
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<core::SpreadDatabase>>> handles_;
  mutable std::mutex stores_mu_;
  std::map<std::string, std::shared_ptr<SpreadStore>> stores_;
  std::mutex seen_mu_;
  std::map<std::string, std::uint64_t> seen_;
  std::uint64_t seen_at_ = 0;
  mutable std::mutex dir_mu_;
  std::optional<std::filesystem::path> dir_;
};

}  // namespace tarvik::spread
