// CREATE VIEW and CREATE MATERIALIZED VIEW share one path: the statement is checked, the
// relations its query reads are recorded and checked for a cycle, and the query runs once
// for the caller, so that a view that cannot run cannot be made and its columns are known.

#include <algorithm>

#include "tarvik-values/datetime.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// The names of `names` that a table, materialized view or view has now; a name that cannot
// be read counts as absent.
std::vector<std::string> existing_relation_names(StorageTx& tx, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (auto exists = relation_exists(tx, n); exists && *exists) out.push_back(n);
  return out;
}

// Whether the new view would read itself, directly or through other views. Tables and
// materialized views end a path: they hold their own rows.
SqlResult<void> refuse_cycle(StorageTx& tx, const std::string& name, const std::vector<std::string>& depends) {
  std::vector<std::string> stack = depends;
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string next = std::move(stack.back());
    stack.pop_back();
    if (next == name)
      return std::unexpected(SqlError::make(sqlstate::invalid_table_definition, "infinite recursion detected in view \"" + name + "\""));
    if (!visited.insert(next).second) continue;
    if (auto view = TARVIK_TRY(load_view(tx, next))) stack.insert(stack.end(), view->depends.begin(), view->depends.end());
  }
  return {};
}

// The column types the view's stored query gives now; none when it no longer runs (the
// replacement is then what mends it, and there is nothing to compare with).
std::optional<std::vector<std::string>> column_types_now(ExecContext& ctx, const ViewDef& view) {
  auto query = decode_stored_query(view.sql);
  if (!query) return std::nullopt;
  auto result = run_query_for_caller(ctx, *query);
  if (!result) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : result->columns) out.push_back(c.type);
  return out;
}

SqlResult<StatementResult> store_view(ExecContext& ctx, const std::string& name, std::string sql,
                                      const std::vector<StatementColumn>& columns, std::vector<std::string> depends,
                                      const std::optional<ViewDef>& replaced) {
  ViewDef view;
  if (replaced) {
    const auto& old = replaced->columns;
    bool prefix = old.size() <= columns.size();
    for (std::size_t i = 0; prefix && i < old.size(); ++i) prefix = old[i] == columns[i].name;
    if (!prefix)
      return std::unexpected(SqlError::make(
          sqlstate::invalid_table_definition, "cannot drop or rename columns of view " + name + " with CREATE OR REPLACE; drop it first"));
    // Whoever reads the view keeps the types they were given: a column may not change its type.
    if (auto types = column_types_now(ctx, *replaced))
      for (std::size_t i = 0; i < old.size() && i < types->size(); ++i)
        if ((*types)[i] != columns[i].type)
          return std::unexpected(SqlError::make(sqlstate::invalid_table_definition,
                                                "cannot change data type of view column \"" + old[i] + "\" from " +
                                                    (*types)[i] + " to " + columns[i].type));
    // A replaced view keeps who may read it and the triggers that write through it.
    view.grants = replaced->grants;
    view.triggers = replaced->triggers;
  }
  view.name = name;
  view.sql = std::move(sql);
  for (const auto& c : columns) view.columns.push_back(c.name);
  view.depends = std::move(depends);
  view.created_at = format_timestamp(ctx.now_micros);
  TARVIK_TRY(save_view_meta(ctx.tx, view));
  return command_only("CREATE VIEW");
}

SqlResult<StatementResult> store_materialized(ExecContext& ctx, const std::string& name, std::string sql,
                                              StatementResult result, std::vector<std::string> depends,
                                              bool with_data) {
  TableDef def;
  def.name = name;
  for (const auto& c : result.columns) {
    ColumnDef column;
    column.name = c.name;
    column.type = type_from_name(c.type).value_or(DataType::Text);
    def.columns.push_back(std::move(column));
  }
  TARVIK_TRY(start_new_table(ctx, def));
  def.materialized = MaterializedDef{std::move(sql), std::move(depends), with_data};
  TARVIK_TRY(save_table_def(ctx.tx, def));
  if (with_data) {
    CompiledTable table = TARVIK_TRY(compile_table(ctx, def, def.name));
    for (auto& row : result.rows) TARVIK_TRY(insert_row(ctx, table, std::move(row), false));
  }
  return command_only("CREATE MATERIALIZED VIEW");
}

}  // namespace

SqlResult<StatementResult> create_view(ExecContext& ctx, const sql::CreateView& create, bool with_data) {
  if (create.temporary) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this CREATE VIEW form is not supported"));
  if (!create.options.empty())
    return std::unexpected(SqlError::make(
        sqlstate::feature_not_supported, "view options are not supported; views always run as the caller (security_invoker)"));
  const std::string name = TARVIK_TRY(resolve_relation_name(create.name));
  TARVIK_TRY(check_object_name(name));
  const std::string tag = create.materialized ? "CREATE MATERIALIZED VIEW" : "CREATE VIEW";
  auto existing_view = TARVIK_TRY(load_view(ctx.tx, name));
  const bool table_exists = TARVIK_TRY(load_table_def(ctx.tx, name)).has_value();
  if (existing_view || table_exists) {
    if (create.if_not_exists) return command_only(tag);
    if (table_exists || !create.or_replace || create.materialized)
      return std::unexpected(SqlError::make(sqlstate::duplicate_table, "relation \"" + name + "\" already exists"));
  }
  const sql::Query& query = *create.query;
  std::vector<std::string> depends = existing_relation_names(ctx.tx, view_dependencies(query));
  TARVIK_TRY(refuse_cycle(ctx.tx, name, depends));
  StatementResult result = TARVIK_TRY(run_query_for_caller(ctx, query));
  if (result.columns.size() < create.columns.size())
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "CREATE VIEW specifies more column names than columns"));
  for (std::size_t i = 0; i < create.columns.size(); ++i) result.columns[i].name = ident_to_name(create.columns[i]);
  std::set<std::string> seen;
  for (const auto& c : result.columns)
    if (!seen.insert(c.name).second)
      return std::unexpected(SqlError::make(sqlstate::duplicate_column, "column \"" + c.name + "\" specified more than once"));
  std::string sql = sql::to_sql(query);
  if (create.materialized)
    return store_materialized(ctx, name, std::move(sql), std::move(result), std::move(depends), with_data);
  return store_view(ctx, name, std::move(sql), result.columns, std::move(depends), existing_view);
}

}  // namespace tarvik::core
