#pragma once

// Decoded committed pages shared by reference count among readers and the writer. It never
// holds a write transaction's uncommitted pages. The mutex covers map work only, never disk
// input/output or decoding.
//
// Every get and insert stamps its entry with a new tick; an insertion that leaves more than
// `capacity` entries evicts the capacity / 8 + 1 entries with the oldest stamps. The entries
// are kept in a list ordered by stamp (a touched entry moves to the front), so the oldest are
// simply the last ones and eviction needs no sort.

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "vellistor/page.hpp"

namespace vellistor {

class PageCache {
 public:
  explicit PageCache(std::uint64_t capacity) : capacity_(capacity < 16 ? 16 : capacity) {
    index_.reserve(capacity_ + capacity_ / 8 + 2);
  }

  PageRef get(std::uint64_t page);
  void insert(std::uint64_t page, PageRef p);
  void remove(std::uint64_t page);

  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t number;
    PageRef page;
    std::uint64_t stamp;
  };
  using List = std::list<Entry>;  // newest stamp first

  mutable std::mutex mu_;
  List order_;
  std::unordered_map<std::uint64_t, List::iterator> index_;
  std::uint64_t tick_ = 0;
  std::uint64_t capacity_;
};

}  // namespace vellistor
