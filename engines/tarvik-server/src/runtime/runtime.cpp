#include "runtime/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace tarvik::server {
namespace {

// Long enough to cover a client's round trip between two statements on loopback, short enough
// that an idle server is idle again at once.
constexpr auto spin_before_sleep = std::chrono::microseconds(50);
constexpr std::size_t max_spinning_threads = 4;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

thread_local bool pool_thread = false;
thread_local std::vector<std::move_only_function<void()>> deferred;

void* run_body(void* raw) {
  std::unique_ptr<std::move_only_function<void()>> body(static_cast<std::move_only_function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

StackThread::StackThread(std::size_t stack_bytes, std::move_only_function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  auto* owned = new std::move_only_function<void()>(std::move(body));
  int rc = pthread_create(&id_, &attr, run_body, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // A runtime that cannot start its threads cannot serve; there is nothing to fall back to.
    std::fprintf(stderr, "tarvik: cannot start a thread\n");
    std::abort();
  }
  joinable_ = true;
}

StackThread::~StackThread() { join(); }

void StackThread::join() {
  if (joinable_) {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }
}

void BlockingPool::Sleeper::wait() {
  while (woken.load(std::memory_order_acquire) == 0)
    ::syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0u);
}

// The sleeper may see the flag, run and be gone before the wake-up call is made; a wake-up at
// an address nobody waits on any more does nothing, and a waiter woken for nothing looks at
// its flag and sleeps again.
void BlockingPool::Sleeper::wake() {
  woken.store(1, std::memory_order_release);
  ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0u);
}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Sleeper* s : sleepers_) s->wake();
    sleepers_.clear();
  }
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  // Every spinning thread takes a job once its spin ends, so these need no wake-up.
  if (jobs_.size() >= spinning_ && !sleepers_.empty()) {
    Sleeper* s = sleepers_.back();
    sleepers_.pop_back();
    s->job = std::move(job);
    // Woken after the lock is released, the thread does not wake only to wait for it.
    lock.unlock();
    s->wake();
    return;
  }
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  // No thread sleeps, and more jobs wait than spinning threads will take: without a thread of
  // its own the job would wait behind the others.
  if (jobs_.size() > spinning_ && threads_.size() < max_threads_)
    threads_.emplace_back(runtime_stack_bytes, [this] { worker(); });
}

void BlockingPool::post_after_this(std::move_only_function<void()> job) {
  if (!pool_thread) {
    post(std::move(job));
    return;
  }
  deferred.push_back(std::move(job));
}

void BlockingPool::run_deferred() {
  // A deferred job may defer others; they run in this same pass.
  while (!deferred.empty()) {
    auto jobs = std::move(deferred);
    deferred.clear();
    for (auto& job : jobs) job();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool BlockingPool::on_pool_thread() noexcept { return pool_thread; }

void BlockingPool::worker() {
  pool_thread = true;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      job();
      job = nullptr;
      run_deferred();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    // A few threads look for the next job for a moment before they sleep; the rest sleep at
    // once, so that the time burnt spinning stays bounded however many threads there are.
    if (spinning_ < max_spinning_threads) {
      ++spinning_;
      lock.unlock();
      // The lock is only tried: a spinning thread that found it held looks again instead of
      // sleeping on it, and never makes the thread that holds it wake it on its way out.
      // The clock is read every few turns only: reading it costs more than a turn itself.
      const auto until = std::chrono::steady_clock::now() + spin_before_sleep;
      bool locked = false;
      for (unsigned turn = 1; !locked && (turn % 16 != 0 || std::chrono::steady_clock::now() < until); ++turn) {
        if (queued_.load(std::memory_order_acquire) != 0 && lock.try_lock()) {
          if (!jobs_.empty()) locked = true;
          else lock.unlock();
        }
        if (!locked) cpu_relax();
      }
      if (!locked) lock.lock();
      --spinning_;
      if (!jobs_.empty() || stopping_) continue;
    }
    Sleeper me;
    sleepers_.push_back(&me);
    lock.unlock();
    me.wait();
    if (me.job) me.job();
    me.job = nullptr;  // what the job holds goes before the lock is taken again
    run_deferred();
    lock.lock();
  }
}

ConnectionContexts::ConnectionContexts(std::vector<asio::io_context*> contexts) {
  if (contexts.empty()) return;
  ring_ = std::make_shared<Ring>();
  ring_->contexts = std::move(contexts);
}

asio::io_context& ConnectionContexts::next() const {
  const std::size_t turn = ring_->turn.fetch_add(1, std::memory_order_relaxed);
  return *ring_->contexts[turn % ring_->contexts.size()];
}

asio::io_context& ConnectionContexts::next_or(asio::io_context& accepting) const {
  return ring_ ? next() : accepting;
}

asio::any_io_executor ConnectionContexts::next_or(const asio::any_io_executor& accepting) const {
  return ring_ ? next().get_executor() : accepting;
}

asio::any_io_executor ConnectionContexts::connection_executor(const asio::any_io_executor& accepting) const {
  if (!ring_) return asio::make_strand(accepting);
  return next_or(accepting);
}

ConnectionContexts ConnectionContexts::last(std::size_t n) const {
  if (!ring_ || n == 0 || n >= ring_->contexts.size()) return *this;
  return ConnectionContexts(std::vector<asio::io_context*>(ring_->contexts.end() - static_cast<std::ptrdiff_t>(n),
                                                            ring_->contexts.end()));
}

std::span<asio::io_context* const> ConnectionContexts::contexts() const {
  if (!ring_) return {};
  return ring_->contexts;
}

Runtime::Runtime(std::size_t workers) {
  const std::size_t n = workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
  std::vector<asio::io_context*> all;
  for (std::size_t i = 0; i < n; ++i) {
    // Each context is run by one thread; the hint lets it skip waking other threads, while
    // posts from the blocking pool's threads stay safe (the queue keeps its lock).
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    all.push_back(contexts_.back().get());
  }
  connections_ = ConnectionContexts(std::move(all));
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  for (auto& io : contexts_) io->stop();
}

void Runtime::block_on(asio::awaitable<void> task) {
  // The other contexts have nothing to do until a connection arrives; held, they wait for it.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> held;
  for (auto& io : contexts_) held.push_back(asio::make_work_guard(*io));
  asio::co_spawn(io(), std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "tarvik: internal error: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "tarvik: internal error\n");
      }
    }
    stop();
  });
  std::vector<StackThread> threads;
  for (auto& io : contexts_) threads.emplace_back(runtime_stack_bytes, [ctx = io.get()] { ctx->run(); });
  for (auto& t : threads) t.join();
}

}  // namespace tarvik::server
