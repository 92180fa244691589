#pragma once

// This server's registry of its shares of spread databases: the directory of their files
// ("spread" under the data directory, "<name>.vell" each), and each share opened once on first
// use and kept until its database is dropped. A dropped database's file is renamed aside, never
// deleted, so that a new database of the same name starts empty.
//
// Lock order: stores, then directory.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  // The database was dropped: its share is forgotten and its file renamed to
  // "<name>.vell.dropped-<seconds>". Users of the share keep it until they let go.
  void remove(const std::string& name);

 private:
  mutable std::mutex stores_mu_;
  std::map<std::string, std::shared_ptr<SpreadStore>> stores_;
  mutable std::mutex dir_mu_;
  std::optional<std::filesystem::path> dir_;
};

}  // namespace tarvik::spread
