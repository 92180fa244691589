#pragma once

// INSERT ... ON CONFLICT: the clause checked against the table once per statement, before any
// source row is computed, and what becomes of a proposed row that meets a stored one.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-core/exec/dml.hpp"
#include "exec/dml/update_plan.hpp"
#include "tarvik-core/exec/table.hpp"

namespace tarvik::core::dml {

struct OnConflictPlan {
  enum class Action : std::uint8_t { None, Nothing, Update };
  Action action = Action::None;
  bool report_conflicts() const { return action != Action::None; }
  std::vector<std::string> columns;  // DO UPDATE: the conflict target's columns
  std::optional<std::size_t> unique;  // DO UPDATE: the target's unique constraint; none for the primary key
  const sql::OnConflict* clause = nullptr;
};

SqlResult<OnConflictPlan> plan_on_conflict(ExecContext& ctx, const TableDef& def,
                                           const std::optional<sql::OnConflict>& clause);

// What DO UPDATE's SET and WHERE are compiled over: the stored row's columns as `stored` names
// them, then the proposed row's under "excluded".
std::vector<ScopeColumn> conflict_scope(std::vector<ScopeColumn> stored, const TableDef& def);

// require_select_to_read for DO UPDATE: one whose SET or WHERE reads the stored row needs
// SELECT too, one that reads only the proposed row (excluded) no more than UPDATE; the result
// tells whether the stored rows it updates must pass the SELECT policies too.
SqlResult<bool> require_select_for_conflict_reads(ExecContext& ctx, const TableDef& def, const std::string& scope_name,
                                                  const OnConflictPlan& plan, bool returning);

// The INSERT's handling of the rows `insert_row` reports as conflicts. Rows the statement
// inserts or updates are remembered, so that one row is never changed twice.
class ConflictHandler {
 public:
  // `readable`: the statement gives its rows back or reads them, so a stored row it updates
  // must be one the caller may read.
  ConflictHandler(const OnConflictPlan& plan, const CompiledTable& table, std::string scope_name, bool readable)
      : plan_(plan), table_(table), scope_name_(std::move(scope_name)), readable_(readable) {}

  void inserted(const std::string& key) {
    if (plan_.action == OnConflictPlan::Action::Update) touched_.insert(key);
  }
  // The row to count as affected, none when the proposed row is dropped or the stored row
  // left as it is.
  SqlResult<std::optional<std::vector<Value>>> resolve(ExecContext& ctx, InsertConflict conflict);

 private:
  SqlResult<void> compile(ExecContext& ctx);
  // The stored row the proposed row meets on the conflict target, if any.
  SqlResult<std::optional<std::pair<std::string, std::vector<Value>>>> target_holder(
      ExecContext& ctx, const std::vector<Value>& proposed);

  const OnConflictPlan& plan_;
  const CompiledTable& table_;
  std::string scope_name_;
  bool readable_;
  std::set<std::string> touched_;
  bool compiled_ = false;
  std::vector<CompiledAssignment> assignments_;
  std::optional<Expr> condition_;
};

}  // namespace tarvik::core::dml
