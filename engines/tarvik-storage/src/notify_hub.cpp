/*
 * Keeps a list of listeners and calls each one, under the lock, with a given sequence number.
 */
#include "tarvik-storage/notify_hub.hpp"

namespace tarvik::inline storage {

void NotifyHub::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void NotifyHub::notify(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  for (auto& l : listeners_) l(seq);
}

}  // namespace tarvik::storage
