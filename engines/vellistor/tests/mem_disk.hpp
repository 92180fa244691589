#pragma once

// An in-memory Disk that counts its calls and can be told to fail, for fault injection.

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vellistor/disk.hpp"
#include "vellistor/page.hpp"

namespace vellistor::testing {

struct MemFile {
  std::vector<std::uint8_t> bytes;
  int writes = 0, syncs = 0, reads = 0;
  std::function<bool(std::uint64_t page)> fail_write;  // true: this write fails
  bool fail_sync = false;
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
    return {};
  }
  Result<void> sync() override {
    ++f_->syncs;
    if (f_->fail_sync) return fail(StoreError::io("injected sync failure"));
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
