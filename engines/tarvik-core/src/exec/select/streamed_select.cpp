// A plain SELECT (no grouping, window or DISTINCT) over rows taken one at a time from their
// source: each row is filtered by WHERE and projected as it comes, so that only the rows the
// answer can hold are kept. Without ORDER BY, or when the source already gives its rows in
// the ORDER BY's order, the source stops once OFFSET plus LIMIT rows have passed the filter;
// under another ORDER BY with a LIMIT only the first OFFSET plus LIMIT rows in that order are
// kept. Every row read is filtered and projected as the kept path would, so an error a read
// row raises is still raised; the rows after the stop are never made.
//
// Anything that could not run the same way here (a clause that fails to compile over the
// source's columns, a LIMIT that fails to evaluate, a subquery, which compiling twice could
// run twice) declines the rows, and the query runs over the row set as before, which reports
// the errors it finds in their usual order.

#include <algorithm>

#include "select_internal.hpp"
#include "tarvik-sql/walk.hpp"

namespace tarvik::core::select {

namespace {

// Whether the expression holds a subquery or a window call.
bool runs_apart(const sql::Expr& expr) {
  bool found = false;
  sql::visit(expr, [&](const sql::Expr& e) {
    const auto* f = e.as<sql::FunctionCall>();
    if (e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>() || (f && f->over)) {
      found = true;
      return sql::Walk::Stop;
    }
    return sql::Walk::Continue;
  });
  return found;
}

}  // namespace

bool mark_columns_read(const Expr& e, std::vector<bool>& read) {
  if (e.kind == ExprKind::Subquery) return false;
  if (e.kind == ExprKind::Column) {
    if (e.index >= read.size()) return false;
    read[e.index] = true;
  }
  for (const auto& c : e.children)
    if (!mark_columns_read(c, read)) return false;
  return true;
}

bool StreamedFilter::columns_read(std::vector<bool>& read) const { return !cond_ || mark_columns_read(*cond_, read); }

bool StreamedFilter::prepare(ExecContext& ctx, const sql::Expr* where, const RowFeedShape& shape) {
  ctx_ = &ctx;
  width_ = shape.columns.size();
  if (!where || shape.filtered) return true;
  if (expr_has_aggregate(*where) || runs_apart(*where)) return false;
  auto cond = compile_expr_ungrouped(statement_scope(ctx, shape.columns), *where);
  if (!cond) return false;
  cond_ = std::move(*cond);
  std::vector<bool> read(width_, false);
  if (mark_columns_read(*cond_, read)) {
    reads_.emplace();
    for (std::size_t i = 0; i < width_; ++i)
      if (read[i]) reads_->push_back(i);
  }
  return true;
}

std::span<const Value> StreamedFilter::join(std::span<const Value> left, std::span<const Value> right) {
  if (right.empty() && left.size() == width_) return left;
  joined_.resize(width_);
  std::copy(left.begin(), left.end(), joined_.begin());
  std::copy(right.begin(), right.end(), joined_.begin() + static_cast<std::ptrdiff_t>(left.size()));
  // The padded row of a LEFT join gives no right values: they are null.
  std::fill(joined_.begin() + static_cast<std::ptrdiff_t>(left.size() + right.size()), joined_.end(), Value::null());
  return joined_;
}

SqlResult<bool> StreamedFilter::passes(std::span<const Value> row) const {
  if (!cond_) return true;
  return eval_condition(*cond_, EvalInput{row, ctx_->params, {}});
}

SqlResult<bool> StreamedFilter::passes(std::span<const Value> left, std::span<const Value> right) {
  if (!cond_) return true;
  if (!reads_) return passes(join(left, right));
  if (right.empty() && left.size() == width_) return passes(left);
  // The columns the clause does not read stay null.
  joined_.resize(width_);
  for (std::size_t i : *reads_) {
    if (i < left.size())
      joined_[i] = left[i];
    else if (i - left.size() < right.size())
      joined_[i] = right[i - left.size()];
    else
      joined_[i] = Value::null();
  }
  return passes(joined_);
}

bool StreamedSelect::may_take(const sql::Select& select, const sql::Query* order_limit) {
  if (select.distinct != sql::Select::Distinct::None && select.distinct != sql::Select::Distinct::All) return false;
  if (!select.group_by.empty() || select.having || !select.windows.empty()) return false;
  for (const auto& item : select.items)
    if (runs_apart(item.expr)) return false;
  if (select.where && runs_apart(*select.where)) return false;
  if (order_limit) {
    for (const auto& item : order_limit->order_by)
      if (runs_apart(*item.expr)) return false;
    if (order_limit->limit && runs_apart(*order_limit->limit)) return false;
    if (order_limit->offset && runs_apart(*order_limit->offset)) return false;
  }
  return true;
}

bool StreamedSelect::open(const RowFeedShape& shape) {
  auto outputs = expand_select_list(select_.items, shape.columns);
  if (!outputs) return false;
  static const std::vector<sql::OrderByItem> no_order;
  const auto& order_by = order_limit_ ? order_limit_->order_by : no_order;
  for (const auto& o : *outputs)
    if (o.expr && expr_has_aggregate(*o.expr)) return false;
  for (const auto& item : order_by)
    if (expr_has_aggregate(*item.expr)) return false;
  if (!filter_.prepare(ctx_, select_.where ? &*select_.where : nullptr, shape)) return false;

  CompileScope scope = statement_scope(ctx_, shape.columns);
  GroupingScope none;
  std::vector<Expr> compiled;
  std::vector<std::optional<DataType>> types(outputs->size());
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const OutputItem& o = (*outputs)[i];
    if (o.column) {
      if (*o.column < shape.types.size()) types[i] = shape.types[*o.column];
      compiled.push_back(Expr::of(ExprKind::Column, *o.column));
      continue;
    }
    auto e = compile_expr(scope, none, *o.expr);
    if (!e) return false;
    if (e->kind == ExprKind::Column && e->index < shape.types.size()) types[i] = shape.types[e->index];
    compiled.push_back(std::move(*e));
  }
  std::vector<OrderValue> order;
  for (const auto& item : order_by) {
    OrderValue v;
    auto output = resolve_order_by_output(*item.expr, *outputs, shape.columns);
    if (!output) return false;
    v.output = *output;
    if (!v.output) {
      auto e = compile_expr(scope, none, *item.expr);
      if (!e) return false;
      v.expr = std::move(*e);
    }
    order.push_back(std::move(v));
  }
  auto limits = limit_values(ctx_, order_limit_);
  if (!limits) return false;

  outputs_ = std::move(*outputs);
  types_ = std::move(types);
  compiled_ = std::move(compiled);
  order_ = std::move(order);
  dirs_ = order_by_directions(order_by);
  limits_ = *limits;
  if (limits_.count) wanted_ = limits_.offset.value_or(0) + *limits_.count;
  sorted_ = order_.empty() || comes_sorted(shape);
  plain_outputs_ = true;
  for (const auto& e : compiled_)
    plain_outputs_ = plain_outputs_ && (e.kind == ExprKind::Const || (e.kind == ExprKind::Column && e.index < shape.columns.size()));
  kept_bound_ = shape.kept_bound;
  past_bound_ = shape.past_bound;
  read_.assign(shape.columns.size(), false);
  read_known_ = filter_.columns_read(read_);
  for (const auto& e : compiled_) read_known_ = read_known_ && mark_columns_read(e, read_);
  for (const auto& o : order_) read_known_ = read_known_ && (o.output || mark_columns_read(o.expr, read_));
  taken_ = true;
  return true;
}

const std::vector<bool>* StreamedSelect::columns_read() const { return read_known_ ? &read_ : nullptr; }

// Only a LIMIT lets the read stop early, and only an ORDER BY of plain columns, all one way
// with the default placing of nulls, names an order a read can give.
std::optional<WantedOrder> StreamedSelect::wanted_order(const std::vector<ScopeColumn>& columns) {
  if (!order_limit_ || !order_limit_->limit || order_limit_->order_by.empty()) return std::nullopt;
  auto limits = limit_values(ctx_, order_limit_);
  if (!limits || !limits->count) return std::nullopt;
  auto outputs = expand_select_list(select_.items, columns);
  if (!outputs) return std::nullopt;
  CompileScope scope = statement_scope(ctx_, columns);
  GroupingScope none;
  auto column_of = [&](const sql::Expr& expr) -> std::optional<std::size_t> {
    auto e = compile_expr(scope, none, expr);
    if (!e || e->kind != ExprKind::Column || e->index >= columns.size()) return std::nullopt;
    return e->index;
  };
  const auto& order_by = order_limit_->order_by;
  auto dirs = order_by_directions(order_by);
  WantedOrder wanted;
  wanted.descending = dirs.front().descending;
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    if (dirs[i].descending != wanted.descending || dirs[i].nulls_first != wanted.descending) return std::nullopt;
    auto output = resolve_order_by_output(*order_by[i].expr, *outputs, columns);
    if (!output) return std::nullopt;
    std::optional<std::size_t> column;
    if (!*output)
      column = column_of(*order_by[i].expr);
    else if (const OutputItem& o = (*outputs)[**output]; o.column)
      column = *o.column;
    else if (o.expr)
      column = column_of(*o.expr);
    if (!column) return std::nullopt;
    wanted.columns.push_back(*column);
  }
  return wanted;
}

// Whether rows in the source's order are already in the ORDER BY's: each item, once those
// naming a column fixed on every row are passed over, names the source's next order column,
// ascending with nulls last (descending with nulls first from a source that says so).
bool StreamedSelect::comes_sorted(const RowFeedShape& shape) const {
  if (shape.single_row) return true;
  std::size_t next = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const Expr* e = order_[i].output ? &compiled_[*order_[i].output] : &order_[i].expr;
    if (e->kind != ExprKind::Column) return false;
    if (std::find(shape.fixed.begin(), shape.fixed.end(), e->index) != shape.fixed.end()) continue;
    if (dirs_[i].descending != shape.descending || dirs_[i].nulls_first != shape.descending) return false;
    if (next == shape.order.size() || shape.order[next] != e->index) return false;
    ++next;
  }
  return true;
}

SqlResult<bool> StreamedSelect::row(std::span<const Value> left, std::span<const Value> right,
                                    std::optional<std::size_t>) {
  // LIMIT 0 wants no row at all, whatever the order.
  if (wanted_ && (*wanted_ == 0 || (sorted_ && passed_ >= *wanted_))) return false;
  std::span<const Value> values = filter_.join(left, right);
  if (!TARVIK_TRY(filter_.passes(values))) return true;
  ++passed_;
  EvalInput in{values, ctx_.params, {}};
  if (plain_outputs_ && !sorted_ && wanted_ && *wanted_ > 0 && ranked_.size() == *wanted_) {
    // A row that cannot enter the full heap is let go on its keys alone: its outputs, mere
    // columns and constants, could not fail to be made.
    probe_keys_.clear();
    for (const auto& item : order_) {
      if (item.output) {
        const Expr& e = compiled_[*item.output];
        probe_keys_.push_back(e.kind == ExprKind::Column ? values[e.index] : e.value);
      } else {
        probe_keys_.push_back(TARVIK_TRY(eval_expr(item.expr, in)));
      }
    }
    if (compare_keys(probe_keys_, ranked_.front().row.keys, dirs_) >= 0) return true;
  }
  ProjectedRow p;
  p.outputs.reserve(compiled_.size());
  for (const auto& e : compiled_) p.outputs.push_back(TARVIK_TRY(eval_expr(e, in)));
  p.keys = TARVIK_TRY(eval_order_values(order_, in, p.outputs));
  if (sorted_) {
    // The rows OFFSET passes over are projected, as the kept path projects them, then let go.
    if (passed_ > limits_.offset.value_or(0)) TARVIK_TRY(keep(std::move(p)));
    return !wanted_ || passed_ < *wanted_;
  }
  if (!wanted_) {
    TARVIK_TRY(keep(std::move(p)));
    return true;
  }
  // The best `wanted_` rows so far, worst on top; a row that ties with the worst came later,
  // and a stable sort would put it after.
  auto later_first = [&](const Ranked& a, const Ranked& b) {
    int c = compare_keys(a.row.keys, b.row.keys, dirs_);
    return c != 0 ? c < 0 : a.seq < b.seq;
  };
  if (ranked_.size() == *wanted_) {
    if (*wanted_ == 0 || compare_keys(p.keys, ranked_.front().row.keys, dirs_) >= 0) return true;
    std::pop_heap(ranked_.begin(), ranked_.end(), later_first);
    ranked_.back() = Ranked{std::move(p), passed_};
  } else {
    if (ranked_.size() == kept_bound_) return std::unexpected(*past_bound_);
    TARVIK_TRY(held_.add(projected_bytes(p)));
    ranked_.push_back(Ranked{std::move(p), passed_});
  }
  std::push_heap(ranked_.begin(), ranked_.end(), later_first);
  return true;
}

SqlResult<void> StreamedSelect::keep(ProjectedRow p) {
  if (kept_.size() == kept_bound_) return std::unexpected(*past_bound_);
  TARVIK_TRY(held_.add(projected_bytes(p)));
  kept_.push_back(std::move(p));
  return {};
}

std::vector<std::vector<Value>> StreamedSelect::finish() {
  std::vector<std::vector<Value>> out;
  if (!ranked_.empty()) {
    std::sort(ranked_.begin(), ranked_.end(), [&](const Ranked& a, const Ranked& b) {
      int c = compare_keys(a.row.keys, b.row.keys, dirs_);
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    for (auto& r : ranked_) kept_.push_back(std::move(r.row));
    ranked_.clear();
  } else if (!sorted_) {
    sort_projected_rows(kept_, dirs_);
  }
  // The sorted path let the rows before OFFSET go already.
  std::size_t skip = sorted_ ? 0 : std::min<std::uint64_t>(limits_.offset.value_or(0), kept_.size());
  std::size_t end = kept_.size();
  if (limits_.count) end = std::min<std::uint64_t>(end, skip + *limits_.count);
  out.reserve(end - skip);
  for (std::size_t i = skip; i < end; ++i) out.push_back(std::move(kept_[i].outputs));
  kept_.clear();
  return out;
}

}  // namespace tarvik::core::select
