#pragma once

// The access plans a bound statement keeps: for each table that one of its WHERE conditions
// reads, what the statement's tree and the table's definition decide about the read (which
// conjunct gives which fact, which partial definitions the conjuncts imply) and the path last
// chosen. Both serve only while the table's definition is the very one they were made from:
// its columns, keys, indexes, grants and policies are all part of it, so a changed table, a
// new or dropped index, a changed grant or policy, or a table dropped and made again under
// the same name plans afresh. Execution and EXPLAIN take the plan from here alike.
//
// Which path a run can take also depends on its parameter values: a null, or a value that
// does not cast to its column's type, fixes nothing. So each run evaluates the constants of
// its WHERE, and the path kept serves a run whose constants gave the same facts; another
// run chooses again and keeps its own choice.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access_choice.hpp"
#include "filter_shape.hpp"
#include "tarvik-core/exec/rows.hpp"

namespace tarvik::core {

// How many times the path of a table read was chosen from facts by a statement's kept plans:
// a statement run again and again with facts of one form chooses once.
std::uint64_t access_plannings();

// The path of one table read and the facts of the run it was chosen for.
struct TableAccess {
  std::optional<AccessPlan> plan;  // none: every row is read
  FilterFacts facts;
};

class StatementAccessPlans {
 public:
  explicit StatementAccessPlans(const sql::Statement& tree) : tree_(&tree) {}
  StatementAccessPlans(const StatementAccessPlans&) = delete;
  StatementAccessPlans& operator=(const StatementAccessPlans&) = delete;

  // Whether `where` is a condition of this statement's own tree: conditions made for one run
  // (a view's query, a join's conditions) are planned afresh by the caller and never kept.
  bool holds_condition(const sql::Expr* where);

  // The path of the table read as `reference` under `where`, one of the tree's conditions.
  TableAccess access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def, std::string_view reference,
                     const sql::Expr& where);

 private:
  // What the tree and one definition of the table decide; never changed once made.
  struct TableShape {
    std::shared_ptr<const TableDef> def;  // held, so that no other definition can take its address
    const sql::Expr* where = nullptr;
    std::string reference;
    FilterShape shape;
    ImpliedPredicates implied;
    bool choice_by_values = false;  // see choice_depends_on_values
  };
  struct Choice {
    std::vector<bool> recorded;  // which of the shape's steps gave a fact
    std::optional<AccessPlan> plan;
  };
  struct Slot {
    std::shared_ptr<const TableShape> table;
    std::shared_ptr<const Choice> choice;
  };
  static constexpr std::size_t kMaxSlots = 16;

  Slot find(const sql::Expr* where, std::string_view reference);
  void keep(Slot slot);

  const sql::Statement* tree_;
  std::once_flag nodes_once_;
  std::vector<const sql::Expr*> nodes_;  // every expression node of the tree, in address order
  std::shared_mutex mutex_;
  std::vector<Slot> slots_;
};

// The plans of the statement that `ctx` runs, for the time this scope lives; a nested
// statement's scope hides its caller's.
class StatementPlansScope {
 public:
  StatementPlansScope(ExecContext& ctx, StatementAccessPlans* plans);
  ~StatementPlansScope();
  StatementPlansScope(const StatementPlansScope&) = delete;
  StatementPlansScope& operator=(const StatementPlansScope&) = delete;

 private:
  ExecContext& ctx_;
  StatementAccessPlans* saved_;
};

// The path of the table read as `reference` under `where`: from the running statement's plans
// when `where` is one of its conditions, else chosen afresh for this run.
TableAccess table_access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def, std::string_view reference,
                         const sql::Expr& where);

// The plans kept with a parsed statement's tree; null for a statement without one.
StatementAccessPlans* statement_access_plans(const ParsedStatement& st);

}  // namespace tarvik::core
