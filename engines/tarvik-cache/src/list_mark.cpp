#include "list_mark.hpp"

#include <limits>

#include "records.hpp"

namespace tarvik::cache {

ListMark::ListMark(List& list, std::string image, std::optional<std::uint64_t> expires_at, std::size_t room)
    : list_(&list), image_(std::move(image)), left_(list.size()) {
  if (room == 0) {
    for (const Bytes& e : list.items()) room += e.size();
    room += list.size() * (sizeof(std::uint32_t) + 16);
  }
  // The image will hold every element; its room is made once rather than as it grows.
  image_.reserve(image_.size() + 16 + room);
  list_image_head(image_, expires_at);
  list.mark_ = this;
}

ListMark::~ListMark() {
  if (list_) list_->mark_ = nullptr;
}

void ListMark::popping_front() {
  if (at_ > 0) {
    --at_;
  } else if (left_ > 0) {
    list_image_elements(image_, list_->items(), 0, 1);
    --left_;
  }
}

void ListMark::popping_back() {
  // Only the last element of all is one the walk still needs, and only while nothing was
  // pushed behind it.
  if (left_ > 0 && at_ + left_ == list_->size()) {
    popped_back_.push_back(list_->items().back());
    --left_;
  }
}

bool ListMark::take(std::size_t elements) {
  if (!list_) return true;
  const std::size_t n = std::min(elements, left_);
  list_image_elements(image_, list_->items(), at_, n);
  at_ += n;
  left_ -= n;
  if (left_ > 0) return false;
  for (auto it = popped_back_.rbegin(); it != popped_back_.rend(); ++it) list_image_element(image_, *it);
  popped_back_ = {};
  list_->mark_ = nullptr;
  list_ = nullptr;
  return true;
}

void ListMark::finish() { take(std::numeric_limits<std::size_t>::max()); }

}  // namespace tarvik::cache
