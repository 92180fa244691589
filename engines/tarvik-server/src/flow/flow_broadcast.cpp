/*
 * Keeps the latest events in a ring and lets each subscription read them at its own pace. Sequence
 * numbers tie it together: send advances one shared counter, and a subscription compares its own
 * position with it to find the next event, a gap or nothing. One mutex guards ring, counter,
 * positions and receiver list.
 */
#include "flow/flow_broadcast.hpp"

#include <algorithm>

namespace tarvik::server {

// A capacity of 0 becomes 1, since the slot index is a remainder by the ring's size.
std::shared_ptr<FlowBroadcast> FlowBroadcast::make(std::size_t capacity) {
  return std::shared_ptr<FlowBroadcast>(new FlowBroadcast(std::max<std::size_t>(capacity, 1)));
}

std::unique_ptr<FlowBroadcast::Subscription> FlowBroadcast::subscribe() {
  std::lock_guard lock(mu_);
  std::unique_ptr<Subscription> s(new Subscription(shared_from_this(), sent_));
  receivers_.emplace_back(s.get(), nullptr);
  return s;
}

std::size_t FlowBroadcast::send(SharedEvent event) {
  // Shared copies let the wakers run after the lock is released, so one may call back into the
  // broadcast. A copied waker can still run after it was replaced or its subscription ended.
  std::vector<std::shared_ptr<std::function<void()>>> wakers;
  std::size_t receivers = 0;
  {
    std::lock_guard lock(mu_);
    slots_[sent_ % slots_.size()] = std::move(event);
    ++sent_;
    receivers = receivers_.size();
    for (auto& [s, w] : receivers_)
      if (w) wakers.push_back(w);
  }
  for (auto& w : wakers) (*w)();
  return receivers;
}

void FlowBroadcast::forget(Subscription* s) {
  std::lock_guard lock(mu_);
  std::erase_if(receivers_, [s](const auto& r) { return r.first == s; });
}

FlowBroadcast::Subscription::~Subscription() { owner_->forget(this); }

void FlowBroadcast::Subscription::set_waker(std::function<void()> waker) {
  auto shared = waker ? std::make_shared<std::function<void()>>(std::move(waker)) : nullptr;
  std::lock_guard lock(owner_->mu_);
  for (auto& [s, w] : owner_->receivers_)
    if (s == this) w = shared;
}

FlowBroadcast::Item FlowBroadcast::Subscription::try_receive() {
  FlowBroadcast& b = *owner_;
  std::lock_guard lock(b.mu_);
  const std::uint64_t capacity = b.slots_.size();
  // With 4 slots and 10 sent, the oldest held is 6; a subscriber at 3 is told it missed 3 and goes
  // on from 6.
  const std::uint64_t oldest = b.sent_ > capacity ? b.sent_ - capacity : 0;
  if (next_ < oldest) {
    Lagged lag{oldest - next_};
    next_ = oldest;
    return lag;
  }
  if (next_ == b.sent_) return Empty{};
  return b.slots_[next_++ % capacity];
}

}  // namespace tarvik::server
