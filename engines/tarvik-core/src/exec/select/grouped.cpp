// The grouped projection: rows into groups by the GROUP BY keys, the aggregate values of
// every group, HAVING, then one output row per kept group.
//
// A group's slot values are its key values followed by its aggregate values; compiled
// grouped expressions read keys and aggregates from those slots, and grouped columns from
// the group's first row.

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "select_internal.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::core {

std::string group_key_text(const std::vector<Value>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back('\x01');
    out += value_key_text(values[i]);
  }
  return out;
}

}  // namespace tarvik::core

namespace tarvik::core::select {

namespace {

SqlError not_grouped(const std::string& name) {
  return SqlError::make("42803", "column \"" + name +
                                     "\" must appear in the GROUP BY clause or be used in an aggregate function");
}

struct GroupEntry {
  std::vector<Value> slots;  // key values, then aggregate values
  std::vector<std::size_t> rows;
};

// The compiled keys, with the grouped columns and key texts recorded in `grouping`.
SqlResult<std::vector<Expr>> compile_keys(const CompileScope& scope, const std::vector<sql::Expr>& group_by,
                                          const std::vector<OutputItem>& outputs, GroupingScope& grouping) {
  std::vector<Expr> keys;
  for (std::size_t k = 0; k < group_by.size(); ++k) {
    const sql::Expr& g = group_by[k];
    bool names_one_column = false;
    if (const auto* c = g.as<sql::ColumnRef>(); c && !c->star && c->parts.size() == 1) {
      auto pos = TARVIK_TRY(lookup_column(scope.columns, std::nullopt, ident_to_name(c->parts[0])));
      names_one_column = pos.has_value();
    }
    auto out = TARVIK_TRY(resolve_order_by_output(g, outputs, scope.columns));
    Expr compiled;
    std::optional<std::string> text;
    if (!names_one_column && out && outputs[*out].column) {
      compiled = Expr::of(ExprKind::Column, *outputs[*out].column);
    } else {
      const sql::Expr& key = (!names_one_column && out) ? *outputs[*out].expr : g;
      compiled = TARVIK_TRY(compile_expr_ungrouped(scope, key));
      text = sql::to_sql(key);
    }
    if (compiled.kind == ExprKind::Column) grouping.group_columns.push_back(compiled.index);
    if (text) grouping.group_texts.emplace_back(std::move(*text), static_cast<std::uint32_t>(k));
    keys.push_back(std::move(compiled));
  }
  return keys;
}

// count, sum, avg, min and max without DISTINCT fold each row into the accumulator as it is
// evaluated, instead of keeping every row's arguments first. Evaluation errors of any row
// still come before the accumulator's own (a text given to sum), as when the entries were
// collected in full: the accumulator's first error is held until every row is evaluated.
SqlResult<Value> stream_aggregate(ExecContext& ctx, const RowSet& rows, const AggregateCall& call,
                                  const GroupEntry& group) {
  AggregateAccumulator acc;
  std::optional<SqlError> held;
  for (std::size_t r : group.rows) {
    EvalInput in{rows.rows[r], ctx.params, {}};
    if (call.filter && !TARVIK_TRY(eval_condition(*call.filter, in))) continue;
    Value first;
    for (std::size_t a = 0; a < call.args.size(); ++a) {
      Value v = TARVIK_TRY(eval_expr(call.args[a], in));
      if (a == 0) first = std::move(v);
    }
    for (const auto& k : call.order) TARVIK_TRY(eval_expr(k.expr, in));
    if (held) continue;
    if (auto added = acc.accumulate(call.kind, first); !added) held = std::move(added.error());
  }
  if (held) return std::unexpected(std::move(*held));
  return acc.result(call.kind);
}

bool streams(const AggregateCall& call) {
  return !call.distinct && static_cast<int>(call.kind) <= static_cast<int>(AggregateKind::Max);
}

// The value of every aggregate call over the group's rows, appended to its slots.
SqlResult<void> compute_aggregates(ExecContext& ctx, const RowSet& rows, const std::vector<AggregateCall>& calls,
                                   GroupEntry& group) {
  for (const auto& call : calls) {
    if (streams(call)) {
      group.slots.push_back(TARVIK_TRY(stream_aggregate(ctx, rows, call, group)));
      continue;
    }
    std::vector<AggregateEntry> entries;
    std::unordered_set<std::string> seen;
    for (std::size_t r : group.rows) {
      EvalInput in{rows.rows[r], ctx.params, {}};
      if (call.filter && !TARVIK_TRY(eval_condition(*call.filter, in))) continue;
      AggregateEntry entry;
      entry.args.reserve(call.args.size());
      for (const auto& a : call.args) entry.args.push_back(TARVIK_TRY(eval_expr(a, in)));
      if (call.distinct) {
        if (!entry.args.empty() && entry.args[0].is_null()) continue;
        if (!seen.insert(group_key_text(entry.args)).second) continue;
      }
      entry.order.reserve(call.order.size());
      for (const auto& k : call.order) entry.order.push_back(TARVIK_TRY(eval_expr(k.expr, in)));
      entries.push_back(std::move(entry));
    }
    group.slots.push_back(TARVIK_TRY(eval_aggregate(ctx, call, entries)));
  }
  return {};
}

}  // namespace

SqlResult<std::vector<ProjectedRow>> project_grouped(ExecContext& ctx, const RowSet& rows,
                                                     const std::vector<OutputItem>& outputs,
                                                     const GroupedInput& in,
                                                     std::vector<std::optional<DataType>>&) {
  WindowRegistry windows;
  if (in.named_windows) windows.definitions = *in.named_windows;
  CompileScope scope = statement_scope(ctx, rows.columns);
  GroupingScope grouping;
  std::vector<Expr> keys = TARVIK_TRY(compile_keys(scope, *in.group_by, outputs, grouping));

  std::vector<AggregateCall> aggregates;
  grouping.aggregates = &aggregates;
  grouping.aggregate_slot_base = static_cast<std::uint32_t>(keys.size());
  CompileScope windowed = scope;
  windowed.windows = &windows;

  std::vector<Expr> compiled;
  compiled.reserve(outputs.size());
  for (const auto& o : outputs) {
    if (o.column) {
      bool grouped = false;
      for (auto g : grouping.group_columns) grouped = grouped || g == *o.column;
      if (!grouped) return std::unexpected(not_grouped(rows.columns[*o.column].name));
      compiled.push_back(Expr::of(ExprKind::Column, *o.column));
      continue;
    }
    compiled.push_back(TARVIK_TRY(compile_expr(windowed, grouping, *o.expr)));
  }
  std::optional<Expr> having;
  if (in.having) having = TARVIK_TRY(compile_expr(scope, grouping, *in.having));
  std::vector<OrderValue> order;
  for (const auto& item : *in.order_by) {
    OrderValue v;
    v.output = TARVIK_TRY(resolve_order_by_output(*item.expr, outputs, rows.columns));
    if (!v.output) v.expr = TARVIK_TRY(compile_expr(windowed, grouping, *item.expr));
    order.push_back(std::move(v));
  }
  std::vector<GroupEntry> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  // One list of key values serves every row; only a row that opens a group gives it away.
  std::vector<Value> key_values;
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    EvalInput row_in{rows.rows[r], ctx.params, {}};
    key_values.clear();
    key_values.reserve(keys.size());
    for (const auto& k : keys) key_values.push_back(TARVIK_TRY(eval_expr(k, row_in)));
    auto [it, fresh] = by_key.try_emplace(group_key_text(key_values), groups.size());
    if (fresh) groups.push_back(GroupEntry{std::exchange(key_values, {}), {}});
    groups[it->second].rows.push_back(r);
  }
  // Without GROUP BY there is always exactly one group, even over no rows.
  if (keys.empty() && groups.empty()) groups.emplace_back();

  const std::vector<Value> null_row(rows.columns.size());
  auto representative = [&](const GroupEntry& g) -> const std::vector<Value>& {
    return g.rows.empty() ? null_row : rows.rows[g.rows.front()];
  };
  std::vector<GroupEntry> kept;
  for (auto& group : groups) {
    TARVIK_TRY(compute_aggregates(ctx, rows, aggregates, group));
    if (having && !TARVIK_TRY(eval_condition(*having, EvalInput{representative(group), ctx.params, group.slots}))) {
      continue;
    }
    kept.push_back(std::move(group));
  }
  // Window calls see the kept groups, each one row, and read slots after keys and aggregates.
  if (!windows.calls.empty()) {
    auto base = static_cast<std::uint32_t>(keys.size() + aggregates.size());
    for (auto& e : compiled) rebase_window_slots(e, base);
    for (auto& o : order) {
      if (!o.output) rebase_window_slots(o.expr, base);
    }
    std::vector<WindowRow> wrows;
    wrows.reserve(kept.size());
    for (auto& g : kept) wrows.push_back(WindowRow{&representative(g), &g.slots});
    TARVIK_TRY(apply_window_functions(ctx, windows.calls, wrows));
  }
  std::vector<ProjectedRow> out;
  out.reserve(kept.size());
  for (const auto& group : kept) {
    EvalInput gin{representative(group), ctx.params, group.slots};
    ProjectedRow p;
    p.outputs.reserve(compiled.size());
    for (const auto& e : compiled) p.outputs.push_back(TARVIK_TRY(eval_expr(e, gin)));
    p.keys = TARVIK_TRY(eval_order_values(order, gin, p.outputs));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarvik::core::select
