// Pages in memory for the page store's benches, shown in place like a file mapping; sync has
// nothing to wait for. One thread uses it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "vellistor/disk.hpp"
#include "vellistor/page.hpp"

class MemoryDisk final : public vellistor::Disk {
 public:
  vellistor::Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    if (page >= pages_.size()) return vellistor::fail(vellistor::StoreError::io("unexpected end of file"));
    std::memcpy(buf.data(), pages_[page]->data(), buf.size());
    return {};
  }
  vellistor::Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override {
    if (page >= pages_.size()) grow(page + 1);
    std::memcpy(pages_[page]->data(), bytes.data(), bytes.size());
    return {};
  }
  vellistor::Result<void> sync() override { return {}; }
  vellistor::Result<std::uint64_t> len_pages() override { return pages_.size(); }
  vellistor::Result<void> set_len_pages(std::uint64_t pages) override {
    grow(pages);  // pages cut off are kept: nothing here shrinks
    return {};
  }
  std::optional<Mapped> mapped_page(std::uint64_t page) override {
    if (page >= pages_.size()) return std::nullopt;
    return Mapped{pages_[page]->data(), nullptr};
  }

 private:
  void grow(std::uint64_t n) {
    while (pages_.size() < n) pages_.push_back(std::make_unique<vellistor::PageBuf>());
  }
  std::vector<std::unique_ptr<vellistor::PageBuf>> pages_;
};
