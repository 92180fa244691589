// The identity file "mesh-identity.json": what makes this server a member, written once per
// membership. It holds the member's private key, so it and its temporary file are created
// owner-only; a file of another mode is never left behind, not even for a moment.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarvik-mesh/node/node.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::mesh {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::optional<Identity> read_identity(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / kIdentityFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto id = decode_identity(text);
  if (!id) return std::nullopt;
  return std::move(*id);
}

bool is_member(const std::filesystem::path& data_dir) { return read_identity(data_dir).has_value(); }

std::expected<void, std::string> write_identity(const Identity& identity, const std::filesystem::path& data_dir) {
  const std::string text = serialize_identity(identity);
  const std::filesystem::path final_path = data_dir / kIdentityFile;
  const std::filesystem::path tmp = data_dir / (std::string(kIdentityFile) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // A temporary file left by an older run may have another mode: O_CREAT does not change it.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(errno_text(errno));
  // The cluster counts this server as a member from now on: a power loss must not take the
  // identity's name away again.
  if (auto synced = vellistor::sync_folder_of(final_path); !synced) return std::unexpected(synced.error().message);
  return {};
}

}  // namespace tarvik::mesh
