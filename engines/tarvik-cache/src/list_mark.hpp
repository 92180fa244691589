#pragma once

// ListMark: a large list as it was when a snapshot began, imaged a part at a time while
// commands go on changing the list between the parts, as ZSetMark does for sorted sets.
//
// The mark walks the elements the list had at the start, front to back. While it walks, the
// list is, front to back: elements pushed at the front since the start, elements the walk has
// imaged, elements it has still to image, and elements pushed at the back; the mark keeps where
// the third part begins and how long it is. A push at the front moves the part along; a push
// at the back leaves it where it is. A pop that would take an element the walk still needs
// hands it to the mark first: from the front, it is the walk's next element and is imaged at
// once; from the back, it is the last one and is kept aside, to follow the others in the image.
// Every other change, and a list that goes, lets the walk finish first. The image is that of
// entry_to_image for the list at the snapshot's start.
//
// Everything here runs under the store lock: the list calls the mark from its own changes, and
// the snapshot takes its parts in its turns.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-cache/value.hpp"

namespace tarvik::cache {

class ListMark {
 public:
  // `image` holds what goes before the image (the snapshot puts the key there); the image's
  // head follows it at once, with the expiry the entry has now. `room` is what the image will
  // take at most (an entry's counted size is enough: an element counts 32 bytes beside its own,
  // and takes 4 in the image), so that a list of millions is not walked once more while the
  // lock is held only to size it; 0 measures the list.
  ListMark(List& list, std::string image, std::optional<std::uint64_t> expires_at, std::size_t room = 0);
  ListMark(const ListMark&) = delete;
  ListMark& operator=(const ListMark&) = delete;
  ~ListMark();

  // Walks on over at most `elements` elements; true once the image is whole.
  bool take(std::size_t elements);
  bool done() const { return list_ == nullptr; }
  // The whole image, after done().
  std::string& image() { return image_; }

 private:
  friend class List;
  void pushed_front() { ++at_; }
  void popping_front();
  void popping_back();
  void finish();

  List* list_;
  std::string image_;
  // The elements still to image are list_->items()[at_, at_ + left_).
  std::size_t at_ = 0;
  std::size_t left_ = 0;
  // Elements the walk still needed that were popped from the back, the last one first.
  std::vector<Bytes> popped_back_;
};

}  // namespace tarvik::cache
