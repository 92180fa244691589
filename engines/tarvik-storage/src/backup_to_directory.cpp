/*
 * Makes a backup of one database in a folder named after it, then prunes that folder, and
 * separately clears away files that unfinished backups left behind. Both functions depend on the
 * same layout, one subfolder per database with file names starting with the database's name, so a
 * change to either the folders or the names must reach both.
 */
#include <regex>
#include <system_error>

#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/engine.hpp"
#include "vellistor/folder_sync.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

std::expected<BackupManifest, SqlError> backup_to_directory(Engine& engine,
                                                            const std::optional<std::filesystem::path>& dir,
                                                            std::size_t keep, const std::string& database,
                                                            const BackupStop& stop) {
  // Checked before the engine is asked for the database, so an unset directory is reported even
  // when the name is unknown too.
  if (!dir) return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "no backup directory is set"});
  std::shared_ptr<Database> db =
      database == "system" ? engine.system_handle() : TARVIK_TRY(engine.database(database));
  // One folder per database, so that each one's pruning keeps its own newest backups.
  const std::filesystem::path folder = *dir / database;
  // A folder made here must last in its parent, or the backups put in it could vanish with it.
  if (auto made = vellistor::make_folders(folder); !made)
    return std::unexpected(SqlError{sqlstate::io_error, "cannot create " + made.error().message});
  const std::filesystem::path path = folder / backup_file_name(database, now_micros());
  BackupManifest manifest = TARVIK_TRY(create_backup(*db, path, stop));
  // Reached only once the new backup exists, because a failed create_backup returns above and
  // leaves the older backups unpruned. A keep of 0 counts as 1.
  prune_backups(folder, std::max<std::size_t>(keep, 1));
  return manifest;
}

namespace {

// NAME-STAMP.partial or NAME-STAMP.tarvik.json.partial, the stamp as backup_file_name makes it.
bool unfinished_backup_name(const std::string& database, const std::string& name) {
  // The name must go on after the dash with nothing but a stamp and a partial ending, so a
  // finished backup, which lacks .partial, never matches.
  if (!name.starts_with(database + "-")) return false;
  static const std::regex rest(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(-\d+)?Z\.(partial|tarvik\.json\.partial))");
  return std::regex_match(name.substr(database.size() + 1), rest);
}

}  // namespace

// Errors are swallowed throughout: a missing directory ends the outer loop at once, an unreadable
// folder is passed over, and a file that cannot be removed stays. Names alone decide, so a partial
// file still being written looks like an abandoned one; call this while no backup is running.
void remove_unfinished_backups(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator folders(dir, ec), end;
  for (; !ec && folders != end; folders.increment(ec)) {
    std::error_code kind;
    if (!folders->is_directory(kind)) continue;
    const std::string database = folders->path().filename().string();
    std::error_code listed;
    std::filesystem::directory_iterator files(folders->path(), listed);
    for (; !listed && files != end; files.increment(listed)) {
      std::error_code file_kind;
      if (!files->is_regular_file(file_kind) || !unfinished_backup_name(database, files->path().filename().string()))
        continue;
      std::error_code removed;
      std::filesystem::remove(files->path(), removed);
    }
  }
}

}  // namespace tarvik::storage
