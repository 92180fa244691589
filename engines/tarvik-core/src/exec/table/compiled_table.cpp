// A table's stored expression texts compiled once for a statement, and the two row-level
// security checks that readers and writers of rows make with them.

#include <algorithm>

#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Stored texts never see the statement's bind parameters.
CompileScope stored_text_scope(const ExecContext& ctx, std::vector<ScopeColumn> columns) {
  CompileScope scope = statement_scope(ctx, std::move(columns));
  scope.params.clear();
  return scope;
}

SqlResult<Expr> compile_stored_text(const CompileScope& scope, std::string_view text) {
  auto parsed = TARVIK_TRY(parse_expr_text(text));
  return compile_expr_ungrouped(scope, parsed);
}

// Whether a stored condition holds for the row: null counts as not holding; a value that is
// not a truth value fails.
SqlResult<bool> condition_holds(const Expr& e, std::span<const Value> row) {
  auto v = TARVIK_TRY(eval_expr(e, row));
  auto t = TARVIK_TRY(value_truth(v));
  return t == Truth::True;
}

bool policy_applies_to(const ExecContext& ctx, const CompiledPolicy& p, TableCommand command) {
  if (p.command != TableCommand::All && p.command != command) return false;
  if (p.roles.empty()) return true;
  for (const auto& r : p.roles)
    if (r == ctx.principal.role || r == "public") return true;
  return false;
}

// The tables whose stored texts this thread is compiling, or whose policies it is
// evaluating, for a non-admin caller, each with what it is at. Subqueries of those texts run
// while they compile or evaluate; one that reads its own table as that caller, directly or
// through other tables, would compile and apply the same texts again without end.
// Administrators read past policies, so their reads never come back here.
struct StoredTextUse {
  std::string_view table;  // the caller keeps the name alive while the use lasts
  const char* what;
};

std::vector<StoredTextUse>& stored_texts_in_use() {
  thread_local std::vector<StoredTextUse> in_use;
  return in_use;
}

class StoredTextScope {
 public:
  StoredTextScope() = default;
  StoredTextScope(const StoredTextScope&) = delete;
  StoredTextScope& operator=(const StoredTextScope&) = delete;
  ~StoredTextScope() {
    if (entered_) stored_texts_in_use().pop_back();
  }
  SqlResult<void> enter(std::string_view table, const char* what) {
    auto& in_use = stored_texts_in_use();
    for (const auto& u : in_use)
      if (u.table == table)
        return std::unexpected(SqlError::make(sqlstate::invalid_object_definition,
                                              std::string("infinite recursion detected in ") + u.what +
                                                  " for relation \"" + std::string(table) + "\""));
    in_use.push_back(StoredTextUse{table, what});
    entered_ = true;
    return {};
  }
  void now_at(const char* what) {
    if (entered_) stored_texts_in_use().back().what = what;
  }

 private:
  bool entered_ = false;
};

constexpr const char* kPolicyText = "policy";
constexpr const char* kDefaultOrCheckText = "default or check constraint";

}  // namespace

SqlResult<CompiledTable> compile_table(ExecContext& ctx, TableDef def, std::string_view scope_name) {
  CompiledTable t;
  t.scope.reserve(def.columns.size());
  for (const auto& c : def.columns) t.scope.push_back(table_scope_column(std::string(scope_name), c));
  // Each scope is made on first use: most tables have no default, check or policy text, and
  // every write compiles its table.
  std::optional<CompileScope> no_columns_scope, columns_scope;
  const std::string name = def.name;
  StoredTextScope in_use;
  if (!ctx.principal.admin && (!def.checks.empty() || !def.policies.empty() ||
                               std::any_of(def.columns.begin(), def.columns.end(),
                                           [](const ColumnDef& c) { return c.default_sql.has_value(); })))
    TARVIK_TRY(in_use.enter(name, kDefaultOrCheckText));
  auto no_columns = [&]() -> const CompileScope& {
    if (!no_columns_scope) no_columns_scope.emplace(stored_text_scope(ctx, {}));
    return *no_columns_scope;
  };
  auto columns = [&]() -> const CompileScope& {
    if (!columns_scope) columns_scope.emplace(stored_text_scope(ctx, t.scope));
    return *columns_scope;
  };
  t.defaults.reserve(def.columns.size());
  for (const auto& c : def.columns) {
    if (!c.default_sql) {
      t.defaults.emplace_back();
      continue;
    }
    t.defaults.emplace_back(TARVIK_TRY(compile_stored_text(no_columns(), *c.default_sql)));
  }
  for (const auto& check : def.checks)
    t.checks.emplace_back(check.name, TARVIK_TRY(compile_stored_text(columns(), check.expr)));
  in_use.now_at(kPolicyText);
  for (const auto& p : def.policies) {
    CompiledPolicy cp;
    if (p.using_sql) cp.using_expr = TARVIK_TRY(compile_stored_text(columns(), *p.using_sql));
    if (p.with_check) cp.check_expr = TARVIK_TRY(compile_stored_text(columns(), *p.with_check));
    cp.name = p.name;
    cp.roles = p.roles;
    cp.command = p.command;
    cp.using_sql = p.using_sql;
    cp.check_sql = p.with_check;
    t.policies.push_back(std::move(cp));
  }
  t.def = std::move(def);
  return t;
}

SqlResult<Value> eval_const_expr(ExecContext& ctx, const sql::Expr& expr) {
  // A bare parameter is the value bound to it: no scope or compile is needed to read it.
  if (const auto* p = expr.as<sql::Param>();
      p && p->number >= 1 && static_cast<std::size_t>(p->number) <= ctx.params.size())
    return ctx.params[p->number - 1];
  const CompileScope scope = statement_scope(ctx, {});
  auto compiled = TARVIK_TRY(compile_expr_ungrouped(scope, expr));
  return eval_expr(compiled, std::span<const Value>{}, ctx.params);
}

SqlResult<bool> rls_row_visible(ExecContext& ctx, const CompiledTable& table, TableCommand command,
                                std::span<const Value> row) {
  if (!table.def.rls_enabled || ctx.principal.admin) return true;
  StoredTextScope in_use;
  if (!table.policies.empty()) TARVIK_TRY(in_use.enter(table.def.name, kPolicyText));
  for (const auto& p : table.policies) {
    if (!policy_applies_to(ctx, p, command)) continue;
    if (!p.using_expr) return true;
    if (TARVIK_TRY(condition_holds(*p.using_expr, row))) return true;
  }
  return false;
}

SqlResult<void> check_rls_new_row(ExecContext& ctx, const CompiledTable& table, TableCommand command,
                                  std::span<const Value> row) {
  if (!table.def.rls_enabled || ctx.principal.admin) return {};
  StoredTextScope in_use;
  if (!table.policies.empty()) TARVIK_TRY(in_use.enter(table.def.name, kPolicyText));
  for (const auto& p : table.policies) {
    if (!policy_applies_to(ctx, p, command)) continue;
    const auto& cond = p.check_expr ? p.check_expr : p.using_expr;
    if (!cond) return {};
    if (TARVIK_TRY(condition_holds(*cond, row))) return {};
  }
  return std::unexpected(SqlError::make(
      sqlstate::insufficient_privilege, "new row violates row-level security policy for table \"" + table.def.name + "\""));
}

}  // namespace tarvik::core
