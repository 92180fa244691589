// ON CONFLICT DO NOTHING and DO UPDATE. The DO UPDATE expressions see the stored row under
// the table's name (or alias) and the proposed row under `excluded`, and change the stored
// row through the same checks as an UPDATE.

#include "tarvik-core/exec/routine_hooks.hpp"
#include "exec/dml/on_conflict.hpp"

#include <algorithm>

#include "exec/dml/update_plan.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::dml {

namespace {

// As sets, order and repeats do not matter: ON CONFLICT (b, a) matches a key declared on (a, b).
std::set<std::string> name_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// The target's columns; an expression in the target names no column and so matches nothing.
std::vector<std::string> target_columns(const TableDef& def, const sql::OnConflict& clause) {
  // For ON CONFLICT (id, lower(name)) this gives "id" and the canonical text of the expression. A
  // qualified name such as t.id has two parts, so it takes the expression branch too.
  std::vector<std::string> out;
  for (const auto& e : clause.target) {
    auto* ref = e.as<sql::ColumnRef>();
    if (ref && !ref->star && ref->parts.size() == 1) out.push_back(ident_to_name(ref->parts[0]));
    else out.push_back(canonical_expr_text(e, def.name));
  }
  return out;
}

// The key the target names: the primary key (none inside), or a plain unique constraint's
// position.
std::optional<std::optional<std::size_t>> matching_key(const TableDef& def, const std::set<std::string>& columns) {
  // The outer optional says whether a key matched, the inner one which. With primary key (id) and
  // a first unique constraint on (email), a target of (id) gives an empty inner value, (email)
  // gives 0 and (name) gives nullopt. The primary key is tried first and so wins over a unique
  // constraint on the same columns.
  if (!def.primary_key.empty() && name_set(def.primary_key) == columns) return std::optional<std::size_t>{};
  for (std::size_t i = 0; i < def.uniques.size(); ++i) {
    const UniqueDef& u = def.uniques[i];
    if (u.exprs.empty() && !u.predicate && name_set(u.columns) == columns) return std::optional<std::size_t>{i};
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

SqlResult<OnConflictPlan> plan_on_conflict(ExecContext& ctx, const TableDef& def,
                                           const std::optional<sql::OnConflict>& clause) {
  OnConflictPlan plan;
  if (!clause) return plan;
  // The plan points into the caller's clause, so the statement tree must outlive both the plan and
  // the ConflictHandler that refers to it.
  plan.clause = &*clause;
  if (clause->action == sql::OnConflict::Action::Nothing) {
    plan.action = OnConflictPlan::Action::Nothing;
    return plan;
  }
  if (clause->constraint) {
    // The primary key answers to the table's name with "_pkey" added, so for a table orders the
    // name orders_pkey is taken before the unique constraints are searched.
    std::string name = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{*clause->constraint}}));
    if (name == def.name + "_pkey" && !def.primary_key.empty()) {
      plan.columns = def.primary_key;
    } else {
      auto u = std::find_if(def.uniques.begin(), def.uniques.end(), [&](const UniqueDef& x) { return x.name == name; });
      if (u == def.uniques.end())
        return std::unexpected(SqlError::make(sqlstate::undefined_object, "constraint \"" + name + "\" does not exist"));
      plan.columns = u->columns;
    }
  } else if (clause->target.empty()) {
    return std::unexpected(
        SqlError::make(sqlstate::syntax_error, "ON CONFLICT DO UPDATE needs the conflict columns, as in ON CONFLICT (id)"));
  } else {
    plan.columns = target_columns(def, *clause);
  }
  auto key = matching_key(def, name_set(plan.columns));
  if (!key)
    return std::unexpected(
        SqlError::make(sqlstate::invalid_column_reference, "there is no unique or exclusion constraint matching the ON CONFLICT target"));
  plan.unique = *key;
  // Changing a stored row is an update, whatever the statement is called.
  TARVIK_TRY(require_table_privilege(ctx, def, Privilege::Update));
  plan.action = OnConflictPlan::Action::Update;
  return plan;
}

// The order fixes the slots the compiled expressions read, and resolve must lay out its values the
// same way. For a table (id, qty), slots 0 and 1 are the stored row and 2 and 3 are the proposed
// one.
std::vector<ScopeColumn> conflict_scope(std::vector<ScopeColumn> stored, const TableDef& def) {
  for (const auto& c : def.columns) stored.push_back(ScopeColumn{"excluded", c.name});
  return stored;
}

SqlResult<bool> require_select_for_conflict_reads(ExecContext& ctx, const TableDef& def, const std::string& scope_name,
                                                  const OnConflictPlan& plan, bool returning) {
  if (plan.action != OnConflictPlan::Action::Update) return returning;
  std::vector<ScopeColumn> stored;
  for (const auto& c : def.columns) stored.push_back(table_scope_column(scope_name, c));
  std::vector<const sql::Expr*> reads{plan.clause->where ? &*plan.clause->where : nullptr};
  for (const auto& a : plan.clause->assignments) reads.push_back(&a.value);
  const auto scope = conflict_scope(std::move(stored), def);
  // The column count marks where the stored half of the scope ends, so that reads of "excluded"
  // are told apart from reads of the stored row.
  return require_select_to_read(ctx, def, scope, def.columns.size(), reads, returning);
}

SqlResult<void> ConflictHandler::compile(ExecContext& ctx) {
  // Compiled at the first conflict that gets this far and kept for later ones, so a statement that
  // meets none never pays for it.
  if (compiled_) return {};
  std::vector<ScopeColumn> scope = conflict_scope(table_.scope, table_.def);
  assignments_ = TARVIK_TRY(compile_assignments(ctx, table_, scope, plan_.clause->assignments));
  if (plan_.clause->where) condition_ = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, scope), *plan_.clause->where));
  compiled_ = true;
  return {};
}

SqlResult<std::optional<std::pair<std::string, std::vector<Value>>>> ConflictHandler::target_holder(
    ExecContext& ctx, const std::vector<Value>& proposed) {
  using Out = std::optional<std::pair<std::string, std::vector<Value>>>;
  const TableDef& def = table_.def;
  std::string row_key_text;
  if (!plan_.unique) {
    row_key_text = TARVIK_TRY(row_key(def, proposed));
  } else {
    // A unique index entry holds the row key of the row that owns it, so this path takes two
    // reads, entry then row, where the primary key gives the row key directly.
    auto entry = TARVIK_TRY(unique_index_key(ctx, def, def.uniques[*plan_.unique], proposed));
    if (!entry) return Out{};
    auto holder = TARVIK_TRY(ctx.tx.get_data(*entry));
    if (!holder) return Out{};
    row_key_text = std::move(*holder);
  }
  auto stored = TARVIK_TRY(read_row(ctx.tx, def.columns.size(), row_key_text));
  if (!stored) return Out{};
  return Out{std::pair{std::move(row_key_text), std::move(*stored)}};
}

SqlResult<std::optional<std::vector<Value>>> ConflictHandler::resolve(ExecContext& ctx, InsertConflict conflict) {
  using Out = std::optional<std::vector<Value>>;
  if (plan_.action != OnConflictPlan::Action::Update) return Out{};
  // For example, the insert reports a clash on (email) while the target is (id). If a stored row
  // has the proposed id, that row is updated instead; if none has, the clash on (email) stays an
  // error.
  if (name_set(conflict.columns) != name_set(plan_.columns)) {
    // The key checked first may not be the target: a row that meets a stored one on the
    // target is that row's update, whichever key reported it.
    auto holder = TARVIK_TRY(target_holder(ctx, conflict.proposed));
    if (!holder)
      return std::unexpected(SqlError::make(
          sqlstate::unique_violation, "duplicate key value violates a unique constraint on (" + joined(conflict.columns) + ")"));
    conflict.existing_key = std::move(holder->first);
    conflict.existing = std::move(holder->second);
  }
  // Keys also come from inserted(), so two VALUES rows with the same new id fail at the second.
  // The key is recorded before the WHERE is evaluated, so a stored row that the condition leaves
  // alone counts as touched too.
  if (!touched_.insert(conflict.existing_key).second)
    return std::unexpected(SqlError::make(sqlstate::cardinality_violation, "ON CONFLICT DO UPDATE command cannot affect row a second time"));
  TARVIK_TRY(compile(ctx));
  // The policies decide before the caller's condition runs, which would otherwise tell what a
  // hidden row holds by whether the statement fails.
  if (!TARVIK_TRY(rls_row_visible(ctx, table_, TableCommand::Update, conflict.existing)) ||
      (readable_ && !TARVIK_TRY(rls_row_visible(ctx, table_, TableCommand::Select, conflict.existing))))
    return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, "new row violates row-level security policy (USING expression) for table \"" +
                                                       table_.def.name + "\""));
  std::vector<Value> eval_row = conflict.existing;
  // The stored half is brought to exactly the column count so that the proposed values start at
  // the slot conflict_scope gave them. With stored (7, 5) and proposed (7, 3) the row is (7, 5, 7,
  // 3), and SET qty = t.qty + excluded.qty adds slots 1 and 3 to give 8.
  eval_row.resize(table_.def.columns.size());
  eval_row.insert(eval_row.end(), conflict.proposed.begin(), conflict.proposed.end());
  if (condition_) {
    auto v = TARVIK_TRY(eval_expr(*condition_, std::span<const Value>(eval_row), ctx.params));
    // A condition that comes out null is treated like false: the stored row stays as it is and is
    // not counted.
    if (TARVIK_TRY(value_truth(v)) != Truth::True) return Out{};
  }
  // The assignments read the joined row, while the unchanged stored row goes along as the old one.
  // A BEFORE trigger that cancels the change gives none here, so the row is not counted.
  return Out{TARVIK_TRY(update_one_row(ctx, table_, conflict.existing_key, conflict.existing, assignments_, eval_row))};
}

}  // namespace tarvik::core::dml
