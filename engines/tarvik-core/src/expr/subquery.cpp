// Subqueries in expressions: finding the outer columns they use by trial runs, binding them
// to placeholders past the statement's parameters, and folding uncorrelated ones.
//
// A trial run that fails with 42703 names the missing column; when the enclosing scope has
// it, the reference is rewritten into a placeholder and the run is tried again. The rewrite
// touches only the query level where the reference failed: a nested subquery that has a
// column of that name keeps its own reference. Which level failed is told by the innermost
// compile_subquery that could not resolve the name, through `tls_failure` below: it names
// the failing subquery in the tree of the level above, which in turn translates it to its
// own caller's tree by position, so the owner of the column learns where the reference was.

#include <string>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-sql/walk.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

struct FailedReference {
  const sql::Query* where = nullptr;  // the subquery (in the caller's tree) whose level failed
  std::string message;                // the 42703 message it failed with
};
thread_local FailedReference tls_failure;

// Every subquery inside `q`, in walk order; equal for a query and its copy.
std::vector<const sql::Query*> nested_subqueries(const sql::Query& q) {
  std::vector<const sql::Query*> out;
  sql::visit(q, [&](const sql::Expr& e) {
    if (auto* s = e.as<sql::Subquery>()) out.push_back(s->query.get());
    return sql::Walk::Continue;
  });
  return out;
}

struct Reference {
  std::optional<std::string> qualifier;
  std::string name;
};

// The name between the first pair of double quotes of a 42703 message, split at its first dot;
// `whole` is the same name unsplit, for a column whose own name holds a dot ("x.y").
Reference missing_reference(const std::string& message, Reference* whole = nullptr) {
  std::string inner;
  auto q1 = message.find('"');
  if (q1 != std::string::npos) {
    auto q2 = message.find('"', q1 + 1);
    inner = message.substr(q1 + 1, q2 == std::string::npos ? std::string::npos : q2 - q1 - 1);
  }
  if (whole) *whole = Reference{std::nullopt, inner};
  Reference r;
  auto dot = inner.find('.');
  if (dot == std::string::npos) {
    r.name = inner;
  } else {
    r.qualifier = inner.substr(0, dot);
    r.name = inner.substr(dot + 1);
  }
  return r;
}

// Failures that the trial run's NULLs for the outer columns may cause by themselves (a
// division by one, a cast of one, more rows than one outer value would match): they are left
// to the runs over the real rows.
bool may_come_from_trial_values(const SqlError& e) { return e.code.starts_with("22") || e.code == "21000"; }

bool refers_to(const sql::Expr& e, const Reference& ref) {
  auto* c = e.as<sql::ColumnRef>();
  if (!c || c->star) return false;
  if (!ref.qualifier) return c->parts.size() == 1 && ident_to_name(c->parts[0]) == ref.name;
  return c->parts.size() == 2 && ident_to_name(c->parts[0]) == *ref.qualifier &&
         ident_to_name(c->parts[1]) == ref.name;
}

void bind_in_expr(sql::Expr& root, const Reference& ref, int placeholder, bool into_subqueries);

sql::Walk bind_step(sql::Expr& e, const Reference& ref, int placeholder, bool into_subqueries) {
  if (refers_to(e, ref)) {
    e = sql::Expr(sql::Param{placeholder}, e.location);
    return sql::Walk::Skip;
  }
  if (!into_subqueries) {
    if (auto* s = e.as<sql::Subquery>()) {
      // The tested value of IN belongs to this level; the subquery's own text does not.
      if (s->needle) bind_in_expr(**s->needle, ref, placeholder, false);
      return sql::Walk::Skip;
    }
  }
  return sql::Walk::Continue;
}

void bind_in_expr(sql::Expr& root, const Reference& ref, int placeholder, bool into_subqueries) {
  sql::rewrite(root, [&](sql::Expr& e) { return bind_step(e, ref, placeholder, into_subqueries); });
}

// Rewrites every reference to `ref` of one query level into `$placeholder`. With
// `into_subqueries` the nested subqueries are rewritten too (used only when the failing
// level cannot be told).
void bind_outer_reference(sql::Query& q, const Reference& ref, int placeholder, bool into_subqueries) {
  sql::rewrite(q, [&](sql::Expr& e) { return bind_step(e, ref, placeholder, into_subqueries); });
}

}  // namespace

std::expected<Value, SqlError> subquery_rows_value(SubqueryKind kind, bool negated, const QueryRows& rows) {
  if (kind == SubqueryKind::Exists) return vbool(rows.rows.empty() == negated);
  if (rows.column_count != 1) return std::unexpected(SqlError::make("42601", "subquery must return only one column"));
  if (rows.rows.empty()) return vnull();
  if (rows.rows.size() > 1) {
    return std::unexpected(
        SqlError::make("21000", "more than one row returned by a subquery used as an expression"));
  }
  return rows.rows[0].empty() ? vnull() : rows.rows[0][0];
}

std::expected<Expr, SqlError> compile_subquery(const CompileScope& scope, GroupingScope& grouping,
                                               const sql::Query& query, SubqueryKind kind,
                                               std::optional<Expr> needle, bool negated) {
  (void)grouping;
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return std::unexpected(SqlError::make("0A000", "subqueries are not supported here"));
  auto copy = std::make_unique<sql::Query>(query);
  std::vector<std::uint32_t> outer;
  int rounds = 0;
  std::expected<QueryRows, SqlError> result;
  for (;;) {
    tls_failure = FailedReference{};
    result = cb->run_subquery(*copy, std::vector<Value>(outer.size()));
    if (result) break;
    SqlError err = std::move(result.error());
    // Every outer reference is bound by now, as names fail before any row is read: the
    // subquery runs for each row instead of being folded.
    if (may_come_from_trial_values(err)) break;
    if (err.code != "42703") return std::unexpected(std::move(err));
    ++rounds;
    Reference whole;
    Reference ref = missing_reference(err.message, &whole);

    // Where the reference failed: this level, or a nested subquery of the copy.
    std::optional<std::size_t> nested;
    bool untold = false;
    std::vector<const sql::Query*> subs;
    if (tls_failure.where && tls_failure.message == err.message) {
      subs = nested_subqueries(*copy);
      for (std::size_t i = 0; i < subs.size(); ++i) {
        if (subs[i] == tls_failure.where) nested = i;
      }
      untold = !nested;
    }

    auto pos = lookup_column(scope.columns, ref.qualifier, ref.name);
    if (pos && !*pos && ref.qualifier) {
      if (auto dotted = lookup_column(scope.columns, std::nullopt, whole.name); dotted && *dotted) {
        ref = whole;
        pos = dotted;
      }
    }
    if (!pos) return std::unexpected(std::move(pos.error()));
    if (!*pos) {
      // Not ours either: tell the level above where it failed, in its own tree.
      const sql::Query* where = &query;
      if (nested) {
        auto originals = nested_subqueries(query);
        if (*nested < originals.size()) where = originals[*nested];
      }
      tls_failure = FailedReference{where, err.message};
      return std::unexpected(std::move(err));
    }
    outer.push_back(**pos);
    int placeholder = static_cast<int>(scope.params.size() + outer.size());
    if (nested) {
      bind_outer_reference(*const_cast<sql::Query*>(subs[*nested]), ref, placeholder, false);
    } else {
      bind_outer_reference(*copy, ref, placeholder, untold);
    }
    if (rounds >= 32) {
      return std::unexpected(SqlError::make("54000", "the subquery refers to too many outer columns"));
    }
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
      return std::unexpected(SqlError::make("42601", "subquery must return only one column"));
    }
    Expr e;
    e.kind = ExprKind::InList;
    e.negated = negated;
    e.children.push_back(std::move(*needle));
    for (const auto& row : rows.rows) e.children.push_back(Expr::constant(row.empty() ? vnull() : row[0]));
    return e;
  }
  return Expr::constant(TARVIK_TRY(subquery_rows_value(kind, negated, rows)));
}

}  // namespace tarvik::core
