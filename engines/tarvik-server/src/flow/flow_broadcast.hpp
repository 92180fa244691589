#pragma once

// A bounded broadcast of shared events: every subscriber sees every event sent after it
// subscribed, in sending order, unless it falls more than the capacity behind; then it loses
// the oldest of what it had not taken, learns how many, and goes on with the oldest still held.
// Senders never wait for subscribers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "flow/change_event.hpp"

namespace tarvik::server {

using SharedEvent = std::shared_ptr<const ChangeEvent>;

class FlowBroadcast : public std::enable_shared_from_this<FlowBroadcast> {
 public:
  static constexpr std::size_t default_capacity = 4096;

  static std::shared_ptr<FlowBroadcast> make(std::size_t capacity = default_capacity);

  struct Lagged {
    std::uint64_t missed = 0;
  };
  struct Empty {};
  using Item = std::variant<SharedEvent, Lagged, Empty>;

  // One receiver. Its waker (optional) is called, on the sending thread and without any lock of
  // the broadcast held, after each send; it must only schedule a wake-up.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    Item try_receive();
    void set_waker(std::function<void()> waker);

   private:
    friend class FlowBroadcast;
    Subscription(std::shared_ptr<FlowBroadcast> owner, std::uint64_t next) : owner_(std::move(owner)), next_(next) {}
    std::shared_ptr<FlowBroadcast> owner_;
    std::uint64_t next_;  // sequence of the next event to take
  };

  std::unique_ptr<Subscription> subscribe();
  // Returns how many subscribers were there to receive it.
  std::size_t send(SharedEvent event);

 private:
  explicit FlowBroadcast(std::size_t capacity) : slots_(capacity) {}
  void forget(Subscription* s);

  std::mutex mu_;
  std::vector<SharedEvent> slots_;  // event of sequence n in slot n % capacity
  std::uint64_t sent_ = 0;          // sequence the next send gets
  std::vector<std::pair<Subscription*, std::shared_ptr<std::function<void()>>>> receivers_;
};

}  // namespace tarvik::server
