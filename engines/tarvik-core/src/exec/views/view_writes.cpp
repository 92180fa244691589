// INSERT, UPDATE and DELETE on a view. A view has no rows of its own: the statement works out
// the rows it would change, over the view's columns, all before the first trigger runs, and
// hands them to the view's INSTEAD OF triggers, which do the work on the tables.

#include "exec/dml/insert_source.hpp"
#include "tarvik-core/exec/routine_hooks.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Columns keep the view's order, so position i here is position i in view.columns and in every row
// of the view. Expressions compiled against this scope are evaluated directly on such rows, so the
// order must not change.
std::vector<ScopeColumn> view_scope(const ViewDef& view, const std::string& scope_name) {
  std::vector<ScopeColumn> out;
  out.reserve(view.columns.size());
  for (const auto& c : view.columns) out.push_back(ScopeColumn{scope_name, c});
  return out;
}

// Unlike may_read_view, this ignores ctx.view_owner_rights: only an admin or a role with the grant
// on the view itself may write. Each write calls it before it reads or compiles anything.
SqlResult<void> require_view_privilege(const ExecContext& ctx, const ViewDef& view, Privilege p) {
  if (ctx.principal.admin || has_table_privilege(view.grants, ctx.principal.role, p)) return {};
  return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, "permission denied for view " + view.name));
}

// Gives the position of a column the statement names, which callers use to index rows. With view
// columns (id, name), "name" gives 1; an unknown name is an error, so no caller gets an index past
// the row.
SqlResult<std::size_t> view_column(const ViewDef& view, const sql::Ident& written) {
  std::string name = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{written}}));
  for (std::size_t i = 0; i < view.columns.size(); ++i)
    if (view.columns[i] == name) return i;
  return std::unexpected(
      SqlError::make(sqlstate::undefined_column, "column \"" + name + "\" of view \"" + view.name + "\" does not exist"));
}

// The view's rows for the caller that the WHERE keeps (all without one).
SqlResult<std::vector<std::vector<Value>>> select_view_rows(ExecContext& ctx, const ViewDef& view,
                                                            const std::vector<ScopeColumn>& scope,
                                                            const std::optional<sql::Expr>& where) {
  // No WHERE is passed down, so the whole view is read and filtered here. This call also checks
  // the Select privilege, so UPDATE and DELETE need the right to read the view besides their own.
  StatementResult result = TARVIK_TRY(run_view_query(ctx, view));
  if (!where) return std::move(result.rows);
  // Compiled once, ahead of the loop, so a condition that does not compile is an error even when
  // the view has no rows.
  Expr condition = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, scope), *where));
  std::vector<std::vector<Value>> kept;
  for (auto& row : result.rows) {
    Value v = TARVIK_TRY(eval_expr(condition, std::span<const Value>(row), ctx.params));
    // A condition that comes out null is not True, so its row is dropped just like a false one.
    if (TARVIK_TRY(value_truth(v)) == Truth::True) kept.push_back(std::move(row));
  }
  return kept;
}

// The view's columns as its triggers see them. A view keeps no types: each column takes the
// kind of its first value that is not null among the rows, text when there is none.
std::vector<std::pair<std::string, DataType>> trigger_columns(const ViewDef& view, const std::vector<RowPair>& rows) {
  std::vector<std::pair<std::string, DataType>> out;
  for (std::size_t i = 0; i < view.columns.size(); ++i) {
    std::optional<DataType> type;
    for (const auto& [old_row, new_row] : rows) {
      // An INSERT has no old row and a DELETE no new one; the missing side is a null pointer and
      // is skipped. Where both exist the old value is tried first: old null and new 5 take the
      // kind of 5.
      for (const auto* row : {old_row ? &*old_row : nullptr, new_row ? &*new_row : nullptr})
        if (!type && row && i < row->size() && !(*row)[i].is_null()) type = type_from_name((*row)[i].kind_name());
      if (type) break;
    }
    out.emplace_back(view.columns[i], type.value_or(DataType::Text));
  }
  return out;
}

// An alias replaces the view's name instead of adding to it: in UPDATE v AS x the columns are
// qualified by x.
std::string scope_name_of(const ViewDef& view, const std::optional<sql::Ident>& alias) {
  return alias ? ident_to_name(*alias) : view.name;
}

// Null stands for no RETURNING clause. Otherwise the pointer is into the statement, which must
// outlive its use.
const std::vector<sql::SelectItem>* returning_of(const std::vector<sql::SelectItem>& items) {
  return items.empty() ? nullptr : &items;
}

}  // namespace

SqlResult<StatementResult> insert_into_view(ExecContext& ctx, const sql::Insert& insert, const ViewDef& view) {
  TARVIK_TRY(require_view_privilege(ctx, view, Privilege::Insert));
  if (insert.on_conflict) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "ON CONFLICT is not supported on views"));
  // targets[i] is the view column that takes the i-th source value. For a view (a, b, c), INSERT
  // (c, a) VALUES (1, 2) gives targets {2, 0} and the row (2, null, 1).
  std::vector<std::size_t> targets;
  if (insert.columns.empty()) {
    for (std::size_t i = 0; i < view.columns.size(); ++i) targets.push_back(i);
  } else {
    for (const auto& c : insert.columns) targets.push_back(TARVIK_TRY(view_column(view, c)));
  }
  std::vector<RowPair> changes;
  for (auto& source : TARVIK_TRY(insert_source_rows(ctx, insert.source))) {
    // Keeps targets[i] below within bounds. A shorter source row is accepted, and the columns it
    // does not reach stay null.
    if (source.size() > targets.size())
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "INSERT has more expressions than target columns"));
    // A view has no defaults: DEFAULT and columns left out are null.
    std::vector<Value> row(view.columns.size());
    for (std::size_t i = 0; i < source.size(); ++i)
      if (source[i]) row[targets[i]] = std::move(*source[i]);
    changes.push_back(RowPair{std::nullopt, std::move(row)});
  }
  // The result is built from the rows the triggers hand back, not from changes.
  auto rows = TARVIK_TRY(routine_hooks().fire_instead_of_triggers(ctx, view, trigger_columns(view, changes),
                                                                   TriggerEvent::Insert, changes));
  return build_dml_result(ctx, returning_of(insert.returning), view_scope(view, view.name), rows, "INSERT");
}

SqlResult<StatementResult> update_view(ExecContext& ctx, const sql::Update& update, const ViewDef& view) {
  TARVIK_TRY(require_view_privilege(ctx, view, Privilege::Update));
  const std::vector<ScopeColumn> scope = view_scope(view, scope_name_of(view, update.alias));
  // Rows are read before the assignments are compiled, so an error from reading the view is
  // reported ahead of one in SET.
  auto selected = TARVIK_TRY(select_view_rows(ctx, view, scope, update.where));
  CompileScope compile_scope = statement_scope(ctx, scope);
  std::vector<std::pair<std::size_t, std::optional<Expr>>> assignments;
  for (const auto& a : update.assignments) {
    if (a.target.size() != 1) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "tuple assignment is not supported"));
    if (!a.subscripts.empty())
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "assignment to a part of a column is not supported"));
    std::size_t column = TARVIK_TRY(view_column(view, a.target[0]));
    // Left empty for SET column = DEFAULT, which the loop below turns into null.
    std::optional<Expr> value;
    if (!a.value.is<sql::DefaultValue>()) value = TARVIK_TRY(compile_expr_ungrouped(compile_scope, a.value));
    assignments.emplace_back(column, std::move(value));
  }
  std::vector<RowPair> changes;
  changes.reserve(selected.size());
  for (auto& old_row : selected) {
    // Starts as a copy, so columns without an assignment keep their value. old_row must stay
    // intact until all assignments are evaluated; only then is it moved into the pair.
    std::vector<Value> new_row = old_row;
    // Every right-hand side sees the old row, so SET a = b, b = a swaps them.
    for (const auto& [column, value] : assignments)
      new_row[column] = value ? TARVIK_TRY(eval_expr(*value, std::span<const Value>(old_row), ctx.params)) : Value();
    changes.push_back(RowPair{std::move(old_row), std::move(new_row)});
  }
  // Called even when no row was selected; changes is then empty and every column is typed as text.
  auto rows = TARVIK_TRY(routine_hooks().fire_instead_of_triggers(ctx, view, trigger_columns(view, changes),
                                                                   TriggerEvent::Update, changes));
  return build_dml_result(ctx, returning_of(update.returning), scope, rows, "UPDATE");
}

SqlResult<StatementResult> delete_from_view(ExecContext& ctx, const sql::Delete& del, const ViewDef& view) {
  TARVIK_TRY(require_view_privilege(ctx, view, Privilege::Delete));
  const std::vector<ScopeColumn> scope = view_scope(view, scope_name_of(view, del.alias));
  std::vector<RowPair> changes;
  // Only the old side is filled, so the column types for the triggers come from the rows being
  // deleted.
  for (auto& old_row : TARVIK_TRY(select_view_rows(ctx, view, scope, del.where)))
    changes.push_back(RowPair{std::move(old_row), std::nullopt});
  auto rows = TARVIK_TRY(routine_hooks().fire_instead_of_triggers(ctx, view, trigger_columns(view, changes),
                                                                   TriggerEvent::Delete, changes));
  // RETURNING resolves names in the same scope as the WHERE, so an alias works in both.
  return build_dml_result(ctx, returning_of(del.returning), scope, rows, "DELETE");
}

}  // namespace tarvik::core
