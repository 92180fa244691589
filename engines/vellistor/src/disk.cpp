// The file disk: positioned reads and writes on one locked file.

#include "vellistor/disk.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include "msg.hpp"

#include "vellistor/folder_sync.hpp"
#include "vellistor/page.hpp"

namespace vellistor {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Byte offsets must fit in 64 bits (and in off_t).
constexpr std::uint64_t kMaxPage = std::uint64_t{1} << 51;

Result<off_t> offset_of(std::uint64_t page) {
  if (page >= kMaxPage) return fail(StoreError::io(msg("page {} is beyond the largest file", page)));
  return static_cast<off_t>(page * kPageSize);
}

}  // namespace

// Who holds the lock this open was refused. A killed process is gone once it has been waited
// for, but the kernel may let go of the files it had mapped a moment later, and its lock stays
// listed until then; the lock may also have gone between the refusal and the look.
enum class LockHolders { Live, Gone, Unlisted };

// Any doubt (no list, a holder that may be alive, this process itself) counts as live.
static LockHolders lock_holders(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LockHolders::Live;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  if (!locks) return LockHolders::Live;
  bool listed = false;
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 9252 fe:00:10954598 0 EOF"; a waiter's line has "->" second.
    std::istringstream in(line);
    std::string number, kind, advisory, mode, pid, where;
    if (!(in >> number >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK" || where != file) continue;
    listed = true;
    const long holder = std::strtol(pid.c_str(), nullptr, 10);
    if (holder <= 0 || ::kill(static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH) return LockHolders::Live;
  }
  return listed ? LockHolders::Gone : LockHolders::Unlisted;
}

// flock locks belong to the open file description, so a second open of the same file is
// refused even inside one process, which is what keeps two Stores off one file. The lock of a
// process already gone is waited out for a few seconds (a restart or a backup right after a
// crash), and one no longer listed is tried again a few times; a live holder is refused at once.
static Result<void> lock_file(int fd, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int unlisted = 0;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int e = errno;
    if (e != EWOULDBLOCK && e != EAGAIN) return fail(StoreError::io(msg("{}: {}", path, errno_text(e))));
    const LockHolders holders = lock_holders(fd);
    // A holder the list does not show (a file system whose locks it names otherwise) is
    // treated as live after those few tries.
    if (holders == LockHolders::Unlisted) ++unlisted;
    if (std::chrono::steady_clock::now() >= until || holders == LockHolders::Live || unlisted > 20)
      return fail({StoreErrorKind::Locked, msg("{} is open in another process", path)});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::unique_ptr<FileDisk>> FileDisk::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(StoreError::io(msg("{}: {}", path, errno_text(errno))));
  if (auto r = lock_file(fd, path); !r) {
    ::close(fd);
    return fail(r.error());
  }
  return std::unique_ptr<FileDisk>(new FileDisk(fd, path));
}

Result<std::unique_ptr<FileDisk>> FileDisk::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(StoreError::io(msg("{}: {}", path, errno_text(errno))));
  if (auto r = lock_file(fd, path); !r) {
    ::close(fd);
    return fail(r.error());
  }
  // A new file's name lives in its folder: until the folder is synced, a power loss can take the
  // file away with every commit synced into it.
  if (auto r = sync_folder_of(path); !r) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(r.error());
  }
  return std::unique_ptr<FileDisk>(new FileDisk(fd, path));
}

// Address space reserved for the mapping; pages beyond it are read with pread.
constexpr std::uint64_t kMapReserve = std::uint64_t{64} << 30;

struct FileDisk::Mapping {
  const std::uint8_t* base;
  std::uint64_t bytes;
  ~Mapping() { ::munmap(const_cast<std::uint8_t*>(base), bytes); }
};

FileDisk::FileDisk(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  struct stat st;
  if (::fstat(fd_, &st) == 0) len_bytes_ = static_cast<std::uint64_t>(st.st_size);
  void* m = ::mmap(nullptr, kMapReserve, PROT_READ, MAP_SHARED, fd_, 0);
  if (m != MAP_FAILED) map_ = std::make_shared<const Mapping>(static_cast<const std::uint8_t*>(m), kMapReserve);
}

FileDisk::~FileDisk() {
  if (starter_.thread.joinable()) {
    {
      std::lock_guard lk(starter_.mu);
      starter_.stop = true;
    }
    starter_.cv.notify_one();
    starter_.thread.join();
  }
  ::close(fd_);
}

std::optional<Disk::Mapped> FileDisk::mapped_page(std::uint64_t page) {
  if (!map_ || page >= map_->bytes / kPageSize) return std::nullopt;
  if ((page + 1) * kPageSize > len_bytes_.load(std::memory_order_acquire)) return std::nullopt;
  return Mapped{map_->base + page * kPageSize, nullptr};
}

Result<void> FileDisk::read_at(std::uint64_t page, std::span<std::uint8_t> buf) {
  auto off_r = offset_of(page);
  if (!off_r) return fail(off_r.error());
  off_t off = *off_r;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StoreError::io(errno_text(errno)));
    }
    if (n == 0) return fail(StoreError::io("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> FileDisk::write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) {
  auto off_r = offset_of(page);
  if (!off_r) return fail(off_r.error());
  off_t off = *off_r;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StoreError::io(errno_text(errno)));
    }
    if (n == 0) return fail(StoreError::io("a write made no progress"));
    done += static_cast<std::size_t>(n);
  }
  std::uint64_t end = static_cast<std::uint64_t>(off) + bytes.size();
  std::uint64_t len = len_bytes_.load(std::memory_order_relaxed);
  while (end > len && !len_bytes_.compare_exchange_weak(len, end, std::memory_order_release)) {
  }
  return {};
}

// One positioned write per page, even for a run of neighbours. The page cache sizes its
// units (folios) after the writes that create them: one write of a long run would leave
// folios of up to megabytes behind, and every later commit that changes a single page inside
// one then has the kernel walk, dirty and write back far more than that page, which made
// commits several times slower once the file had grown by long appends. Page-sized writes
// keep the units page-sized, at the price of a call per page.
//
// A commit writes its pages and then waits for all of them at the flush. Handing what has been
// written so far to the device every few hundred pages lets it work while the rest are still
// being encoded and copied, so that the flush waits only for the tail. It changes nothing of
// what is durable when: the flush still waits for every page, started here or not.
Result<void> FileDisk::write_pages(std::uint64_t first, std::span<const std::uint8_t* const> pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) TARVIK_TRY(write_at(first + i, {pages[i], kPageSize}));
  unstarted_ += pages.size();
  if (unstarted_ >= kStartWritebackEvery) start_writeback();
  return {};
}

void FileDisk::start_writeback() {
  unstarted_ = 0;
  {
    std::lock_guard lk(starter_.mu);
    starter_.wanted = true;
    if (!starter_.running) {
      // One that ended by itself has nothing left to do but be joined.
      if (starter_.thread.joinable()) starter_.thread.join();
      try {
        starter_.thread = std::thread([this] { run_starter(); });
        starter_.running = true;
      } catch (const std::system_error&) {
        // No thread: the flush writes the pages all the same.
        starter_.wanted = false;
      }
    }
  }
  starter_.cv.notify_one();
}

// Requests that arrive while one is being served are served together by the next call, which
// also takes every page written meanwhile.
void FileDisk::run_starter() {
  pthread_setname_np(pthread_self(), "vellistor-wb");
  std::unique_lock lk(starter_.mu);
  for (;;) {
    if (!starter_.cv.wait_for(lk, std::chrono::seconds(2), [&] { return starter_.wanted || starter_.stop; }) ||
        starter_.stop) {
      starter_.running = false;
      return;
    }
    starter_.wanted = false;
    lk.unlock();
    // Only a hint: a failure here leaves the pages for the flush, which reports its own.
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    lk.lock();
  }
}

Result<void> FileDisk::sync() {
  // fdatasync suffices: commits change the length only through ftruncate before the sync, and
  // fdatasync flushes size changes needed to read the data back.
  if (::fdatasync(fd_) != 0) return fail(StoreError::io(errno_text(errno)));
  return {};
}

Result<std::uint64_t> FileDisk::len_pages() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(StoreError::io(errno_text(errno)));
  return static_cast<std::uint64_t>(st.st_size) / kPageSize;
}

// Cutting truncates. Extending writes the zeros instead of leaving a hole: a page later
// written into a hole gets its block allocated when it is written back, and the flush of that
// commit must then also write the file's changed allocation, a second round trip to the device
// before the flush itself. Blocks written once are rewritten in place with nothing else to
// flush. The zeros go one page per write for the same reason as in write_pages.
Result<void> FileDisk::set_len_pages(std::uint64_t pages) {
  auto off_r = offset_of(pages);
  if (!off_r) return fail(off_r.error());
  off_t off = *off_r;
  auto len = TARVIK_TRY(len_pages());
  if (pages <= len) {
    if (::ftruncate(fd_, off) != 0) return fail(StoreError::io(errno_text(errno)));
    len_bytes_.store(static_cast<std::uint64_t>(off), std::memory_order_release);
    return {};
  }
  static const PageBuf zero{};
  // A torn last page past the whole ones is overwritten too: nothing past the page count is
  // worth keeping.
  for (std::uint64_t p = len; p < pages; ++p) TARVIK_TRY(write_at(p, zero));
  return {};
}

}  // namespace vellistor
