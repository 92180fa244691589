#pragma once

// KeyList: the keys one command changed, in the order it changed them, for its journal record
// and the snapshot's restatements. The list is emptied after every command but keeps its
// strings, so a key written in takes the room of the key that stood in its place before
// instead of allocating: most writes change one stored key, and a stored key with its prefix
// is seldom short enough to live inside its string.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::cache {

class KeyList {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const std::string& operator[](std::size_t i) const { return keys_[i]; }
  const std::string& back() const { return keys_[size_ - 1]; }
  const std::string* begin() const { return keys_.data(); }
  const std::string* end() const { return keys_.data() + size_; }
  operator std::span<const std::string>() const { return {begin(), end()}; }

  void push_back(std::string_view key);

  // Keeps a few slots' room; a command that changed thousands of keys, or a huge one, does
  // not leave them held for the commands after it.
  void clear() {
    for (std::size_t i = 0; i < size_ && i < kKept; ++i)
      if (keys_[i].capacity() > kLongKey) std::string().swap(keys_[i]);
    if (keys_.size() > kKept) keys_.resize(kKept);
    size_ = 0;
  }

  // In byte order, each key once. Moved strings hand their room back, so none is lost.
  void sort_unique() {
    auto first = keys_.begin();
    auto last = first + static_cast<std::ptrdiff_t>(size_);
    std::sort(first, last);
    size_ = static_cast<std::size_t>(std::unique(first, last) - first);
  }

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kLongKey = 1024;
  std::vector<std::string> keys_;
  std::size_t size_ = 0;
};

}  // namespace tarvik::cache
