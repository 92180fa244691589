#include <system_error>

#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/engine.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

std::expected<BackupManifest, SqlError> backup_to_directory(Engine& engine,
                                                            const std::optional<std::filesystem::path>& dir,
                                                            std::size_t keep, const std::string& database,
                                                            const BackupStop& stop) {
  if (!dir) return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "no backup directory is set"});
  std::shared_ptr<Database> db =
      database == "system" ? engine.system_handle() : TARVIK_TRY(engine.database(database));
  // One folder per database, so that each one's pruning keeps its own newest backups.
  const std::filesystem::path folder = *dir / database;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot create " + folder.string() + ": " + ec.message()});
  const std::filesystem::path path = folder / backup_file_name(database, now_micros());
  BackupManifest manifest = TARVIK_TRY(create_backup(*db, path, stop));
  prune_backups(folder, std::max<std::size_t>(keep, 1));
  return manifest;
}

}  // namespace tarvik::storage
