#pragma once

// The async runtime of serve: one io_context per processor, each run by a thread of its own,
// beside a separate pool of blocking threads for engine work, so that no HTTP worker ever waits
// on a page store, a lock or a disk. Listeners accept on the first context and deal the
// accepted connections over all of them in turn, so that a connection's coroutines, timers and
// completions stay on one thread and never wake another one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvik::server {

namespace asio = boost::asio;

inline constexpr std::size_t runtime_stack_bytes = 8 * 1024 * 1024;
inline constexpr std::size_t max_blocking_threads = 384;

// Threads with a stack of their own size (std::thread cannot set one).
class StackThread {
 public:
  StackThread(std::size_t stack_bytes, std::move_only_function<void()> body);
  StackThread(StackThread&& other) noexcept : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  StackThread(const StackThread&) = delete;
  ~StackThread();
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

// Blocking threads are started on demand, up to the limit; a job that finds every thread busy
// at the limit waits in the queue for the next one to come free. A thread that runs out of
// jobs watches the queue for a few microseconds before it sleeps: the next statement of a
// busy connection usually comes within that time, and taking it then costs no wake-up. A
// sleeping thread sleeps on a futex word of its own, and a job that wakes it is handed to it
// directly: it runs the job without taking the queue's lock first, so that the posting
// thread and the woken one never queue on that lock after each other.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = max_blocking_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);
  // Starts `job` without the caller waiting for it. On a pool thread it runs on that thread
  // once the job in hand is done (or at run_deferred), which costs no wake-up of another
  // thread; elsewhere it is posted.
  void post_after_this(std::move_only_function<void()> job);
  // Runs the jobs this pool thread was handed by post_after_this so far.
  static void run_deferred();
  std::size_t threads() const;
  // Whether the calling thread is a thread of a blocking pool.
  static bool on_pool_thread() noexcept;

 private:
  void worker();

  // A thread asleep until post hands it a job, or the pool stops (no job then). It sleeps in
  // the kernel at once: the library's semaphore spins and yields first, which on a busy
  // machine hands the processor around for nothing, and the pool has spun already.
  struct Sleeper {
    std::atomic<std::uint32_t> woken{0};
    std::move_only_function<void()> job;
    void wait();
    void wake();
  };

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<StackThread> threads_;
  std::vector<Sleeper*> sleepers_;  // the most recent last, taken first while its cache is warm
  std::size_t spinning_ = 0;  // looking for a job without the lock, before they sleep
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the spinning threads to watch
  bool stopping_ = false;
};

// The io_contexts that accepted connections are dealt over, one after the other, each run by
// one thread; safe to use from any thread. Without contexts a connection stays on the context
// that accepted it.
class ConnectionContexts {
 public:
  ConnectionContexts() = default;
  explicit ConnectionContexts(std::vector<asio::io_context*> contexts);

  asio::io_context& next_or(asio::io_context& accepting) const;
  asio::any_io_executor next_or(const asio::any_io_executor& accepting) const;

  // The executor a new connection runs on, so that its handlers never run at once: the next
  // context as it is (each is run by one thread, so a strand would only add a detour to every
  // completion), or without contexts a strand of the accepting one.
  asio::any_io_executor connection_executor(const asio::any_io_executor& accepting) const;

  // A ring over the last `n` contexts of this one (all of them when it has no more).
  ConnectionContexts last(std::size_t n) const;

  // The ring's contexts in order; none without a ring.
  std::span<asio::io_context* const> contexts() const;

 private:
  asio::io_context& next() const;  // the ring's next context; only with a ring

  struct Ring {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> turn{0};
  };
  std::shared_ptr<Ring> ring_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0);  // 0: one per processor
  ~Runtime();

  // The first context: listeners, background tasks and block_on run here.
  asio::io_context& io() { return *contexts_.front(); }
  asio::io_context& io(std::size_t i) { return *contexts_.at(i); }
  const ConnectionContexts& connections() const { return connections_; }
  BlockingPool& blocking() { return blocking_; }
  std::size_t workers() const { return contexts_.size(); }

  // Runs the task on the first context and blocks the calling thread until it has completed;
  // the runtime then stops, ending whatever else was still running on it.
  void block_on(asio::awaitable<void> task);

 private:
  void stop();

  // Before the pool: the pool's threads finish (handing back to stopped contexts) before the
  // contexts go.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  ConnectionContexts connections_;
  BlockingPool blocking_;
};

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. `work` must not throw: failures are values. A coroutine that already runs on a
// blocking thread (a request served whole there) runs `work` in place: it may wait there, and
// a hop to another blocking thread and back would only cost two wake-ups.
//
// Pass a named closure (moved in), never a temporary one with owning captures: g++ 12 destroys
// such a temporary twice when it appears inside a co_await expression.
template <class F>
auto on_blocking_pool(BlockingPool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (BlockingPool::on_pool_thread()) co_return work();
  if constexpr (std::is_void_v<R>) {
    auto initiation = [&pool, work = std::move(work)](auto handler) mutable {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          pool.post([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
            work();
            auto ex = guard.get_executor();
            asio::post(ex, [handler = std::move(handler), guard = std::move(guard)]() mutable {
              std::move(handler)();
            });
          });
        };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  } else {
    auto initiation = [&pool, work = std::move(work)](auto handler) mutable {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          pool.post([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
            R result = work();
            auto ex = guard.get_executor();
            asio::post(ex, [handler = std::move(handler), guard = std::move(guard),
                            result = std::move(result)]() mutable { std::move(handler)(std::move(result)); });
          });
        };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiation),
                                                                                    asio::use_awaitable);
  }
}

}  // namespace tarvik::server
