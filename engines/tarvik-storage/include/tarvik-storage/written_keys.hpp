#pragma once

// WrittenKeys: the (tree, key) pairs a commit batch's transactions wrote, in the order written.
//
// Every put of the batch transaction adds one, so adding is only an append of the key's bytes
// to one buffer; a cleared log keeps its buffers for the next batch. Most batches never look a
// key up: the keys of a tree are sorted the first time a pre-execution's reads are checked
// against that tree, and on later checks only the keys added since are sorted and merged in.
// Trees nobody checks are never sorted.
//
// Lookups sort on demand, so a WrittenKeys is used by one thread at a time, like the batch
// transaction that fills it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-storage/key_range.hpp"

namespace tarvik::inline storage {

class WrittenKeys {
 public:
  void add(std::string_view tree, std::string_view key);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The i-th pair added.
  std::pair<std::string_view, std::string_view> at(std::size_t i) const {
    return {trees_[entries_[i].tree].name, key_of(entries_[i].key)};
  }
  // Forgets every pair added after the first `n`.
  void truncate(std::size_t n);
  // Forgets every pair, keeping the room they took unless that is large.
  void clear();

  bool contains(std::string_view tree, std::string_view key) const;
  // The least key written to `tree` that lies at or after `start`, if any.
  std::optional<std::string_view> first_from(std::string_view tree, const Bound& start) const;

 private:
  // Where a key's bytes lie in `bytes_`.
  struct Span {
    std::size_t at;
    std::size_t size;
  };
  struct Entry {
    std::uint32_t tree;
    Span key;
  };
  struct Tree {
    std::string name;
    // This tree's keys among the first `merged` entries, sorted.
    std::vector<Span> sorted;
    std::size_t merged = 0;
  };

  std::string_view key_of(Span s) const { return {bytes_.data() + s.at, s.size}; }
  // The tree's sorted keys, brought up to date; null for a tree never written.
  const std::vector<Span>* sorted(std::string_view tree) const;

  std::vector<Entry> entries_;
  mutable std::vector<Tree> trees_;
  // The trees of the last add and of the one before it that went to another tree.
  std::uint32_t last_tree_ = 0;
  std::uint32_t tree_before_ = 0;
  std::string bytes_;
};

}  // namespace tarvik::storage
