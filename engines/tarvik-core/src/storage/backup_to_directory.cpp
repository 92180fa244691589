/*
 * Backs up one database into a directory, under a file name made from its name and the current
 * time, then prunes the directory.
 */
#include <system_error>

#include "tarvik-core/datetime.hpp"
#include "tarvik-core/storage/backup.hpp"
#include "tarvik-core/storage/engine.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

std::expected<BackupManifest, SqlError> backup_to_directory(Engine& engine,
                                                            const std::optional<std::filesystem::path>& dir,
                                                            std::size_t keep, const std::string& database) {
  if (!dir) return std::unexpected(SqlError{"22023", "no backup directory is set"});
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // A directory that already exists is no error here.
  if (ec) return std::unexpected(SqlError{"58030", "cannot create " + dir->string() + ": " + ec.message()});
  const std::filesystem::path path = *dir / backup_file_name(database, now_micros());
  std::shared_ptr<Database> db =
      database == "system" ? engine.system_handle() : TARVIK_TRY(engine.database(database));
  // A failed backup returns here, before the pruning, so it costs no earlier backup.
  BackupManifest manifest = TARVIK_TRY(create_backup(*db, path));
  // A keep of 0 is raised to 1.
  prune_backups(*dir, std::max<std::size_t>(keep, 1));
  return manifest;
}

}  // namespace tarvik::core
