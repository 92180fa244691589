#pragma once

// The plans a parsed statement keeps for its later runs, one for each definition of its table
// it was run against. A plan once kept is never changed nor freed before the statement is, so
// that runs on other threads read it without a lock or a reference count; a statement whose
// table keeps changing stops keeping plans after a few.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvik::core {

template <class Plan>
class KeptPlans {
 public:
  KeptPlans() = default;
  KeptPlans(const KeptPlans&) = delete;
  KeptPlans& operator=(const KeptPlans&) = delete;

  const Plan* current() const { return current_.load(std::memory_order_acquire); }
  // A statement of another form, or one whose plan could not be made: its runs take the
  // general path without looking here again.
  bool unsuitable() const { return unsuitable_.load(std::memory_order_relaxed); }
  void mark_unsuitable() { unsuitable_.store(true, std::memory_order_relaxed); }
  // False the first time: a statement run once (a text with literals of its own) is not
  // worth a plan.
  bool seen_before() {
    if (seen_.load(std::memory_order_relaxed)) return true;
    seen_.store(true, std::memory_order_relaxed);
    return false;
  }
  // Keeps `plan` as the current one and returns it; null when enough plans were kept.
  const Plan* keep(std::unique_ptr<const Plan> plan) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxPlans) return nullptr;
    kept_.push_back(std::move(plan));
    current_.store(kept_.back().get(), std::memory_order_release);
    return kept_.back().get();
  }

  // The plan that serves this run: the current one while `holds(plan)` (the table's
  // definition is still the one it was made from), else the one `make()` gives, kept for the
  // later runs; null when the general path must run. A statement run once gets no plan.
  template <class Holds, class Make>
  const Plan* serving(Holds&& holds, Make&& make) {
    if (const Plan* plan = current()) {
      if (holds(*plan)) return plan;
    } else if (!seen_before()) {
      return nullptr;
    }
    std::optional<Plan> made = make();
    if (!made) {
      // A statement of another form never becomes one; a table changed since its last plan
      // is left to the general path, which works the result out afresh.
      if (!current()) mark_unsuitable();
      return nullptr;
    }
    return keep(std::make_unique<const Plan>(std::move(*made)));
  }

 private:
  static constexpr std::size_t kMaxPlans = 8;
  std::atomic<const Plan*> current_{nullptr};
  std::atomic<bool> unsuitable_{false};
  std::atomic<bool> seen_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<const Plan>> kept_;
};

}  // namespace tarvik::core
