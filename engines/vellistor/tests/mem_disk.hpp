#pragma once

// An in-memory Disk that counts its calls and can be told to fail, for fault injection.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vellistor/disk.hpp"
#include "vellistor/page.hpp"

namespace vellistor::testing {

struct MemFile {
  std::vector<std::uint8_t> bytes;
  int writes = 0, syncs = 0, reads = 0;
  std::function<bool(std::uint64_t page)> fail_write;  // true: this write fails
  bool fail_sync = false;
  std::function<void()> on_sync;  // called as each sync begins

  // Crash simulation. With `track_syncs`, each sync remembers the bytes as the sync before it
  // left them and the writes it made durable, in order, so that a test can build any file a
  // crash just before that sync could have left behind: the older bytes, with each of the
  // writes landed whole, in part or not at all.
  struct Write {
    std::uint64_t page;
    std::vector<std::uint8_t> bytes;
  };
  bool track_syncs = false;
  std::vector<std::uint8_t> synced;              // as of the last sync
  std::vector<std::uint8_t> before_last_sync;    // as of the sync before it
  std::vector<Write> unsynced, made_durable;     // since the last sync; by the last sync

  // Tracking starts from the bytes as they are, which must be as the last sync left them.
  void start_tracking() {
    track_syncs = true;
    synced = before_last_sync = bytes;
    unsynced.clear();
    made_durable.clear();
  }

  // `landed(i, write)`: how many of the write's first bytes reached the disk.
  std::vector<std::uint8_t> crash_before_last_sync(
      const std::function<std::size_t(std::size_t, const Write&)>& landed) const {
    auto out = before_last_sync;
    for (std::size_t i = 0; i < made_durable.size(); ++i) {
      const auto& w = made_durable[i];
      const std::size_t n = std::min(landed(i, w), w.bytes.size());
      if (n == 0) continue;
      const std::size_t off = w.page * kPageSize;
      if (out.size() < off + n) out.resize(off + n);
      std::memcpy(out.data() + off, w.bytes.data(), n);
    }
    return out;
  }
};

class MemDisk final : public Disk {
 public:
  explicit MemDisk(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}
  Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    ++f_->reads;
    std::uint64_t off = page * kPageSize;
    if (off + buf.size() > f_->bytes.size()) return fail(StoreError::io("unexpected end of file"));
    std::memcpy(buf.data(), f_->bytes.data() + off, buf.size());
    return {};
  }
  Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> b) override {
    ++f_->writes;
    if (f_->fail_write && f_->fail_write(page)) return fail(StoreError::io("injected write failure"));
    std::uint64_t off = page * kPageSize;
    if (f_->bytes.size() < off + b.size()) f_->bytes.resize(off + b.size());
    std::memcpy(f_->bytes.data() + off, b.data(), b.size());
    if (f_->track_syncs) f_->unsynced.push_back({page, {b.begin(), b.end()}});
    return {};
  }
  Result<void> sync() override {
    if (f_->on_sync) f_->on_sync();
    ++f_->syncs;
    if (f_->fail_sync) return fail(StoreError::io("injected sync failure"));
    if (f_->track_syncs) {
      f_->before_last_sync = std::exchange(f_->synced, f_->bytes);
      f_->made_durable = std::exchange(f_->unsynced, {});
    }
    return {};
  }
  Result<std::uint64_t> len_pages() override { return f_->bytes.size() / kPageSize; }
  Result<void> set_len_pages(std::uint64_t pages) override {
    f_->bytes.resize(pages * kPageSize);
    return {};
  }

 private:
  std::shared_ptr<MemFile> f_;
};

inline std::unique_ptr<Disk> mem_disk(const std::shared_ptr<MemFile>& f) { return std::make_unique<MemDisk>(f); }

}  // namespace vellistor::testing
