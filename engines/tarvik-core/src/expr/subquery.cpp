// Subqueries in expressions: binding the outer columns they use to placeholders past the
// statement's parameters, and folding uncorrelated ones.
//
// The outer columns are found by name (free_column_refs): a reference that no level of the
// subquery answers and that this scope has becomes `$n`, numbered past the parameters the
// subquery will run with, the same column always the same placeholder. A reference inside a
// nested subquery is bound here too: the nested query runs within this one, whose parameters
// end with these outer values. Nothing runs before the binding is done, so no value of an
// outer column is ever guessed.

#include <algorithm>
#include <string>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

// The outer references one subquery may bind, one fewer than this.
constexpr std::size_t kMaxOuterReferences = 32;

// The column of `scope` that a reference left free by the subquery names, read as the
// compiler reads c, t.c and public.t.c; none when the scope has no such column.
std::expected<std::optional<std::uint32_t>, SqlError> outer_column(const CompileScope& scope, const sql::ColumnRef& c) {
  const auto& p = c.parts;
  if (p.size() == 1) return lookup_column(scope.columns, std::nullopt, ident_to_name(p[0]));
  if (p.size() == 2) return lookup_column(scope.columns, ident_to_name(p[0]), ident_to_name(p[1]));
  if (p.size() == 3 && !p[0].quoted && p[0].value == "public")
    return lookup_column(scope.columns, ident_to_name(p[1]), ident_to_name(p[2]));
  return std::optional<std::uint32_t>{};
}

}  // namespace

std::expected<Value, SqlError> subquery_rows_value(SubqueryKind kind, bool negated, const QueryRows& rows) {
  if (kind == SubqueryKind::Exists) return vbool(rows.rows.empty() == negated);
  if (rows.column_count != 1) return std::unexpected(SqlError::make(sqlstate::syntax_error, "subquery must return only one column"));
  if (rows.rows.empty()) return vnull();
  if (rows.rows.size() > 1) {
    return std::unexpected(
        SqlError::make(sqlstate::cardinality_violation, "more than one row returned by a subquery used as an expression"));
  }
  return rows.rows[0].empty() ? vnull() : rows.rows[0][0];
}

std::expected<Expr, SqlError> compile_subquery(const CompileScope& scope, GroupingScope& grouping,
                                               const sql::Query& query, SubqueryKind kind,
                                               std::optional<Expr> needle, bool negated) {
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "subqueries are not supported here"));
  auto copy = std::make_unique<sql::Query>(query);
  // One list entry, and one placeholder, per form written (a and t.a are two), as the
  // evaluator passes one value per entry.
  std::vector<std::uint32_t> outer;
  std::vector<std::vector<std::string>> forms;
  for (sql::Expr* ref : TARVIK_TRY(free_column_refs(*cb, *copy))) {
    const auto& column = *ref->as<sql::ColumnRef>();
    auto pos = TARVIK_TRY(outer_column(scope, column));
    if (!pos) continue;
    std::vector<std::string> form;
    for (const auto& part : column.parts) form.push_back(ident_to_name(part));
    // Over a grouped query the subquery runs once per group, so an outer column it reads must
    // be one the group fixes; any other would be read from one row of the group chosen by
    // chance. Inside an aggregate's arguments the grouping is not in force and every row is
    // read.
    if (grouping.active() &&
        std::find(grouping.group_columns.begin(), grouping.group_columns.end(), *pos) == grouping.group_columns.end()) {
      std::string written;
      for (const auto& part : form) written += (written.empty() ? "" : ".") + part;
      return std::unexpected(SqlError::make(sqlstate::grouping_error,
                                            "subquery uses ungrouped column \"" + written + "\" from outer query"));
    }
    std::size_t slot = 0;
    while (slot < forms.size() && forms[slot] != form) ++slot;
    if (slot == forms.size()) {
      if (slot + 1 >= kMaxOuterReferences)
        return std::unexpected(SqlError::make(sqlstate::program_limit_exceeded, "the subquery refers to too many outer columns"));
      forms.push_back(std::move(form));
      outer.push_back(*pos);
    }
    *ref = sql::Expr(sql::Param{static_cast<int>(scope.params.size() + slot + 1)}, ref->location);
  }
  // A correlated subquery runs for each row; an uncorrelated one runs once, now. One whose run
  // fails on its data (not on its names or its form) is left to run where it is reached, so
  // that it fails only if it is: under a CASE branch not taken, or for no row at all.
  std::expected<QueryRows, SqlError> result;
  if (outer.empty()) {
    result = cb->run_subquery(*copy, {});
    if (!result && (result.error().code.starts_with("42") || result.error().code.starts_with("0A")))
      return std::unexpected(std::move(result.error()));
  }
  if (!outer.empty() || !result) {
    auto sub = std::make_shared<SubqueryExpr>();
    sub->query = std::move(copy);
    sub->kind = kind;
    sub->outer_columns = std::move(outer);
    Expr e;
    e.kind = ExprKind::Subquery;
    e.negated = negated;
    e.subquery = std::move(sub);
    if (needle) e.children.push_back(std::move(*needle));
    return e;
  }
  const QueryRows& rows = *result;
  if (kind == SubqueryKind::In) {
    if (rows.column_count != 1) {
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "subquery must return only one column"));
    }
    Expr e;
    e.kind = ExprKind::InList;
    e.negated = negated;
    e.children.push_back(std::move(*needle));
    for (const auto& row : rows.rows) e.children.push_back(Expr::constant(row.empty() ? vnull() : row[0]));
    index_in_list(e);
    return e;
  }
  return Expr::constant(TARVIK_TRY(subquery_rows_value(kind, negated, rows)));
}

}  // namespace tarvik::core
