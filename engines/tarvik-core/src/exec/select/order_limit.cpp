// Ordering and cutting of query results: the per-key rule shared by ORDER BY, window
// ordering and ordered aggregates, ORDER BY over output columns, LIMIT and OFFSET. Sort keys
// are computed once per row before sorting, so the comparator never evaluates anything.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "select_internal.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::select {

std::vector<SortDirection> order_by_directions(const std::vector<sql::OrderByItem>& items) {
  std::vector<SortDirection> dirs;
  dirs.reserve(items.size());
  for (const auto& item : items) dirs.push_back(SortDirection{item.descending(), item.nulls_first()});
  return dirs;
}

int sort_key_order(const Value& a, const Value& b, bool descending, bool nulls_first) {
  bool an = a.is_null();
  bool bn = b.is_null();
  if (an && bn) return 0;
  // Null placement follows nulls_first alone; DESC only reverses the order of values.
  if (an) return nulls_first ? -1 : 1;
  if (bn) return nulls_first ? 1 : -1;
  auto o = a.sort_cmp(b);
  int r = o < 0 ? -1 : (o > 0 ? 1 : 0);
  return descending ? -r : r;
}

int compare_keys(const std::vector<Value>& a, const std::vector<Value>& b,
                 const std::vector<SortDirection>& dirs) {
  for (std::size_t i = 0; i < dirs.size() && i < a.size() && i < b.size(); ++i) {
    int r = sort_key_order(a[i], b[i], dirs[i].descending, dirs[i].nulls_first);
    if (r != 0) return r;
  }
  return 0;
}

namespace {

// A key that orders as the value does among values of its kind: ints with the sign bit
// flipped, floats (zero of either sign as one, every NaN as one, above all numbers) by the
// usual mapping of their bits to unsigned order.
std::uint64_t int_word(std::int64_t i) { return static_cast<std::uint64_t>(i) ^ (1ULL << 63); }
std::uint64_t float_word(double d) {
  if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
  if (d == 0) d = 0;
  const auto bits = std::bit_cast<std::uint64_t>(d);
  return bits & (1ULL << 63) ? ~bits : bits | (1ULL << 63);
}

// Sorts by words when every key position holds ints alone or floats alone (and nulls): the
// comparator then reads two arrays instead of comparing values. False, with the rows
// untouched, when some position holds anything else.
bool sort_by_words(std::vector<ProjectedRow>& rows, const std::vector<SortDirection>& dirs) {
  const std::size_t n = rows.size(), k = dirs.size();
  for (const auto& r : rows)
    if (r.keys.size() < k) return false;
  std::vector<std::uint64_t> words(n * k);
  std::vector<std::uint8_t> nulls(n * k);
  for (std::size_t c = 0; c < k; ++c) {
    Value::Kind kind = Value::Kind::Null;
    for (std::size_t r = 0; r < n; ++r) {
      const Value& v = rows[r].keys[c];
      if (v.is_null()) {
        nulls[r * k + c] = 1;
        continue;
      }
      if (kind == Value::Kind::Null) kind = v.kind();
      if (v.kind() != kind) return false;
      if (kind == Value::Kind::Int)
        words[r * k + c] = int_word(v.as_int());
      else if (kind == Value::Kind::Float)
        words[r * k + c] = float_word(v.as_float());
      else
        return false;
    }
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    for (std::size_t c = 0; c < k; ++c) {
      const bool an = nulls[a * k + c], bn = nulls[b * k + c];
      if (an || bn) {
        if (an && bn) continue;
        // Null placement follows nulls_first alone, as in sort_key_order.
        return an == dirs[c].nulls_first;
      }
      const std::uint64_t x = words[a * k + c], y = words[b * k + c];
      if (x != y) return dirs[c].descending ? x > y : x < y;
    }
    return false;
  });
  std::vector<ProjectedRow> sorted;
  sorted.reserve(n);
  for (std::uint32_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return true;
}

}  // namespace

void sort_projected_rows(std::vector<ProjectedRow>& rows, const std::vector<SortDirection>& dirs) {
  if (rows.size() < 2) return;
  if (rows.size() <= UINT32_MAX && sort_by_words(rows, dirs)) return;
  std::stable_sort(rows.begin(), rows.end(), [&](const ProjectedRow& a, const ProjectedRow& b) {
    return compare_keys(a.keys, b.keys, dirs) < 0;
  });
}

namespace {

// "#" and the scope position when the item stands for exactly one scope column, else the
// expression's text: two outputs of the same name are the same column when these agree.
std::string output_identity_key(const OutputItem& item, const std::vector<ScopeColumn>& scope) {
  if (item.column) return "#" + std::to_string(*item.column);
  if (const auto* c = item.expr->as<sql::ColumnRef>(); c && !c->star && !c->parts.empty() && c->parts.size() <= 2) {
    std::optional<std::string> qualifier;
    if (c->parts.size() == 2) qualifier = ident_to_name(c->parts[0]);
    auto pos = lookup_column(scope, qualifier, ident_to_name(c->parts.back()));
    if (pos && *pos) return "#" + std::to_string(**pos);
  }
  return sql::to_sql(*item.expr);
}

}  // namespace

SqlResult<std::optional<std::size_t>> resolve_order_by_output(const sql::Expr& item,
                                                              const std::vector<OutputItem>& outputs,
                                                              const std::vector<ScopeColumn>& scope) {
  auto pos = TARVIK_TRY(order_by_position(item, outputs.size()));
  if (pos) return pos;
  const auto* c = item.as<sql::ColumnRef>();
  if (!c || c->star || c->parts.size() != 1) return std::optional<std::size_t>{};
  std::string name = ident_to_name(c->parts[0]);
  std::optional<std::size_t> first;
  std::string first_key;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].name != name) continue;
    std::string key = output_identity_key(outputs[i], scope);
    if (!first) {
      first = i;
      first_key = std::move(key);
    } else if (key != first_key) {
      return std::unexpected(SqlError::make(sqlstate::ambiguous_column, "ORDER BY \"" + name + "\" is ambiguous"));
    }
  }
  return first;
}

SqlResult<std::vector<Value>> eval_order_values(const std::vector<OrderValue>& items, const EvalInput& in,
                                                const std::vector<Value>& outputs) {
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const auto& item : items) {
    if (item.output) keys.push_back(outputs[*item.output]);
    else keys.push_back(TARVIK_TRY(eval_expr(item.expr, in)));
  }
  return keys;
}

namespace {

// One LIMIT or OFFSET value: none for no expression and for NULL.
SqlResult<std::optional<std::uint64_t>> limit_count(ExecContext& ctx, const std::optional<sql::Expr>& expr,
                                                    std::string_view name) {
  if (!expr) return std::optional<std::uint64_t>{};
  CompileScope scope = statement_scope(ctx, {});
  Expr compiled = TARVIK_TRY(compile_expr_ungrouped(scope, *expr));
  Value v = TARVIK_TRY(eval_expr(compiled, std::span<const Value>{}, ctx.params));
  if (v.is_null()) return std::optional<std::uint64_t>{};
  Value n = TARVIK_TRY(v.cast(DataType::Int));
  if (n.kind() != Value::Kind::Int) return std::optional<std::uint64_t>{};
  if (n.as_int() < 0) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, std::string(name) + " must not be negative"));
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(n.as_int())};
}

}  // namespace

SqlResult<LimitValues> limit_values(ExecContext& ctx, const sql::Query* limits) {
  if (!limits) return LimitValues{};
  auto count = TARVIK_TRY(limit_count(ctx, limits->limit, "LIMIT"));
  auto offset = TARVIK_TRY(limit_count(ctx, limits->offset, "OFFSET"));
  return LimitValues{count, offset};
}

SqlResult<void> apply_limit_offset(ExecContext& ctx, std::vector<std::vector<Value>>& rows,
                                   const sql::Query* limits) {
  if (!limits) return {};
  auto [count, offset] = TARVIK_TRY(limit_values(ctx, limits));
  std::uint64_t skip = std::min<std::uint64_t>(offset.value_or(0), rows.size());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(skip));
  if (count && *count < rows.size()) rows.resize(static_cast<std::size_t>(*count));
  return {};
}

SqlResult<void> order_and_limit(ExecContext& ctx, StatementResult& result, const sql::Query& query) {
  if (!query.order_by.empty()) {
    std::vector<ScopeColumn> columns;
    for (const auto& c : result.columns) columns.push_back(ScopeColumn{"", c.name});
    CompileScope scope = statement_scope(ctx, columns);
    std::vector<Expr> items;
    for (const auto& item : query.order_by) {
      if (auto pos = TARVIK_TRY(order_by_position(*item.expr, columns.size()))) {
        items.push_back(Expr::of(ExprKind::Column, static_cast<std::uint32_t>(*pos)));
      } else {
        items.push_back(TARVIK_TRY(compile_expr_ungrouped(scope, *item.expr)));
      }
    }
    auto dirs = order_by_directions(query.order_by);
    std::vector<ProjectedRow> entries;
    entries.reserve(result.rows.size());
    // The rows to sort and their keys.
    MemoryCharge held;
    TARVIK_TRY(held.add(rows_bytes(result.rows)));
    for (auto& row : result.rows) {
      ProjectedRow e;
      for (const auto& item : items) e.keys.push_back(TARVIK_TRY(eval_expr(item, row, ctx.params)));
      TARVIK_TRY(held.add(projected_bytes(e)));
      entries.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].outputs = std::move(result.rows[i]);
    sort_projected_rows(entries, dirs);
    for (std::size_t i = 0; i < entries.size(); ++i) result.rows[i] = std::move(entries[i].outputs);
  }
  TARVIK_TRY(apply_limit_offset(ctx, result.rows, &query));
  result.row_count = result.rows.size();
  return {};
}

}  // namespace tarvik::core::select
