// UPDATE of one table: every target row is chosen first, then each is changed once, with
// right-hand sides evaluated over the row as it was before the statement.

#include <set>

#include "exec/dml/dml_target.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "exec/write/referencing_cache.hpp"

namespace tarvik::core {

namespace {

struct CompiledAssignment {
  std::size_t column = 0;
  std::optional<Expr> value;  // none for SET c = DEFAULT
};

SqlResult<std::vector<CompiledAssignment>> compile_assignments(ExecContext& ctx, const CompiledTable& table,
                                                               const std::vector<ScopeColumn>& scope_columns,
                                                               const std::vector<sql::Assignment>& items) {
  CompileScope scope = statement_scope(ctx, scope_columns);
  std::vector<CompiledAssignment> out;
  std::set<std::size_t> assigned;
  for (const auto& a : items) {
    if (a.target.empty() || !a.subscripts.empty())
      return std::unexpected(SqlError::make("0A000", "assignment to a part of a column is not supported"));
    // Any qualifier before the column name is ignored: only the table's columns can be set.
    std::string name = ident_to_name(a.target.back());
    auto pos = table.def.find_column(name);
    if (!pos)
      return std::unexpected(
          SqlError::make("42703", "column \"" + name + "\" of table \"" + table.def.name + "\" does not exist"));
    if (!assigned.insert(*pos).second)
      return std::unexpected(SqlError::make("42601", "multiple assignments to the same column \"" + name + "\""));
    CompiledAssignment c{*pos, std::nullopt};
    if (!a.value.is<sql::DefaultValue>()) c.value = TARVIK_TRY(compile_expr_ungrouped(scope, a.value));
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the changed row after its checks and gives it as stored.
SqlResult<std::vector<Value>> update_one_row(ExecContext& ctx, const CompiledTable& table, const std::string& key,
                                             const std::vector<Value>& old_row,
                                             const std::vector<CompiledAssignment>& assignments) {
  const TableDef& def = table.def;
  std::vector<Value> new_row = old_row;
  for (const auto& a : assignments) {
    const ColumnDef& col = def.columns[a.column];
    if (a.value)
      new_row[a.column] = TARVIK_TRY(eval_expr(*a.value, std::span<const Value>(old_row), ctx.params));
    else if (col.serial)
      new_row[a.column] =
          Value::integer(TARVIK_TRY(ctx.tx.next_sequence_value("seq/" + std::to_string(def.id) + "/" + col.name)));
    else if (a.column < table.defaults.size() && table.defaults[a.column])
      new_row[a.column] = TARVIK_TRY(eval_expr(*table.defaults[a.column], std::span<const Value>{}));
    else
      new_row[a.column] = Value::null();
  }
  TARVIK_TRY(check_row_constraints(ctx, table, new_row));
  TARVIK_TRY(check_rls_new_row(ctx, table, TableCommand::Update, new_row));
  for (const auto& a : assignments)
    if (a.value) TARVIK_TRY(dml::raise_serial(ctx, def, def.columns[a.column], new_row[a.column]));
  TARVIK_TRY(update_row(ctx, def, key, old_row, new_row, 0));
  return new_row;
}

}  // namespace

SqlResult<StatementResult> execute_update(ExecContext& ctx, const sql::Update& update) {
  if (!update.from.empty()) return std::unexpected(SqlError::make("0A000", "this UPDATE form is not supported yet"));
  TARVIK_TRY(dml::refuse_with(update.with));
  auto target = TARVIK_TRY(dml::check_dml_target(ctx, update.table, update.alias));
  TARVIK_TRY(require_table_privilege(ctx, target.def(), Privilege::Update));
  const sql::Expr* where = update.where ? &*update.where : nullptr;
  // A lookup by the whole primary key that only exact equalities of the WHERE fixed has found
  // just the rows the condition keeps: it is neither compiled nor evaluated again.
  bool satisfied = false;
  auto source = TARVIK_TRY(open_row_source(ctx, target.def(), target.scope_name, where, &satisfied));
  const auto compiled = TARVIK_TRY(dml::compile_writable(ctx, target.table, target.scope_name));
  const CompiledTable& table = *compiled;
  auto assignments = TARVIK_TRY(compile_assignments(ctx, table, table.scope, update.assignments));
  TARVIK_TRY(refuse_triggers(table.def, TriggerEvent::Update));
  auto rows = TARVIK_TRY(dml::select_target_rows(ctx, table, TableCommand::Update, satisfied ? nullptr : where, std::move(source)));

  write::ReferencingCache cache;
  std::vector<std::vector<Value>> affected;
  affected.reserve(rows.size());
  for (const auto& row : rows) affected.push_back(TARVIK_TRY(update_one_row(ctx, table, row.key, row.values, assignments)));
  return build_dml_result(ctx, dml::returning_list(update.returning), table.scope, declared_column_types(table.def), affected, "UPDATE");
}

}  // namespace tarvik::core
