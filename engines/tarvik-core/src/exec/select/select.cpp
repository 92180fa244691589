// One SELECT: FROM, WHERE, the select list, plain or grouped projection, ORDER BY, DISTINCT,
// OFFSET and LIMIT, in that order. ORDER BY runs here, where it can still see FROM columns
// that the select list does not output.

#include <unordered_set>

#include "point_plan.hpp"
#include "select_internal.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-core/exec/nearest_neighbour.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::select {

StatementResult select_result(std::vector<StatementColumn> columns, std::vector<std::vector<Value>> rows) {
  StatementResult r;
  r.command = "SELECT";
  r.columns = std::move(columns);
  r.row_count = rows.size();
  r.rows = std::move(rows);
  return r;
}

namespace {

SqlResult<std::vector<ProjectedRow>> project_rows(ExecContext& ctx, const RowSet& rows,
                                                  const std::vector<OutputItem>& outputs,
                                                  const std::vector<sql::OrderByItem>& order_by,
                                                  const std::vector<sql::WindowSpec>& named_windows,
                                                  std::vector<std::optional<DataType>>& types, MemoryCharge& held) {
  WindowRegistry windows;
  windows.definitions = named_windows;
  CompileScope scope = statement_scope(ctx, rows.columns);
  scope.windows = &windows;
  GroupingScope none;
  // The forms are evaluated below with the statement's own parameters, so a query vector
  // given as one is read once here (bind_vector_operands), not for every row the sort measures.
  std::vector<Expr> compiled;
  compiled.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].column) {
      compiled.push_back(Expr::of(ExprKind::Column, *outputs[i].column));
      continue;
    }
    Expr e = TARVIK_TRY(compile_expr(scope, none, *outputs[i].expr));
    if (e.kind == ExprKind::Column && e.index < rows.types.size()) types[i] = rows.types[e.index];
    bind_vector_operands(e, ctx.params);
    compiled.push_back(std::move(e));
  }
  std::vector<OrderValue> order;
  for (const auto& item : order_by) {
    OrderValue v;
    v.output = TARVIK_TRY(resolve_order_by_output(*item.expr, outputs, rows.columns));
    if (!v.output) {
      v.expr = TARVIK_TRY(compile_expr(scope, none, *item.expr));
      bind_vector_operands(v.expr, ctx.params);
    }
    order.push_back(std::move(v));
  }
  // Window values are computed over every row that passed WHERE, before ORDER BY and LIMIT.
  std::vector<std::vector<Value>> computed(rows.rows.size());
  if (!windows.calls.empty()) {
    for (auto& e : compiled) rebase_window_slots(e, 0);
    for (auto& o : order) {
      if (!o.output) rebase_window_slots(o.expr, 0);
    }
    std::vector<WindowRow> wrows;
    wrows.reserve(rows.rows.size());
    for (std::size_t r = 0; r < rows.rows.size(); ++r) wrows.push_back(WindowRow{&rows.rows[r], &computed[r]});
    TARVIK_TRY(apply_window_functions(ctx, windows.calls, wrows));
  }
  std::vector<ProjectedRow> out;
  out.reserve(rows.rows.size());
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    TARVIK_TRY(check_interrupt());  // the output expressions may cost far more than the read
    EvalInput in{rows.rows[r], ctx.params, computed[r]};
    ProjectedRow p;
    p.outputs.reserve(compiled.size());
    for (const auto& e : compiled) p.outputs.push_back(TARVIK_TRY(eval_expr(e, in)));
    p.keys = TARVIK_TRY(eval_order_values(order, in, p.outputs));
    TARVIK_TRY(held.add(projected_bytes(p)));
    out.push_back(std::move(p));
  }
  return out;
}

bool is_aggregate_call(const sql::FunctionCall& f) {
  auto name = resolve_relation_name(f.name);
  if (!name || !aggregate_kind(*name, f.star)) return false;
  // The two-argument spatial forms are plain functions.
  return !((*name == "st_union" || *name == "st_collect") && f.args.size() == 2 && !f.star);
}

// Whether the expression calls an aggregate that makes the SELECT grouped: one without
// OVER, outside subqueries. An aggregate with OVER is a window call; its arguments may
// still hold a grouping aggregate, as in sum(count(*)) OVER ().
bool has_grouping_aggregate(const sql::Expr& expr) {
  bool found = false;
  sql::visit(expr, [&](const sql::Expr& e) {
    if (const auto* q = e.as<sql::Subquery>()) {
      if (q->needle && has_grouping_aggregate(**q->needle)) found = true;
      return found ? sql::Walk::Stop : sql::Walk::Skip;
    }
    if (const auto* q = e.as<sql::QuantifiedSubquery>()) {
      found = has_grouping_aggregate(*q->left);
      return found ? sql::Walk::Stop : sql::Walk::Skip;
    }
    if (const auto* f = e.as<sql::FunctionCall>()) {
      if (!f->over) {
        if (!is_aggregate_call(*f)) return sql::Walk::Continue;
        found = true;
        return sql::Walk::Stop;
      }
      for (const auto& a : f->args) found = found || has_grouping_aggregate(a);
      for (const auto& p : (*f->over)->partition_by) found = found || has_grouping_aggregate(p);
      for (const auto& o : (*f->over)->order_by) found = found || has_grouping_aggregate(*o.expr);
      return found ? sql::Walk::Stop : sql::Walk::Skip;
    }
    return sql::Walk::Continue;
  });
  return found;
}

bool is_grouped(const sql::Select& select, const std::vector<OutputItem>& outputs,
                const std::vector<sql::OrderByItem>& order_by) {
  if (!select.group_by.empty() || select.having) return true;
  for (const auto& o : outputs) {
    if (o.expr && has_grouping_aggregate(*o.expr)) return true;
  }
  for (const auto& item : order_by) {
    if (has_grouping_aggregate(*item.expr)) return true;
  }
  return false;
}

// is_grouped before the select list is expanded: a star stands for plain columns only.
bool grouped_form(const sql::Select& select, const std::vector<sql::OrderByItem>& order_by) {
  if (!select.group_by.empty() || select.having) return true;
  for (const auto& item : select.items)
    if (has_grouping_aggregate(item.expr)) return true;
  for (const auto& item : order_by)
    if (has_grouping_aggregate(*item.expr)) return true;
  return false;
}

bool has_subquery(const sql::Expr& expr) {
  bool found = false;
  sql::visit(expr, [&](const sql::Expr& e) {
    if (e.as<sql::Subquery>() || e.as<sql::QuantifiedSubquery>()) {
      found = true;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return found;
}

// A grouped query over a join (or a table or a table function) folds the rows into its
// groups as the source makes them, instead of keeping them all first. It takes them only when
// the grouping compiles over the source's columns and folds (see GroupedProjection::folds),
// and WHERE, if any, compiles there too: then nothing but WHERE, which is evaluated on each row
// in the order the rows come as over a kept row set, can fail on a row. Anything else
// declines, and the query runs over the row set as usual, which also reports the errors it
// finds. The statement has no subquery outside FROM, so compiling once more for this has
// nothing to run.
class GroupedJoin final : public JoinedRows {
 public:
  GroupedJoin(ExecContext& ctx, const sql::Select& select, const std::vector<sql::OrderByItem>& order_by)
      : ctx_(ctx), select_(select), order_by_(order_by) {}

  static bool may_take(const sql::Select& select, const std::vector<sql::OrderByItem>& order_by) {
    if (select.group_by_distinct || !select.windows.empty()) return false;
    if (select.where && has_subquery(*select.where)) return false;
    for (const auto& item : select.items)
      if (has_subquery(item.expr)) return false;
    for (const auto& g : select.group_by)
      if (g.is<sql::GroupingSet>() || has_subquery(g)) return false;
    if (select.having && has_subquery(*select.having)) return false;
    for (const auto& item : order_by)
      if (has_subquery(*item.expr)) return false;
    return true;
  }

  // A query of nothing but min(c), or nothing but max(c), of one column c over all rows has
  // its answer in the first row, in c's order, whose c is not null: a read in that order stops
  // there. The other rows could change nothing, nor fail: their values are only compared.
  std::optional<WantedOrder> wanted_order(const std::vector<ScopeColumn>& columns) override {
    if (!select_.group_by.empty() || select_.having || !order_by_.empty() || select_.items.empty() ||
        select_.distinct == sql::Select::Distinct::On)
      return std::nullopt;
    std::optional<bool> descending;
    const sql::Expr* column = nullptr;
    for (const auto& item : select_.items) {
      const auto* call = item.expr.as<sql::FunctionCall>();
      if (!call || call->name.parts.size() != 1 || call->args.size() != 1 || call->star || call->variadic ||
          !call->arg_names.empty() || !call->order_by.empty() || call->filter || call->over)
        return std::nullopt;
      const std::string name = ident_to_name(call->name.parts[0]);
      if (name != "min" && name != "max") return std::nullopt;
      if (descending && *descending != (name == "max")) return std::nullopt;
      descending = name == "max";
      if (!call->args[0].is<sql::ColumnRef>() || (column && !(*column == call->args[0]))) return std::nullopt;
      column = &call->args[0];
    }
    GroupingScope none;
    auto e = compile_expr(statement_scope(ctx_, columns), none, *column);
    if (!e || e->kind != ExprKind::Column || e->index >= columns.size()) return std::nullopt;
    extreme_of_ = e->index;
    extreme_descending_ = *descending;
    return WantedOrder{{e->index}, *descending, true};
  }

  bool open(const RowFeedShape& shape) override {
    auto outputs = expand_select_list(select_.items, shape.columns);
    if (!outputs || !is_grouped(select_, *outputs, order_by_)) return false;
    if (!filter_.prepare(ctx_, select_.where ? &*select_.where : nullptr, shape)) return false;
    filtering_ = select_.where && !shape.filtered;
    outputs_ = std::move(*outputs);
    GroupedInput in{&select_.group_by, select_.having ? &*select_.having : nullptr, &order_by_, &no_windows_};
    grouped_.emplace(ctx_, outputs_, in);
    if (!grouped_->prepare(shape.columns, shape.left_width) || !grouped_->folds()) {
      grouped_.reset();
      return false;
    }
    if (extreme_of_) {
      const std::size_t c = *extreme_of_;
      const bool fixed = std::find(shape.fixed.begin(), shape.fixed.end(), c) != shape.fixed.end();
      const bool in_order = !shape.order.empty() && shape.order.front() == c && shape.descending == extreme_descending_;
      if (!shape.single_row && !fixed && !in_order) extreme_of_.reset();
    }
    return true;
  }
  SqlResult<bool> row(std::span<const Value> left, std::span<const Value> right,
                      std::optional<std::size_t> right_row) override {
    if (filtering_ && !TARVIK_TRY(filter_.passes(left, right))) return true;
    TARVIK_TRY(grouped_->fold(left, right, right_row));
    return !(extreme_of_ && *extreme_of_ < left.size() && !left[*extreme_of_].is_null());
  }

  const std::vector<bool>* columns_read() const override {
    if (!grouped_ || !grouped_->columns_read(read_)) return nullptr;
    if (filtering_ && !filter_.columns_read(read_)) return nullptr;
    return &read_;
  }

  // The folded groups, when the join gave its rows here.
  GroupedProjection* taken() { return grouped_ ? &*grouped_ : nullptr; }
  const std::vector<OutputItem>& outputs() const { return outputs_; }

 private:
  ExecContext& ctx_;
  const sql::Select& select_;
  const std::vector<sql::OrderByItem>& order_by_;
  const std::vector<sql::WindowSpec> no_windows_;
  std::vector<OutputItem> outputs_;
  StreamedFilter filter_;
  bool filtering_ = false;
  std::optional<GroupedProjection> grouped_;
  mutable std::vector<bool> read_;
  std::optional<std::size_t> extreme_of_;  // the column whose first non-null value ends the read
  bool extreme_descending_ = false;
};

}  // namespace

SqlResult<StatementResult> execute_select(ExecContext& ctx, const sql::Select& select,
                                          const sql::Query* order_limit) {
  if (select.distinct == sql::Select::Distinct::On) {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "DISTINCT ON is not supported yet"));
  }
  if (auto looked_up = TARVIK_TRY(run_point_select(ctx, select, order_limit, nullptr))) return std::move(*looked_up);
  if (auto ends = TARVIK_TRY(both_ends_selects(ctx, select, order_limit))) {
    StatementResult low = TARVIK_TRY(execute_select(ctx, ends->first, nullptr));
    StatementResult high = TARVIK_TRY(execute_select(ctx, ends->second, nullptr));
    if (low.rows.size() == 1 && high.rows.size() == 1) {
      // Each item's value and column from the read of its end, in the order written.
      std::vector<StatementColumn> columns;
      std::vector<Value> row;
      std::size_t next_low = 0, next_high = 0;
      for (const auto& item : select.items) {
        const bool is_max = ident_to_name(item.expr.as<sql::FunctionCall>()->name.parts[0]) == "max";
        StatementResult& from = is_max ? high : low;
        std::size_t& next = is_max ? next_high : next_low;
        columns.push_back(std::move(from.columns.at(next)));
        row.push_back(std::move(from.rows[0].at(next)));
        ++next;
      }
      std::vector<std::vector<Value>> rows;
      rows.push_back(std::move(row));
      return select_result(std::move(columns), std::move(rows));
    }
  }
  bool distinct = select.distinct == sql::Select::Distinct::Distinct;

  static const std::vector<sql::OrderByItem> no_order;
  const auto& order_by = order_limit ? order_limit->order_by : no_order;
  std::optional<GroupedJoin> folding;
  std::optional<StreamedSelect> streaming;
  RowSet rows;
  if (select.from.empty()) {
    rows.rows.emplace_back();
  } else {
    auto nearest = detect_nearest_neighbour_query(ctx, select, order_limit);
    // A nearest-neighbour read keeps its own order and count.
    JoinedRows* sink = nullptr;
    if (grouped_form(select, order_by)) {
      if (GroupedJoin::may_take(select, order_by)) sink = &folding.emplace(ctx, select, order_by);
    } else if (!nearest && StreamedSelect::may_take(select, order_limit)) {
      sink = &streaming.emplace(ctx, select, order_limit);
    }
    offer_nearest_neighbour(nearest ? &*nearest : nullptr);
    auto from = execute_from(ctx, select.from, select.where ? &*select.where : nullptr, sink);
    offer_nearest_neighbour(nullptr);
    rows = TARVIK_TRY(std::move(from));
  }
  rows.types.resize(rows.columns.size());
  if (streaming && streaming->taken()) {
    const auto& outputs = streaming->outputs();
    std::vector<std::vector<Value>> out = streaming->finish();
    TARVIK_TRY(widen_mixed_dates(out, outputs.size(), [](std::vector<Value>& row) -> std::vector<Value>& { return row; },
                                 streaming->types()));
    std::vector<StatementColumn> columns;
    columns.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i)
      columns.push_back(StatementColumn{outputs[i].name, result_column_type_name(streaming->types()[i], out, i)});
    return select_result(std::move(columns), std::move(out));
  }
  GroupedProjection* folded = folding ? folding->taken() : nullptr;
  if (!folded) rows.rows = TARVIK_TRY(filter_where(ctx, rows, select.where ? &*select.where : nullptr));

  std::vector<OutputItem> outputs =
      folded ? folding->outputs() : TARVIK_TRY(expand_select_list(select.items, rows.columns));
  if (select.group_by_distinct) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this GROUP BY form is not supported"));
  for (const auto& g : select.group_by) {
    if (g.is<sql::GroupingSet>()) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this GROUP BY form is not supported"));
  }
  bool grouped = is_grouped(select, outputs, order_by);
  auto named_windows = TARVIK_TRY(resolve_named_windows(select.windows));

  std::vector<std::optional<DataType>> types(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].column) types[i] = rows.types[*outputs[i].column];
  }
  std::vector<ProjectedRow> projected;
  MemoryCharge projected_held;
  if (folded) {
    projected = TARVIK_TRY(folded->finish(rows));
  } else if (grouped) {
    GroupedInput in{&select.group_by, select.having ? &*select.having : nullptr, &order_by, &named_windows};
    projected = TARVIK_TRY(project_grouped(ctx, rows, outputs, in, types));
  } else {
    projected = TARVIK_TRY(project_rows(ctx, rows, outputs, order_by, named_windows, types, projected_held));
  }
  TARVIK_TRY(widen_mixed_dates(projected, outputs.size(), [](ProjectedRow& p) -> std::vector<Value>& { return p.outputs; }, types));
  if (!order_by.empty()) sort_projected_rows(projected, order_by_directions(order_by));

  std::vector<std::vector<Value>> out;
  out.reserve(projected.size());
  if (distinct) {
    std::unordered_set<std::string> seen;
    MemoryCharge seen_held;
    for (auto& p : projected) {
      auto [at, fresh] = seen.insert(group_key_text(p.outputs));
      if (!fresh) continue;
      // A set entry: its node, its bucket and the key text.
      TARVIK_TRY(seen_held.add(at->capacity() + 64));
      out.push_back(std::move(p.outputs));
    }
  } else {
    for (auto& p : projected) out.push_back(std::move(p.outputs));
  }
  TARVIK_TRY(apply_limit_offset(ctx, out, order_limit));

  std::vector<StatementColumn> columns;
  columns.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    columns.push_back(StatementColumn{outputs[i].name, result_column_type_name(types[i], out, i)});
  }
  return select_result(std::move(columns), std::move(out));
}

}  // namespace tarvik::core::select

namespace tarvik::core {

SqlResult<std::optional<std::pair<sql::Select, sql::Select>>> both_ends_selects(ExecContext& ctx,
                                                                                const sql::Select& select,
                                                                                const sql::Query* order_limit) {
  using Ends = std::optional<std::pair<sql::Select, sql::Select>>;
  if (select.from.size() != 1 || select.where || !select.group_by.empty() || select.having || !select.windows.empty() ||
      select.distinct != sql::Select::Distinct::None || select.items.size() < 2)
    return Ends{};
  if (order_limit && (!order_limit->order_by.empty() || order_limit->limit || order_limit->offset ||
                      order_limit->fetch || order_limit->with_ties))
    return Ends{};
  const sql::Expr* column = nullptr;
  bool any_min = false, any_max = false;
  for (const auto& item : select.items) {
    const auto* call = item.expr.as<sql::FunctionCall>();
    if (!call || call->name.parts.size() != 1 || call->args.size() != 1 || call->star || call->variadic ||
        !call->arg_names.empty() || !call->order_by.empty() || call->filter || call->over)
      return Ends{};
    const std::string name = ident_to_name(call->name.parts[0]);
    if (name != "min" && name != "max") return Ends{};
    (name == "max" ? any_max : any_min) = true;
    const auto* ref = call->args[0].as<sql::ColumnRef>();
    if (!ref || ref->star || ref->parts.empty() || (column && !(*column == call->args[0]))) return Ends{};
    column = &call->args[0];
  }
  if (!any_min || !any_max) return Ends{};
  // Only a stored table, whose column leads a whole index or the primary key, is read from
  // each end; otherwise two reads would each read every row, and the one read stays.
  const auto* table = std::get_if<sql::TableName>(&select.from.front().node);
  if (!table || (table->alias && !table->alias->columns.empty())) return Ends{};
  if (table->name.parts.size() == 1 && ctx.ctes.contains(ident_to_name(table->name.parts[0]))) return Ends{};
  auto name = resolve_relation_name(table->name);
  if (!name) return Ends{};
  if (auto view = find_view(ctx.tx, *name); !view || *view) return Ends{};
  auto def = require_shared_table(ctx, *name);
  if (!def || !*def) return Ends{};
  const std::string c = ident_to_name(column->as<sql::ColumnRef>()->parts.back());
  bool leads = !(*def)->primary_key.empty() && (*def)->primary_key.front() == c;
  for (const auto& index : (*def)->indexes)
    leads = leads || (index.method.kind == IndexMethod::Kind::Btree && !index.predicate && index.exprs.empty() &&
                      !index.columns.empty() && index.columns.front() == c);
  if (!leads) return Ends{};
  std::pair<sql::Select, sql::Select> ends{select, select};
  for (auto* end : {&ends.first, &ends.second}) {
    const bool max = end == &ends.second;
    std::erase_if(end->items, [&](const sql::SelectItem& item) {
      return (ident_to_name(item.expr.as<sql::FunctionCall>()->name.parts[0]) == "max") != max;
    });
  }
  return Ends{std::move(ends)};
}

std::optional<WantedOrder> select_wanted_order(ExecContext& ctx, const sql::Select& select, const sql::Query* order_limit,
                                               const std::vector<ScopeColumn>& columns) {
  using namespace select;
  static const std::vector<sql::OrderByItem> no_order;
  const auto& order_by = order_limit ? order_limit->order_by : no_order;
  if (select.from.size() != 1 || select.distinct == sql::Select::Distinct::On) return std::nullopt;
  if (grouped_form(select, order_by)) {
    if (!GroupedJoin::may_take(select, order_by)) return std::nullopt;
    return GroupedJoin(ctx, select, order_by).wanted_order(columns);
  }
  if (detect_nearest_neighbour_query(ctx, select, order_limit) || !StreamedSelect::may_take(select, order_limit))
    return std::nullopt;
  return StreamedSelect(ctx, select, order_limit).wanted_order(columns);
}

}  // namespace tarvik::core
