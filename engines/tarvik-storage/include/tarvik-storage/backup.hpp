#pragma once

// Backups: a verified, compacted copy of one database store beside a JSON manifest with its
// SHA-256. A backup of x.tarvik is written as x.partial, verified, moved into place, and then
// described by x.tarvik.json. Restoring checks the checksum and verifies a copy before it puts
// anything in place; the file it replaces stays under a "before-restore-SECONDS" extension.
//
// A manifest's `file` names a file in the manifest's own directory: prune and restore refuse a
// manifest whose `file` has a directory part, so a planted manifest cannot make them touch
// files elsewhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"

namespace tarvik::inline storage {

struct BackupManifest {
  std::string file;
  std::string created_at;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t tables = 0;
  std::uint64_t rows = 0;
  bool encrypted = false;
  bool verified = false;
  std::string version;

  // Indented with two spaces, members in declaration order.
  std::string to_json() const;
  static std::expected<BackupManifest, SqlError> from_json(std::string_view text);
  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// Asked now and then while a backup is written: an error it gives ends the backup there, as
// the backup's answer, and no file of it is left.
using BackupStop = std::function<std::optional<SqlError>()>;

std::expected<BackupManifest, SqlError> create_backup(Database& db, const std::filesystem::path& backup,
                                                      const BackupStop& stop = {});
// Asked with the restored copy once it opened and passed its integrity check, before anything
// at the target moves: an error it gives is the restore's answer, and the target stays as it was.
using RestoreCheck = std::function<std::expected<void, SqlError>(Database& copy)>;

// `statements` checks the restored copy (Database::verify). A backup keeps its data key sealed
// under the master key of the day it was taken; `backup_key`, when given, is that key where the
// directory's key has been rotated since: the copy opens under either, and its data key is
// sealed under `master_key` before it takes the target's place.
std::expected<BackupManifest, SqlError> restore_backup(const std::filesystem::path& backup,
                                                       const std::filesystem::path& target,
                                                       const std::optional<Key32>& master_key,
                                                       std::shared_ptr<StatementEngine> statements,
                                                       const RestoreCheck& accept = {},
                                                       const std::optional<Key32>& backup_key = std::nullopt);
std::vector<BackupManifest> list_backups(const std::filesystem::path& dir);
std::uint64_t prune_backups(const std::filesystem::path& dir, std::size_t keep);
std::expected<std::string, SqlError> sha256_file_hex(const std::filesystem::path& path);

// The file name of a backup into the backup directory: NAME-STAMP.tarvik.
std::string backup_file_name(const std::string& database, std::int64_t now_micros);

// Removes what backups into the backup directory `dir` left unfinished: the copies that were
// still being written or checked (NAME-STAMP.partial) and manifests not yet in place, in each
// database's folder. Only a process that ended during a backup leaves them; run at start-up.
void remove_unfinished_backups(const std::filesystem::path& dir);

class Engine;

// A backup of one database ("system" for the system store) into the server's backup directory,
// then a prune down to the newest `keep` (at least one). 22023 without a directory.
std::expected<BackupManifest, SqlError> backup_to_directory(Engine& engine,
                                                            const std::optional<std::filesystem::path>& dir,
                                                            std::size_t keep, const std::string& database,
                                                            const BackupStop& stop = {});

}  // namespace tarvik::storage
