// One FROM item read into a row set. This is where every read of a relation by a SELECT is
// guarded: the SELECT privilege, row-level security, the populated state of materialized views.

#include <algorithm>

#include "tarvik-core/exec/routine_hooks.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/nearest_neighbour.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

std::string last_part(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

SqlError only_tables_and_subqueries() {
  return SqlError::make(sqlstate::feature_not_supported, "only tables and subqueries are supported in FROM yet");
}

// Offers a table's rows to the sink as they are read, in the order the read gives them, and
// stops the read when the sink wants no more; none when the sink declines them (nothing has
// been given to it then). The row set has the columns only.
SqlResult<std::optional<RowSet>> stream_table(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                              const std::string& qualifier, const sql::Expr* filter, bool all_visible,
                                              JoinedRows& sink) {
  const TableDef& def = *shared;
  RowSet out;
  out.types.reserve(def.columns.size());
  for (const auto& c : def.columns) out.types.emplace_back(c.type);
  std::optional<CompiledTable> compiled;
  if (all_visible) {
    out.columns.reserve(def.columns.size());
    for (const auto& c : def.columns) out.columns.push_back(table_scope_column(qualifier, c));
  } else {
    compiled = TARVIK_TRY(compile_table(ctx, def, qualifier));
    out.columns = compiled->scope;
  }
  std::optional<WantedOrder> wanted = sink.wanted_order(out.columns);
  TableRead read = TARVIK_TRY(plan_table_read(ctx, shared, qualifier, filter, wanted ? &*wanted : nullptr));
  RowFeedShape shape{out.columns, out.types, out.columns.size()};
  shape.order = read.order;
  shape.fixed = read.fixed;
  shape.descending = read.backward;
  shape.single_row = read.single_row;
  shape.filtered = read.satisfied;
  if (!sink.open(shape)) return std::optional<RowSet>{};
  TARVIK_TRY(visit_table_read(
      ctx, def, read,
      [&](KeyedRow& r) -> SqlResult<bool> {
        if (compiled && !TARVIK_TRY(rls_row_visible(ctx, *compiled, TableCommand::Select, r.values))) return true;
        return sink.row(r.values, {}, std::nullopt);
      },
      compiled ? nullptr : sink.columns_read()));
  return std::optional<RowSet>{std::move(out)};
}

SqlResult<RowSet> open_table(ExecContext& ctx, const sql::TableName& item, const sql::Expr* filter, JoinedRows* sink) {
  const NearestNeighbourQuery* nearest = take_nearest_neighbour();
  if (item.name.parts.size() == 1) {
    std::string name = ident_to_name(item.name.parts[0]);
    std::shared_ptr<const StatementResult> cte;
    if (auto it = ctx.ctes.find(name); it != ctx.ctes.end()) cte = it->second;
    if (cte) {
      // Each reading of a CTE is a copy of its rows.
      MemoryCharge held;
      TARVIK_TRY(held.add(rows_bytes(cte->rows)));
      StatementResult copy = *cte;
      std::string qualifier = name;
      if (item.alias) {
        TARVIK_TRY(apply_column_aliases(copy, item.alias->columns));
        qualifier = ident_to_name(item.alias->name);
      }
      RowSet out = result_to_row_set(std::move(copy), qualifier);
      out.held = std::move(held);
      return out;
    }
  }
  std::string resolved = TARVIK_TRY(resolve_relation_name(item.name));
  // A view hides a table of the same name; its own checks run inside run_view_query.
  if (auto view = TARVIK_TRY(find_view(ctx.tx, resolved))) {
    std::string qualifier = item.alias ? ident_to_name(item.alias->name) : last_part(resolved);
    // Renamed columns are not the names the view's query knows: the WHERE stays out here.
    const bool renamed = item.alias && !item.alias->columns.empty();
    bool satisfied = false;
    StatementResult result = TARVIK_TRY(run_view_query(ctx, *view, renamed ? nullptr : filter, qualifier, &satisfied));
    if (item.alias) TARVIK_TRY(apply_column_aliases(result, item.alias->columns));
    MemoryCharge held;
    TARVIK_TRY(held.add(rows_bytes(result.rows)));
    RowSet out = result_to_row_set(std::move(result), qualifier);
    out.filtered = satisfied;
    out.held = std::move(held);
    return out;
  }
  std::shared_ptr<const TableDef> shared = TARVIK_TRY(require_shared_table(ctx, resolved));
  const TableDef& def = *shared;
  TARVIK_TRY(require_table_privilege(ctx, def, Privilege::Select));
  if (def.materialized && !def.materialized->populated)
    return std::unexpected(SqlError::make(
        sqlstate::object_not_in_prerequisite_state, "materialized view \"" + def.name + "\" has not been populated; use REFRESH MATERIALIZED VIEW"));
  std::string qualifier = last_part(resolved);
  if (item.alias) {
    if (!item.alias->columns.empty())
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "column aliases on tables are not supported"));
    qualifier = ident_to_name(item.alias->name);
  }
  const bool all_visible = !def.rls_enabled || ctx.principal.admin;
  RowSet out;
  out.types.reserve(def.columns.size());
  for (const auto& c : def.columns) out.types.emplace_back(c.type);
  auto scope_columns = [&] {
    out.columns.reserve(def.columns.size());
    for (const auto& c : def.columns) out.columns.push_back(table_scope_column(qualifier, c));
  };
  std::optional<std::vector<KeyedRow>> through_index;
  if (nearest) through_index = TARVIK_TRY(nearest_neighbour_scan(ctx, def, qualifier, filter, *nearest));
  if (!through_index && sink) {
    if (auto streamed = TARVIK_TRY(stream_table(ctx, shared, qualifier, filter, all_visible, *sink))) return std::move(*streamed);
  }
  if (!filter && all_visible && !through_index) {
    // A whole table that is all visible: its rows go straight into the row set, without keys.
    scope_columns();
    TARVIK_TRY(scan_table_values(ctx.tx, def, out.rows, out.held));
    return out;
  }
  bool satisfied = false;
  auto source = through_index ? std::move(*through_index)
                              : TARVIK_TRY(open_row_source(ctx, shared, qualifier, filter, &satisfied));
  out.filtered = satisfied;
  out.rows.reserve(source.size());
  if (all_visible) {
    // Row-level security is off or bypassed: nothing of the compiled table is needed, its
    // columns are the scope and every row is visible.
    scope_columns();
    for (auto& r : source) {
      TARVIK_TRY(out.held.add_row(r.values));
      out.rows.push_back(std::move(r.values));
    }
    return out;
  }
  CompiledTable compiled = TARVIK_TRY(compile_table(ctx, def, qualifier));
  for (auto& r : source)
    if (TARVIK_TRY(rls_row_visible(ctx, compiled, TableCommand::Select, r.values))) {
      TARVIK_TRY(out.held.add_row(r.values));
      out.rows.push_back(std::move(r.values));
    }
  out.columns = std::move(compiled.scope);
  return out;
}

SqlResult<RowSet> open_subquery(ExecContext& ctx, const sql::DerivedTable& item) {
  if (item.lateral) return std::unexpected(only_tables_and_subqueries());
  if (!item.alias) return std::unexpected(SqlError::make(sqlstate::syntax_error, "subquery in FROM must have an alias"));
  StatementResult result = TARVIK_TRY(execute_query(ctx, *item.query));
  TARVIK_TRY(apply_column_aliases(result, item.alias->columns));
  // The subquery's rows are held for as long as the query reads them.
  MemoryCharge held;
  TARVIK_TRY(held.add(rows_bytes(result.rows)));
  RowSet out = result_to_row_set(std::move(result), ident_to_name(item.alias->name));
  out.held = std::move(held);
  return out;
}

// The result columns of a function in FROM under the item's alias: a one-column function
// whose column bears its name takes the alias's name.
SqlResult<void> alias_function_columns(StatementResult& result, const sql::TableFunction& item, const std::string& name) {
  if (!item.alias) return {};
  if (item.alias->columns.empty() && result.columns.size() == 1 && result.columns[0].name == name)
    result.columns[0].name = ident_to_name(item.alias->name);
  return apply_column_aliases(result, item.alias->columns);
}

// Offers a function's rows to the FROM clause's sink as they are made. When the sink declines
// them, or the alias fails (which is then reported after the function's own errors, as for a
// kept result), they are kept instead, bounded.
class FunctionRowsToSink final : public SetRowFeed {
 public:
  FunctionRowsToSink(const sql::TableFunction& item, const std::string& name, JoinedRows* sink)
      : item_(item), name_(name), sink_(sink), kept_(name) {}

  SqlResult<void> columns(std::vector<StatementColumn> columns) override {
    if (sink_) {
      StatementResult shape;
      shape.columns = columns;
      if (alias_function_columns(shape, item_, name_)) {
        streamed_ = result_to_row_set(std::move(shape), qualifier());
        RowFeedShape feed{streamed_->columns, streamed_->types, streamed_->columns.size()};
        if (ascending_) feed.order = {0};
        feed.kept_bound = KeptSetRows::max_rows;
        feed.past_bound = kept_.too_many_rows();
        if (!sink_->open(feed)) streamed_.reset();
      }
    }
    return kept_.columns(std::move(columns));
  }
  void ascending() override { ascending_ = true; }
  SqlResult<bool> row(std::vector<Value>& values) override {
    if (!streamed_) return kept_.row(values);
    return sink_->row(values, {}, std::nullopt);
  }

  std::string qualifier() const { return item_.alias ? ident_to_name(item_.alias->name) : last_part(name_); }
  // The row set of the streamed columns, without rows, or none when the rows were kept.
  std::optional<RowSet>& streamed() { return streamed_; }
  StatementResult& kept() { return kept_.result; }
  MemoryCharge& kept_held() { return kept_.held; }

 private:
  const sql::TableFunction& item_;
  const std::string& name_;
  JoinedRows* sink_;
  bool ascending_ = false;
  std::optional<RowSet> streamed_;
  KeptSetRows kept_;
};

// A function of one value (current_schema(), upper('a')) in FROM: one row holding that value,
// its column named after the function, as a stored function of one value gives.
SqlResult<RowSet> scalar_function_row(ExecContext& ctx, const sql::TableFunction& item, const std::string& name) {
  Value v = TARVIK_TRY(eval_const_expr(ctx, item.call));
  StatementResult result;
  result.columns.push_back(StatementColumn{name, v.is_null() ? "text" : std::string(v.kind_name())});
  result.rows.push_back({std::move(v)});
  TARVIK_TRY(alias_function_columns(result, item, name));
  return result_to_row_set(std::move(result), item.alias ? ident_to_name(item.alias->name) : last_part(name));
}

SqlResult<RowSet> open_table_function(ExecContext& ctx, const sql::TableFunction& item, JoinedRows* sink) {
  if (item.lateral || item.with_ordinality) return std::unexpected(only_tables_and_subqueries());
  auto* call = item.call.as<sql::FunctionCall>();
  if (!call) return std::unexpected(only_tables_and_subqueries());
  std::string name = TARVIK_TRY(resolve_relation_name(call->name));
  // A name no function bears is refused below, as any unknown function in FROM.
  if (!is_builtin_set_function(name) && !TARVIK_TRY(routine_hooks().find_routine(ctx, name))) {
    auto row = scalar_function_row(ctx, item, name);
    if (row || row.error().code != sqlstate::undefined_function) return row;
  }
  std::vector<Value> args;
  for (std::size_t i = 0; i < call->args.size(); ++i) {
    if (i < call->arg_names.size() && call->arg_names[i])
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "named arguments are not supported"));
    args.push_back(TARVIK_TRY(eval_const_expr(ctx, call->args[i])));
  }
  if (call->star) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "named arguments are not supported"));
  FunctionRowsToSink feed(item, name, sink);
  TARVIK_TRY(routine_hooks().feed_table_function_rows(ctx, name, std::move(args), feed));
  if (feed.streamed()) return std::move(*feed.streamed());
  TARVIK_TRY(alias_function_columns(feed.kept(), item, name));
  RowSet out = result_to_row_set(std::move(feed.kept()), feed.qualifier());
  out.held = std::move(feed.kept_held());
  return out;
}

}  // namespace

std::optional<DataType> type_from_name(std::string_view name) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(DataType::Geography); ++i)
    if (type_name(static_cast<DataType>(i)) == name) return static_cast<DataType>(i);
  return std::nullopt;
}

RowSet result_to_row_set(StatementResult result, const std::string& qualifier) {
  RowSet out;
  out.columns.reserve(result.columns.size());
  for (auto& c : result.columns) {
    out.columns.push_back(ScopeColumn{qualifier, std::move(c.name)});
    out.types.push_back(type_from_name(c.type));
  }
  out.rows = std::move(result.rows);
  return out;
}

SqlResult<void> apply_column_aliases(StatementResult& result, const std::vector<sql::Ident>& names) {
  if (names.size() > result.columns.size())
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "too many column names: " + std::to_string(names.size()) +
                                                       " given for " + std::to_string(result.columns.size()) +
                                                       " columns"));
  for (std::size_t i = 0; i < names.size(); ++i) result.columns[i].name = ident_to_name(names[i]);
  return {};
}

SqlResult<RowSet> open_from_item(ExecContext& ctx, const sql::TableRef& item, const sql::Expr* filter,
                                 JoinedRows* sink) {
  if (auto* t = std::get_if<sql::TableName>(&item.node)) return open_table(ctx, *t, filter, sink);
  if (auto* d = std::get_if<sql::DerivedTable>(&item.node)) return open_subquery(ctx, *d);
  if (auto* f = std::get_if<sql::TableFunction>(&item.node)) return open_table_function(ctx, *f, sink);
  return std::unexpected(only_tables_and_subqueries());
}

}  // namespace tarvik::core
