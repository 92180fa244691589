#pragma once

// Page-granular storage under a store. FileDisk is the one real implementation; tests may
// supply their own Disk to inject faults.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "vellistor/error.hpp"
#include "vellistor/try.hpp"

namespace vellistor {

// Failures of a Disk carry the platform's message and kind Io; the store rewords them where
// the context matters (a tree page that cannot be read is damage, not a passing fault).
class Disk {
 public:
  virtual ~Disk() = default;
  // Fills `buf` from byte page * 8192; a short file is an end-of-file error.
  virtual Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) = 0;
  virtual Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) = 0;
  // Makes every completed write durable.
  virtual Result<void> sync() = 0;
  // Length in whole pages, rounded down.
  virtual Result<std::uint64_t> len_pages() = 0;
  // Sets the length to pages * 8192 bytes, extending with zeros or cutting.
  virtual Result<void> set_len_pages(std::uint64_t pages) = 0;

  // The page's bytes in place, when the storage can show them without a copy: `data` holds
  // 8192 bytes that stay readable while `keep` is held (for the disk's whole life when `keep`
  // is empty), and change only when the page is written again. None by default.
  struct Mapped {
    const std::uint8_t* data;
    std::shared_ptr<const void> keep;
  };
  virtual std::optional<Mapped> mapped_page(std::uint64_t) { return std::nullopt; }

  // Asks the storage to start sending completed writes to the device without waiting for
  // them; only a hint, as sync() still waits for every write. Nothing by default.
  virtual void start_writeback() {}

  // Writes consecutive pages starting at `first`, one buffer of 8192 bytes each; by default
  // one write_at per page.
  virtual Result<void> write_pages(std::uint64_t first, std::span<const std::uint8_t* const> pages) {
    for (std::size_t i = 0; i < pages.size(); ++i) TARVIK_TRY(write_at(first + i, {pages[i], 8192}));
    return {};
  }
};

// An operating-system file held open with an exclusive, non-blocking lock for its whole life,
// so that a second opener, in this process or another, is refused with kind Locked.
//
// Pages inside the file can be read in place from a read-only shared mapping of it, when one
// could be made (writes still go through pwrite, and the mapping sees them at once); anything
// else is read with pread. The mapping lasts as long as the disk, and a store outlives every
// page it decoded, so mapped pages carry no reference of their own: one shared count that
// every reader thread changed on every decode would be the readers' meeting point.
class FileDisk final : public Disk {
 public:
  static Result<std::unique_ptr<FileDisk>> open(const std::string& path);
  // Creates a file that must not exist yet; never truncates an existing one.
  static Result<std::unique_ptr<FileDisk>> create(const std::string& path);
  ~FileDisk() override;

  FileDisk(const FileDisk&) = delete;
  FileDisk& operator=(const FileDisk&) = delete;

  Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override;
  Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override;
  Result<void> sync() override;
  Result<std::uint64_t> len_pages() override;
  Result<void> set_len_pages(std::uint64_t pages) override;
  std::optional<Mapped> mapped_page(std::uint64_t page) override;
  Result<void> write_pages(std::uint64_t first, std::span<const std::uint8_t* const> pages) override;
  void start_writeback() override;

  const std::string& path() const { return path_; }

 private:
  FileDisk(int fd, std::string path);
  int fd_;
  std::string path_;
  struct Mapping;
  std::shared_ptr<const Mapping> map_;
  // The file length as this handle knows it: only its owner writes or resizes the file.
  std::atomic<std::uint64_t> len_bytes_{0};
  // Pages written by write_pages since their writeback was last started.
  static constexpr std::size_t kStartWritebackEvery = 128;
  std::size_t unstarted_ = 0;
  // Starting writeback hands the pages to the device driver on the calling thread, which then
  // waits for the device to take them; a thread of the disk's own does that instead, started
  // by a request and ending once none came for a while, or with the disk.
  struct Starter {
    std::mutex mu;
    std::condition_variable cv;
    bool wanted = false, stop = false, running = false;
    std::thread thread;
  } starter_;
  void run_starter();
};

}  // namespace vellistor
