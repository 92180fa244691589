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
#include "tarvik-sql/conjuncts.hpp"
#include "tarvik-sql/walk.hpp"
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

bool mentions_param(const sql::Expr& e, int number) {
  bool found = false;
  sql::visit(e, [&](const sql::Expr& x) {
    if (const auto* p = x.as<sql::Param>(); p && p->number == number) {
      found = true;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return found;
}

// The inner values a lookup holds at most; past them the subquery runs per row as written.
constexpr std::size_t kMaxLookupValues = 2'000'000;

// EXISTS over one stored table whose only tie to the outer row is `inner = outer` on a column
// that no key or index of the table leads: run for each outer row, it would read the whole
// table each time. Its inner column's values under its other conditions are read once
// instead, and each outer value looked up among them: EXISTS holds where the value is there,
// and a null, or a value not there, gives false, as the subquery would. `query` has its outer
// reference bound to placeholder `number` (of outer row position `outer`). None when the
// subquery has another form, or its one run fails: it then runs per row as written, and
// fails where it is reached.
std::optional<Expr> exists_as_lookup(ExecCallbacks& cb, const sql::Query& query, int number, std::uint32_t outer,
                                     bool negated) {
  const auto* select = std::get_if<sql::Select>(&query.body);
  if (!select || query.with || !query.order_by.empty() || query.offset || query.with_ties || !query.locking.empty())
    return std::nullopt;
  if (query.limit) {
    // LIMIT n of a positive n keeps a row where there is one.
    const auto* lit = query.limit->as<sql::Literal>();
    if (!lit || lit->kind != sql::Literal::Kind::Number || lit->value.empty() ||
        lit->value.find_first_not_of("0123456789") != std::string::npos || lit->value.find_first_not_of('0') == std::string::npos)
      return std::nullopt;
  }
  if (select->from.size() != 1 || !select->where || !select->group_by.empty() || select->having ||
      !select->windows.empty() || select->distinct == sql::Select::Distinct::On)
    return std::nullopt;
  const auto* table = std::get_if<sql::TableName>(&select->from.front().node);
  if (!table || (table->alias && !table->alias->columns.empty())) return std::nullopt;
  // The select list is never looked at by EXISTS; only one that cannot fail or aggregate is
  // left out.
  for (const auto& item : select->items)
    if (!item.expr.is<sql::Literal>() && !item.expr.is<sql::ColumnRef>()) return std::nullopt;
  const std::vector<const sql::Expr*> conjuncts = sql::conjuncts(*select->where);
  const sql::Expr* inner = nullptr;
  std::vector<sql::Expr> rest;
  for (const sql::Expr* c : conjuncts) {
    if (!mentions_param(*c, number)) {
      rest.push_back(*c);
      continue;
    }
    const auto* eq = c->as<sql::BinaryOp>();
    if (inner || !eq || eq->op != "=" || !eq->schema.empty()) return std::nullopt;
    const auto is_outer = [&](const sql::Expr& e) {
      const auto* p = e.as<sql::Param>();
      return p && p->number == number;
    };
    const sql::Expr* side = is_outer(*eq->left) ? &*eq->right : is_outer(*eq->right) ? &*eq->left : nullptr;
    const auto* ref = side ? side->as<sql::ColumnRef>() : nullptr;
    if (!ref || ref->star || ref->parts.empty()) return std::nullopt;
    inner = side;
  }
  if (!inner) return std::nullopt;
  if (!cb.unkeyed_column(select->from.front(), ident_to_name(inner->as<sql::ColumnRef>()->parts.back())))
    return std::nullopt;

  sql::Query values = query;
  auto& body = std::get<sql::Select>(values.body);
  body.items.assign(1, sql::SelectItem{*inner, std::nullopt});
  body.distinct = sql::Select::Distinct::None;
  if (rest.empty())
    body.where.reset();
  else if (rest.size() == 1)
    body.where = std::move(rest.front());
  else
    body.where = sql::Expr(sql::BoolExpr{sql::BoolExpr::Kind::And, std::move(rest)}, select->where->location);
  values.limit.reset();
  auto rows = cb.run_subquery(values, {});
  if (!rows || rows->column_count != 1 || rows->rows.size() > kMaxLookupValues) return std::nullopt;

  Expr in;
  in.kind = ExprKind::InList;
  in.children.reserve(rows->rows.size() + 1);
  in.children.push_back(Expr::of(ExprKind::Column, outer));
  for (auto& row : rows->rows)
    if (!row.empty() && !row[0].is_null()) in.children.push_back(Expr::constant(std::move(row[0])));
  index_in_list(in);
  Expr holds;
  holds.kind = ExprKind::IsBool;
  holds.truth = true;
  holds.negated = negated;
  holds.children.push_back(std::move(in));
  return holds;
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
  if (kind == SubqueryKind::Exists && outer.size() == 1) {
    if (auto lookup = exists_as_lookup(*cb, *copy, static_cast<int>(scope.params.size() + 1), outer.front(), negated))
      return std::move(*lookup);
  }
  std::expected<QueryRows, SqlError> result;
  if (outer.empty()) {
    result = kind == SubqueryKind::In ? cb->run_kept_subquery(*copy) : cb->run_subquery(*copy, {});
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
