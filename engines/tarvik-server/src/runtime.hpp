#pragma once

// The async runtime of serve: one io_context served by one thread per processor, beside a
// separate pool of blocking threads for engine work, so that no HTTP worker ever waits on a
// page store, a lock or a disk.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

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
// at the limit waits in the queue for the next one to come free.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = max_blocking_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::move_only_function<void()> job);
  std::size_t threads() const;

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<StackThread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0);  // 0: one per processor
  ~Runtime();

  asio::io_context& io() { return io_; }
  BlockingPool& blocking() { return blocking_; }
  std::size_t workers() const { return workers_; }

  // Runs the task on the workers and blocks the calling thread until it has completed; the
  // runtime then stops, ending whatever else was still running on it.
  void block_on(asio::awaitable<void> task);

 private:
  std::size_t workers_;
  asio::io_context io_;
  BlockingPool blocking_;
};

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. `work` must not throw: failures are values.
//
// Pass a named closure (moved in), never a temporary one with owning captures: g++ 12 destroys
// such a temporary twice when it appears inside a co_await expression.
template <class F>
auto on_blocking_pool(BlockingPool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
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
