#pragma once

// The cache connections whose request runs off their thread (a script that outlasted its fiber's
// budget, or a request waiting behind such a script) and whose answer is not written yet. A stop
// waits for them: the script's writes are kept either way, and its client is owed the answer
// rather than a closed connection.

#include <atomic>
#include <cstddef>
#include <memory>

namespace tarvik::server {

class AnswersInFlight {
 public:
  // Counts one answer for as long as it lives.
  class Mark {
   public:
    explicit Mark(std::shared_ptr<AnswersInFlight> of) : of_(std::move(of)) {
      if (of_) of_->count_.fetch_add(1, std::memory_order_relaxed);
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() {
      if (of_) of_->count_.fetch_sub(1, std::memory_order_release);
    }

   private:
    std::shared_ptr<AnswersInFlight> of_;
  };

  std::size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> count_{0};
};

}  // namespace tarvik::server
