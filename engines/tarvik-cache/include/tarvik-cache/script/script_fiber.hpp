#pragma once

// ScriptFiber: a stack of its own for a request that may run a script. The request starts on
// the calling thread, as any command does, so a short script costs no hand-off to another
// thread. Once a script in it has run longer than the fiber's budget, the script's next look
// at its limits parks the fiber where it stands, holding all it holds (its cache's lock among
// it), and start() returns; finish() then carries the rest on from that very point, on
// whichever thread calls it, while the thread that started it serves its other connections.
//
// What runs on the fiber must keep nothing thread-local across a script's look at its limits:
// read before a park and after it, it may be another thread's by then. The store lock has no
// owner thread, so the thread that finishes the request may release it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace tarvik::cache {

class ScriptFiber {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScriptFiber(Clock::duration budget);
  // A rest still parked is finished here first: it holds its cache's lock until it ends.
  ~ScriptFiber();
  ScriptFiber(const ScriptFiber&) = delete;
  ScriptFiber& operator=(const ScriptFiber&) = delete;

  // Runs work() on the fiber's stack, on this thread: true once it returned, false when it was
  // parked past the budget (finish() must follow). Not while parked, nor from inside a fiber.
  // work() must not throw. It is kept in the fiber, since a parked one goes on after start
  // returned: a few pointers, copied as they are.
  template <class F>
  bool start(F work) {
    static_assert(sizeof(F) <= sizeof(work_) && alignof(F) <= alignof(std::max_align_t) &&
                  std::is_trivially_copyable_v<F>);
    F* kept = ::new (static_cast<void*>(work_)) F(work);
    return start_raw([](void* w) { (*static_cast<F*>(w))(); }, kept);
  }
  // Runs the parked rest to its end on the calling thread; there it is never parked again.
  void finish();
  bool parked() const;

  struct Impl;

 private:
  bool start_raw(void (*fn)(void*), void* arg);
  std::unique_ptr<Impl> impl_;
  alignas(std::max_align_t) unsigned char work_[4 * sizeof(void*)];
};

// A running script's look at its limits: parks the fiber the calling code runs on, if any,
// once that fiber's budget has passed. Returns when the fiber is finished, on that thread.
void script_fiber_checkpoint();

}  // namespace tarvik::cache
