#include "runtime/data_dir.hpp"

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/log.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-spatial/st_functions.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-values/datetime.hpp"

namespace tarvik::server {

namespace fs = std::filesystem;

std::string engine_error_text(const values::SqlError& e) { return e.message + " (" + e.code + ")"; }

void keep_new_files_private() { ::umask(077); }

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, since the ones below it are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void make_data_dir_private(const std::filesystem::path& data) {
  std::error_code ec;
  if (fs::is_directory(data, ec)) fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace, ec);
}

std::expected<std::unique_ptr<Engine>, std::string> open_data_dir(const ServeConfig& config,
                                                                  const std::optional<Key32>& rotating_to) {
  if (!config.data) return std::unexpected("--data is required");
  make_data_dir_private(*config.data);
  std::optional<Key32> key;
  if (config.key_file) {
    auto k = read_key_file(*config.key_file);
    if (!k) return std::unexpected(k.error().message);
    key = *k;
  }
  // Verification, backups and every statement need the statement layer behind the store,
  // and geometry values need the spatial services.
  spatial::install_spatial_services();
  auto engine = Engine::open(*config.data, key, core::sql_statement_engine(), rotating_to);
  if (!engine) return std::unexpected(engine_error_text(engine.error()) + " (is the server stopped?)");
  return std::move(*engine);
}

}  // namespace tarvik::server
