/*
 * Makes files, folders and the names inside folders durable with fsync, and tells an optional
 * process-wide watcher of each path about to be synced. `make_folders` builds on the folder syncs:
 * each level it creates is followed by a sync of its parent.
 */
#include "vellistor/folder_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "msg.hpp"
#include "vellistor/try.hpp"

namespace vellistor {

namespace fs = std::filesystem;

namespace {

struct Watch {
  std::mutex mu;
  std::shared_ptr<const std::function<void(const fs::path&)>> watcher;
};

Watch& watch() {
  static Watch w;
  return w;
}

void tell_watcher(const fs::path& synced) {
  std::shared_ptr<const std::function<void(const fs::path&)>> watcher;
  {
    // The lock covers only the copy of the pointer, so a watcher may itself call `watch_syncs`
    // without deadlock, and one replaced meanwhile stays alive until its call ends.
    std::lock_guard lock(watch().mu);
    watcher = watch().watcher;
  }
  if (watcher) (*watcher)(synced);
}

}  // namespace

void watch_syncs(std::function<void(const fs::path&)> watcher) {
  auto kept = watcher ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(watcher)) : nullptr;
  std::lock_guard lock(watch().mu);
  watch().watcher = std::move(kept);
}

Result<void> sync_file(int fd, const fs::path& path) {
  // Told before the fsync, so the watcher also hears of syncs that then fail.
  tell_watcher(path);
  if (::fsync(fd) != 0) return fail(StoreError::io(msg("{}: {}", path.string(), std::strerror(errno))));
  return {};
}

Result<void> sync_folder(const fs::path& folder) {
  tell_watcher(folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(StoreError::io(msg("{}: {}", folder.string(), std::strerror(errno))));
  const int r = ::fsync(fd);
  // Saved because `close` may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return fail(StoreError::io(msg("{}: {}", folder.string(), std::strerror(e))));
  return {};
}

Result<void> sync_folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  return sync_folder(folder.empty() ? fs::path(".") : folder);
}

Result<void> make_folders(const fs::path& folder) {
  fs::path want = folder.lexically_normal();
  // A trailing slash leaves an empty last part: a/b/ becomes a/b.
  if (!want.has_filename() && want.has_parent_path()) want = want.parent_path();
  // The missing levels, innermost first.
  std::vector<fs::path> missing;
  for (fs::path p = want; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(StoreError::io(msg("{}: {}", p.string(), ec.message())));
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) return fail(StoreError::io(msg("{}: {}", p.string(), std::strerror(ENOTDIR))));
      break;
    }
    missing.push_back(p);
    // A root is its own parent, so the walk would never end without this.
    if (p == p.parent_path()) break;
  }
  // Outermost first, since each folder needs its parent: with only a present, a/b is made and a
  // synced, then a/b/c is made and a/b synced.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    // Made by another at the same moment is as good: its name is synced here all the same.
    fs::create_directory(*it, ec);
    if (ec) return fail(StoreError::io(msg("{}: {}", it->string(), ec.message())));
    TARVIK_TRY(sync_folder_of(*it));
  }
  return {};
}

}  // namespace vellistor
