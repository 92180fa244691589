#include "runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>

namespace tarvik::server {
namespace {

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

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // A thread counts as idle until it has woken and taken a job, so two jobs posted back to
  // back may both see the same idle thread; a new thread is needed whenever more jobs wait
  // than there are idle threads to take them, or the second job waits behind the first.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back(runtime_stack_bytes, [this] { worker(); });
    return;
  }
  // Woken after the lock is released, the idle thread does not wake only to wait for it.
  lock.unlock();
  cv_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

Runtime::Runtime(std::size_t workers)
    : workers_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())),
      io_(static_cast<int>(workers_)) {}

Runtime::~Runtime() { io_.stop(); }

void Runtime::block_on(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "tarvik: internal error: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "tarvik: internal error\n");
      }
    }
    io_.stop();
  });
  std::vector<StackThread> threads;
  for (std::size_t i = 0; i < workers_; ++i) threads.emplace_back(runtime_stack_bytes, [this] { io_.run(); });
  for (auto& t : threads) t.join();
}

}  // namespace tarvik::server
