#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-base/hex_digit.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::inline storage {

std::expected<Key32, SqlError> read_key_file(const std::filesystem::path& path) {
  const std::string p = path.string();
  auto unreadable = [&](int err) {
    return std::unexpected(SqlError{sqlstate::io_error, "cannot read key file " + p + ": " + std::strerror(err)});
  };
  // Read with the system's calls: a stream turns a failed read (a directory, an I/O error)
  // into an empty text, which would pass for a key of the wrong length.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text))
    return std::unexpected(
        SqlError{sqlstate::io_error, "cannot read key file " + p + ": stream did not contain valid UTF-8"});
  std::string_view hex = trim_white(text);
  auto bad = [&] {
    return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "key file " + p + " must hold 64 hex characters"});
  };
  if (hex.size() != 64) return bad();
  Key32 key;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad();
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::expected<Key32, SqlError> create_key_file(const std::filesystem::path& path) {
  const std::string p = path.string();
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
      !ec)
    return std::unexpected(SqlError{sqlstate::duplicate_object, p + " already exists"});
  Key32 key = random_key();
  // The key is a secret: the file is readable by its owner only.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(
        SqlError{sqlstate::io_error, "cannot create key file " + p + ": " + std::strerror(errno)});
  std::string text = lower_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(SqlError{sqlstate::io_error, "cannot write key file: " + why});
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0)
    return std::unexpected(SqlError{sqlstate::io_error, std::string("cannot write key file: ") + std::strerror(errno)});
  // Data is sealed under the key as soon as this returns: a power loss that took the file's
  // name away would leave that data with no key that opens it.
  if (auto synced = vellistor::sync_folder_of(path); !synced)
    return std::unexpected(SqlError{sqlstate::io_error, "cannot write key file: " + synced.error().message});
  return key;
}

std::expected<void, SqlError> sync_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        SqlError{sqlstate::io_error, "cannot read key file " + path.string() + ": " + std::strerror(errno)});
  auto synced = vellistor::sync_file(fd, path);
  ::close(fd);
  if (synced) synced = vellistor::sync_folder_of(path);
  if (!synced) return std::unexpected(SqlError{sqlstate::io_error, "cannot sync key file " + synced.error().message});
  return {};
}

}  // namespace tarvik::storage
