// REFRESH MATERIALIZED VIEW: the stored query runs first, in a context of its own, so that a
// query that now fails leaves the view's rows as they were; then the rows are replaced.

#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

SqlResult<std::vector<std::vector<Value>>> fresh_rows(ExecContext& ctx, const TableDef& def) {
  auto result = run_query_for_caller(ctx, TARVIK_TRY(decode_stored_query(def.materialized->sql)));
  if (!result) return std::unexpected(result.error());
  // Fewer columns than the view was made with (one of a SELECT * dropped from its table)
  // would put the values that remain under the names of others.
  if (result->columns.size() < def.columns.size())
    return std::unexpected(SqlError::make(sqlstate::data_exception, "materialized view " + def.name + " no longer returns its " +
                                                       std::to_string(def.columns.size()) + " columns; recreate it"));
  return std::move(result->rows);
}

}  // namespace

SqlResult<StatementResult> refresh_materialized_view(ExecContext& ctx, const sql::RefreshMaterializedView& refresh) {
  const std::string name = TARVIK_TRY(resolve_relation_name(refresh.name));
  auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
  if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + name + "\" does not exist"));
  if (!def->materialized) return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is not a materialized view"));
  const std::size_t width = def->columns.size();
  std::vector<std::vector<Value>> rows;
  if (refresh.with_data) rows = TARVIK_TRY(fresh_rows(ctx, *def));
  for (const auto& old : TARVIK_TRY(scan_table_rows(ctx.tx, *def))) TARVIK_TRY(delete_row(ctx, *def, old.key, old.values, 0));
  def->materialized->populated = refresh.with_data;
  TARVIK_TRY(save_table_def(ctx.tx, *def));
  CompiledTable table = TARVIK_TRY(compile_table(ctx, *def, def->name));
  for (auto& row : rows) {
    if (row.size() > width) row.resize(width);
    TARVIK_TRY(insert_row(ctx, table, std::move(row), false));
  }
  return command_only("REFRESH MATERIALIZED VIEW");
}

}  // namespace tarvik::core
