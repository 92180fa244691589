#pragma once

// Decoded committed pages shared by reference count among readers and the writer. It never
// holds a write transaction's uncommitted pages. The mutex covers map work only, never disk
// input/output or decoding.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "vellistor/page.hpp"

namespace vellistor {

class PageCache {
 public:
  explicit PageCache(std::uint64_t capacity) : capacity_(capacity < 16 ? 16 : capacity) {}

  PageRef get(std::uint64_t page);
  void insert(std::uint64_t page, PageRef p);
  void remove(std::uint64_t page);

  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  struct Entry {
    PageRef page;
    std::uint64_t stamp;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t tick_ = 0;
  std::uint64_t capacity_;
};

}  // namespace vellistor
