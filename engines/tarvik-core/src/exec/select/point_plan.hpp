#pragma once

// What a SELECT of plain columns by its whole primary key needs from its tree and its table's
// definition, worked out once and kept with the parsed statement for its later runs: the
// outputs' names, types and positions, the key's constants and the table's key prefix. A run
// still looks the table up, checks the caller's privilege, evaluates the constants and reads
// the row; the plan serves only while the table's definition is the very one it was made
// from, so any change to the table makes a run work it out again.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exec/rows/exact_key_lookup.hpp"
#include "tarvik-core/catalog/table_def.hpp"
#include "tarvik-core/storage/statements.hpp"

namespace tarvik::core::select {

struct PointPlan {
  std::shared_ptr<const TableDef> def;  // held, so that no other definition can take its address
  std::string table;                    // the resolved name the table is looked up by
  std::vector<StatementColumn> columns;
  std::vector<std::size_t> positions;  // of the outputs, in the stored row
  std::vector<KeyConstant> key;
  std::string prefix;  // the table's rows
  // The roles the table's grants let read it, and whether every role may.
  std::vector<std::string> readers;
  bool public_reads = false;

  bool may_read(const Principal& p) const {
    if (p.admin || public_reads) return true;
    for (const auto& r : readers)
      if (r == p.role) return true;
    return false;
  }
};

// The plans of one parsed statement. A plan once kept is never changed nor freed before the
// statement is, so that runs on other threads read it without a lock or a reference count; a
// statement whose table keeps changing stops keeping plans after a few.
class PointPlans {
 public:
  PointPlans() = default;
  PointPlans(const PointPlans&) = delete;
  PointPlans& operator=(const PointPlans&) = delete;

  const PointPlan* current() const { return current_.load(std::memory_order_acquire); }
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
  const PointPlan* keep(std::unique_ptr<const PointPlan> plan) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxPlans) return nullptr;
    kept_.push_back(std::move(plan));
    current_.store(kept_.back().get(), std::memory_order_release);
    return kept_.back().get();
  }

 private:
  static constexpr std::size_t kMaxPlans = 8;
  std::atomic<const PointPlan*> current_{nullptr};
  std::atomic<bool> unsuitable_{false};
  std::atomic<bool> seen_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<const PointPlan>> kept_;
};

// The plans kept with a parsed statement's tree; null for a statement without one.
PointPlans* statement_point_plans(const ParsedStatement& st);

// The answer of a statement run again, from its kept plan; none when the statement is not a
// SELECT of that form or the plan cannot serve this run, and then nothing was changed.
SqlResult<std::optional<StatementResult>> run_kept_point_select(ExecContext& ctx, const ParsedStatement& st);

}  // namespace tarvik::core::select
