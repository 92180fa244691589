/*
 * Serves the running executable and the installer script to servers that are being invited. The
 * binary handler checks membership and the invitation first, and only then hashes and opens the
 * executable, both on the blocking pool so that file reads do not hold up the coroutine's
 * executor. The digest is computed once and shared by later downloads, while each download opens
 * its own descriptor.
 */
#include "cluster/build_handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "cluster/cluster_endpoints.hpp"
#include "cluster/cluster_slot.hpp"
#include "http/error_note.hpp"
#include "http/query_string.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/sha256_hasher.hpp"

namespace tarvik::server {
namespace {

// On Linux this link leads to the file the process was started from, even if another file has
// since taken its path. The digest and the body therefore describe the same build although they
// are opened separately.
constexpr const char* kOwnExe = "/proc/self/exe";

std::optional<std::string> sha256_of_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  bool ok = true;
  std::optional<Sha256::Digest> md;
  try {
    Sha256 hasher;
    std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A signal can interrupt the read before any byte arrives; that is tried again, not taken as
      // a failure. Zero means end of file, and a real error also leaves the loop but clears `ok`,
      // so the digest of a partly read file is never returned.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    md = hasher.finish();
  } catch (const std::runtime_error&) {
    // Caught here so that the descriptor is still closed below. `md` is dereferenced only while
    // `ok` is true, which means finish() has returned.
    ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return lower_hex(std::string_view(reinterpret_cast<const char*>(md->data()), md->size()));
}

// The executable as an answer body, read from the open file as it goes out rather than held
// in memory whole: a server build is large, and invited servers may download it together.
std::expected<std::shared_ptr<FileBody>, std::string> open_own_build() {
  int fd = ::open(kOwnExe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is copied before close(), which may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  // The descriptor is handed on open, because the body is read from it after this function
  // returns.
  return std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

std::optional<std::string> own_build_sha256() {
  static std::once_flag once;
  static std::optional<std::string> digest;
  // An empty result is kept as well: once the file could not be read, later calls return none
  // without trying again.
  std::call_once(once, [] { digest = sha256_of_file(kOwnExe); });
  return digest;
}

Handler cluster_binary_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string token = query_param(req.query, "token").value_or("");
    auto node = cluster_node(*state);
    if (!node) co_return error_note_response(no_such_endpoint_note());
    // Only a server holding an open invitation gets the build; looking does not use it up.
    if (!node->invite_is_open(token))
      co_return error_note_response(
          {"this invitation was used already, or has expired", sqlstate::invalid_authorization_specification});
    auto digest_job = [] { return own_build_sha256(); };
    auto digest = co_await on_blocking_pool(*state->blocking, std::move(digest_job));
    if (!digest) co_return error_note_response({"this server cannot read its own build", sqlstate::io_error});
    auto open_job = [] { return open_own_build(); };
    auto file = co_await on_blocking_pool(*state->blocking, std::move(open_job));
    if (!file) co_return error_note_response({file.error(), sqlstate::io_error});
    Reply r;
    r.msg.result(http::status::ok);
    r.msg.version(11);
    r.msg.set(http::field::content_type, "application/octet-stream");
    // Taken from the file before it is moved into the reply below; after the move the pointer is
    // empty.
    r.msg.set(http::field::content_length, std::to_string((*file)->length));
    r.msg.set("x-tarvik-sha256", *digest);
    r.msg.set("x-tarvik-version", std::string(mesh::kMeshVersion));
    r.msg.set("x-tarvik-arch", "x86_64");
    r.file = std::move(*file);
    co_return r;
  };
}

Handler installer_script_handler(std::shared_ptr<AppState>) {
  return [](Request&) -> asio::awaitable<Reply> {
    Reply r = text_reply(http::status::ok, std::string(installer_script()));
    r.msg.set(http::field::content_type, "text/x-shellscript; charset=utf-8");
    // Caches are told not to keep the script, so a later download gets the one built into the
    // server that answers.
    r.msg.set(http::field::cache_control, "no-store");
    co_return r;
  };
}

}  // namespace tarvik::server
