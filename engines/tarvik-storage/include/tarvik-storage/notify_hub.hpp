#pragma once

// A database's commit listeners. After each commit that wrote change records (and after stream
// appends and replica applies) the hub calls every listener with the newest sequence.
//
// Listeners run in subscription order on the notifying thread while the hub's mutex is held, so
// notifications from different threads never interleave. A listener must only wake waiting
// readers and return at once; calling back into the same hub would deadlock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tarvik::inline storage {

class NotifyHub {
 public:
  using Listener = std::function<void(std::uint64_t seq)>;

  // Listeners are never removed.
  void subscribe(Listener listener);
  void notify(std::uint64_t seq);

 private:
  std::mutex mutex_;
  std::vector<Listener> listeners_;
};

}  // namespace tarvik::storage
