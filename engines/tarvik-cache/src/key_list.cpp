/*
 * Appends keys, growing keys_ only when size_ has used up its strings.
 */
#include "tarvik-cache/key_list.hpp"

#include "argument_copy.hpp"

namespace tarvik::cache {

void KeyList::push_back(std::string_view key) {
  if (size_ == keys_.size()) keys_.emplace_back();
  store_argument(keys_[size_++], {}, key);
}

}  // namespace tarvik::cache
