/*
 * Chooses how a table read runs under a WHERE condition, and reuses the last choice where it still
 * fits. table_access sends a condition of the running statement's own tree to the kept plans and
 * plans the rest on the spot. For a kept condition, access finds or builds the table's shape,
 * evaluates the run's facts, then refills the kept path or plans anew and stores the result. Slots
 * are copied in and out under a lock, so evaluation and planning run without holding it.
 */
#include "statement_access_plans.hpp"

#include <algorithm>

#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/walk.hpp"

namespace tarvik::core {

namespace {

std::atomic<std::uint64_t> plannings{0};

}  // namespace

std::uint64_t access_plannings() { return plannings.load(std::memory_order_relaxed); }

bool StatementAccessPlans::holds_condition(const sql::Expr* where) {
  // Addresses of the tree's own nodes: no condition made for one run can share one while the
  // tree lives, so a condition found here is the tree's.
  std::call_once(nodes_once_, [this] {
    sql::visit(*tree_, [this](const sql::Expr& e) {
      nodes_.push_back(&e);
      return sql::Walk::Continue;
    });
    // std::less gives a total order over unrelated pointers, which a plain < does not promise; the
    // search below must use the same order.
    std::sort(nodes_.begin(), nodes_.end(), std::less<>());
  });
  return std::binary_search(nodes_.begin(), nodes_.end(), where, std::less<>());
}

StatementAccessPlans::Slot StatementAccessPlans::find(const sql::Expr* where, std::string_view reference) {
  std::shared_lock lock(mutex_);
  // Returned as a copy: its shared pointers keep the shape and choice alive if another run
  // replaces the slot after the lock is released.
  for (const auto& s : slots_)
    if (s.table->where == where && s.table->reference == reference) return s;
  return {};
}

void StatementAccessPlans::keep(Slot slot) {
  std::unique_lock lock(mutex_);
  for (auto& s : slots_) {
    // Runs on snapshots of two definitions at once take turns here; each still plans right.
    if (s.table->where == slot.table->where && s.table->reference == slot.table->reference) {
      s = std::move(slot);
      return;
    }
  }
  // When the slots are full nothing is evicted: a further condition still gets a right plan, but
  // is planned again on each run.
  if (slots_.size() < kMaxSlots) slots_.push_back(std::move(slot));
}

TableAccess StatementAccessPlans::access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def,
                                         std::string_view reference, const sql::Expr& where) {
  Slot slot = find(&where, reference);
  // Definitions are compared by address, not by content, so a new definition object rebuilds the
  // shape and drops the old choice with it.
  if (!slot.table || slot.table->def != def) {
    auto table = std::make_shared<TableShape>();
    table->def = def;
    table->where = &where;
    table->reference = std::string(reference);
    table->shape = shape_filter(*def, reference, &where);
    table->implied = implied_predicates(*def, table->shape.texts);
    table->choice_by_values = choice_depends_on_values(*def);
    slot = Slot{std::move(table), nullptr};
  }
  TableAccess out;
  std::vector<bool> recorded;
  out.facts = evaluate_filter(ctx, *def, slot.table->shape, &recorded);
  if (slot.choice && !slot.table->choice_by_values && slot.choice->recorded == recorded) {
    // A kept choice without a plan means every row is read, so there is nothing to refill.
    if (!slot.choice->plan) return out;
    // Facts of the same form fix the same key parts: the kept path serves with this run's values.
    if (auto plan = refill_access(*def, out.facts, *slot.choice->plan)) {
      out.plan = std::move(plan);
      return out;
    }
  }
  plannings.fetch_add(1, std::memory_order_relaxed);
  out.plan = plan_access(*def, out.facts, slot.table->implied);
  auto choice = std::make_shared<Choice>();
  choice->recorded = std::move(recorded);
  choice->plan = out.plan;
  keep(Slot{slot.table, std::move(choice)});
  return out;
}

TableAccess table_access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def, std::string_view reference,
                         const sql::Expr& where) {
  if (StatementAccessPlans* plans = ctx.access_plans; plans && plans->holds_condition(&where))
    return plans->access(ctx, def, reference, where);
  TableAccess out;
  out.facts = analyse_filter(ctx, *def, reference, &where);
  out.plan = plan_access(*def, out.facts);
  return out;
}

StatementPlansScope::StatementPlansScope(ExecContext& ctx, StatementAccessPlans* plans)
    : ctx_(ctx), saved_(ctx.access_plans) {
  ctx.access_plans = plans;
}

// Puts back the caller's plans, so scopes on one context must end in the reverse order of their
// start.
StatementPlansScope::~StatementPlansScope() { ctx_.access_plans = saved_; }

}  // namespace tarvik::core
