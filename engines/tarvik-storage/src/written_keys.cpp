#include "tarvik-storage/written_keys.hpp"

#include <algorithm>

namespace tarvik::inline storage {

void WrittenKeys::add(std::string_view tree, std::string_view key) {
  // A batch writes to a handful of trees, mostly to the same one several times in a row, or
  // to two in turn (a row and its change record): the tree written before the last is tried
  // next, before the others.
  auto is = [&](std::uint32_t i) { return i < trees_.size() && trees_[i].name == tree; };
  if (is(last_tree_)) {
    // The same tree as the last add.
  } else if (is(tree_before_)) {
    std::swap(last_tree_, tree_before_);
  } else {
    auto it = std::find_if(trees_.begin(), trees_.end(), [&](const Tree& t) { return t.name == tree; });
    if (it == trees_.end()) {
      if (trees_.empty()) {
        // Room for what a one-row write puts, so that a small batch grows nothing.
        trees_.reserve(4);
        entries_.reserve(16);
        bytes_.reserve(256);
      }
      trees_.push_back(Tree{std::string(tree), {}, 0});
      it = trees_.end() - 1;
    }
    tree_before_ = last_tree_;
    last_tree_ = static_cast<std::uint32_t>(it - trees_.begin());
  }
  entries_.push_back(Entry{last_tree_, Span{bytes_.size(), key.size()}});
  bytes_.append(key);
}

void WrittenKeys::truncate(std::size_t n) {
  if (n >= entries_.size()) return;
  bytes_.resize(entries_[n].key.at);
  entries_.resize(n);
  // Rare (a transaction of the batch failed): a tree that had merged forgotten keys sorts again.
  for (auto& t : trees_)
    if (t.merged > n) {
      t.sorted.clear();
      t.merged = 0;
    }
}

void WrittenKeys::clear() {
  // Room a bulk write took is given back rather than held for batches of a few rows.
  if (entries_.capacity() > (1u << 14) || bytes_.capacity() > (1u << 20)) {
    *this = WrittenKeys();
    return;
  }
  entries_.clear();
  bytes_.clear();
  // The trees stay, with their names and room, for the next batch, which mostly writes the
  // same few.
  if (trees_.size() > 16) {
    trees_.clear();
    last_tree_ = tree_before_ = 0;
  }
  for (auto& t : trees_) {
    t.sorted.clear();
    t.merged = 0;
  }
}

const std::vector<WrittenKeys::Span>* WrittenKeys::sorted(std::string_view tree) const {
  auto it = std::find_if(trees_.begin(), trees_.end(), [&](const Tree& t) { return t.name == tree; });
  if (it == trees_.end()) return nullptr;
  Tree& t = *it;
  if (t.merged < entries_.size()) {
    const auto id = static_cast<std::uint32_t>(it - trees_.begin());
    const std::size_t old = t.sorted.size();
    for (std::size_t i = t.merged; i < entries_.size(); ++i)
      if (entries_[i].tree == id) t.sorted.push_back(entries_[i].key);
    t.merged = entries_.size();
    auto less = [this](Span a, Span b) { return key_of(a) < key_of(b); };
    const std::size_t added = t.sorted.size() - old;
    if (added <= 8) {
      // A check after each transaction of a large batch finds a few new keys: each goes to its
      // place, which compares far fewer keys than merging them with all the others would.
      for (std::size_t i = old; i < t.sorted.size(); ++i) {
        const Span s = t.sorted[i];
        auto end = t.sorted.begin() + static_cast<std::ptrdiff_t>(i);
        auto at = std::upper_bound(t.sorted.begin(), end, s, less);
        std::move_backward(at, end, end + 1);
        *at = s;
      }
    } else {
      const auto mid = t.sorted.begin() + static_cast<std::ptrdiff_t>(old);
      std::sort(mid, t.sorted.end(), less);
      std::inplace_merge(t.sorted.begin(), mid, t.sorted.end(), less);
    }
  }
  return &t.sorted;
}

bool WrittenKeys::contains(std::string_view tree, std::string_view key) const {
  const auto* keys = sorted(tree);
  if (!keys) return false;
  auto it = std::lower_bound(keys->begin(), keys->end(), key,
                             [this](Span s, std::string_view k) { return key_of(s) < k; });
  return it != keys->end() && key_of(*it) == key;
}

std::optional<std::string_view> WrittenKeys::first_from(std::string_view tree, const Bound& start) const {
  const auto* keys = sorted(tree);
  if (!keys) return std::nullopt;
  const std::string_view from = start.key;
  auto it = keys->begin();
  switch (start.kind) {
    case Bound::Kind::Unbounded: break;
    case Bound::Kind::Included:
      it = std::lower_bound(keys->begin(), keys->end(), from,
                            [this](Span s, std::string_view k) { return key_of(s) < k; });
      break;
    case Bound::Kind::Excluded:
      it = std::upper_bound(keys->begin(), keys->end(), from,
                            [this](std::string_view k, Span s) { return k < key_of(s); });
      break;
  }
  if (it == keys->end()) return std::nullopt;
  return key_of(*it);
}

}  // namespace tarvik::storage
