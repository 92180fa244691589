#pragma once

// ZSetMark: a large sorted set as it was when a snapshot began, imaged a part at a time while
// commands go on changing the set between the parts. Imaging a set of a hundred thousand
// members in the one holding of the lock that begins a snapshot would stop every command for
// the whole of it; with a mark the snapshot only attaches it there.
//
// The mark walks the set in its order and remembers where it stopped by the last (score,
// member) it passed. Before a member changes for the first time, the set tells the mark, which
// notes what the image still needs of it: its score, when the walk has not reached it yet, or
// nothing, when the walk has passed it or it was not in the set. A member that never changed
// keeps its place among the others, so the walk meets every such member exactly once; it skips
// the noted ones. Once the walk ends, the noted members that still need their score are added
// with the one they had at the start. The image is that of
// entry_to_image for the set at the snapshot's start, its members in another order (the image
// keeps them in no order).
//
// Everything here runs under the store lock: the set calls the mark from its own changes, and
// the snapshot takes its parts in its turns.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tarvik-cache/value.hpp"

namespace tarvik::cache {

class ZSetMark {
 public:
  // `image` holds what goes before the image (the snapshot puts the key there); the image's
  // head follows it at once, with the expiry the entry has now.
  ZSetMark(ZSet& set, std::string image, std::optional<std::uint64_t> expires_at);
  ZSetMark(const ZSetMark&) = delete;
  ZSetMark& operator=(const ZSetMark&) = delete;
  ~ZSetMark();

  // Walks on over at most `members` members; true once the image is whole.
  bool take(std::size_t members);
  bool done() const { return set_ == nullptr; }
  // The whole image, after done().
  std::string& image() { return image_; }

 private:
  friend class ZSet;
  void before_change(const Bytes& member, std::optional<double> score);
  void finish();

  ZSet* set_;
  std::string image_;
  // Members changed since the start: the score the image still needs of each, or none.
  std::unordered_map<Bytes, std::optional<double>> before_;
  std::optional<std::pair<double, Bytes>> passed_;
};

}  // namespace tarvik::cache
