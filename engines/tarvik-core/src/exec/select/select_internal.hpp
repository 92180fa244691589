#pragma once

// The steps of a SELECT shared among the query executor's files: the expanded select list,
// WHERE, ORDER BY matching and sorting, LIMIT/OFFSET, grouping and aggregate values.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-core/expr/expr.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core::select {

// One entry of the expanded select list: a scope column (from * or t.*) or an expression.
struct OutputItem {
  std::string name;
  std::optional<std::uint32_t> column;
  const sql::Expr* expr = nullptr;  // borrowed from the statement's tree, or `made`
  std::shared_ptr<const sql::Expr> made;  // an item the expansion wrote, as (f(...)).field
};

// A compiled ORDER BY value: a copy of output i, or an expression over the row.
struct OrderValue {
  std::optional<std::size_t> output;
  Expr expr;
};

struct ProjectedRow {
  std::vector<Value> outputs;
  std::vector<Value> keys;
};
// What keeping a projected row costs the statement.
inline std::size_t projected_bytes(const ProjectedRow& p) { return row_bytes(p.outputs) + row_bytes(p.keys); }

struct SortDirection {
  bool descending = false;
  bool nulls_first = false;
};

// The compile scope of the statement over `columns`.

// Select list, WHERE, WINDOW, positions.
SqlResult<std::vector<OutputItem>> expand_select_list(const std::vector<sql::SelectItem>& items,
                                                      const std::vector<ScopeColumn>& scope);
SqlResult<std::vector<std::vector<Value>>> filter_where(ExecContext& ctx, RowSet& rows,
                                                        const sql::Expr* where);
SqlResult<std::vector<sql::WindowSpec>> resolve_named_windows(const std::vector<sql::WindowSpec>& defs);
SqlResult<std::optional<std::size_t>> order_by_position(const sql::Expr& expr, std::size_t output_count);

// ORDER BY, LIMIT and OFFSET.
std::vector<SortDirection> order_by_directions(const std::vector<sql::OrderByItem>& items);
// The per-key rule: negative when a comes first.
int sort_key_order(const Value& a, const Value& b, bool descending, bool nulls_first);
int compare_keys(const std::vector<Value>& a, const std::vector<Value>& b,
                 const std::vector<SortDirection>& dirs);
void sort_projected_rows(std::vector<ProjectedRow>& rows, const std::vector<SortDirection>& dirs);
SqlResult<std::optional<std::size_t>> resolve_order_by_output(const sql::Expr& item,
                                                              const std::vector<OutputItem>& outputs,
                                                              const std::vector<ScopeColumn>& scope);
// LIMIT and OFFSET evaluated; none for an absent clause and for NULL.
struct LimitValues {
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> offset;
};
SqlResult<LimitValues> limit_values(ExecContext& ctx, const sql::Query* limits);
SqlResult<void> apply_limit_offset(ExecContext& ctx, std::vector<std::vector<Value>>& rows,
                                   const sql::Query* limits);
SqlResult<void> order_and_limit(ExecContext& ctx, StatementResult& result, const sql::Query& query);

// Evaluation of compiled lists over one row, with the group's slot values.
SqlResult<std::vector<Value>> eval_order_values(const std::vector<OrderValue>& items,
                                                const EvalInput& in,
                                                const std::vector<Value>& outputs);

// Grouping.
struct GroupedInput {
  const std::vector<sql::Expr>* group_by = nullptr;
  const sql::Expr* having = nullptr;
  const std::vector<sql::OrderByItem>* order_by = nullptr;
  const std::vector<sql::WindowSpec>* named_windows = nullptr;
};
SqlResult<std::vector<ProjectedRow>> project_grouped(ExecContext& ctx, const RowSet& rows,
                                                     const std::vector<OutputItem>& outputs,
                                                     const GroupedInput& in,
                                                     std::vector<std::optional<DataType>>& types);

// A grouped projection compiled over the columns of its rows. The rows come as a whole row
// set (add_rows) or, when it folds, one at a time (fold) as a join makes them; finish gives
// one output row per kept group.
class GroupedProjection {
 public:
  GroupedProjection(ExecContext& ctx, const std::vector<OutputItem>& outputs, const GroupedInput& in);
  GroupedProjection(const GroupedProjection&) = delete;
  GroupedProjection& operator=(const GroupedProjection&) = delete;
  ~GroupedProjection();

  // Rows of a join have their first `left_width` columns from its left side.
  SqlResult<void> prepare(const std::vector<ScopeColumn>& columns, std::size_t left_width = 0);
  // Whether each row can go into its group's one-pass aggregates as it comes: the keys and
  // the aggregate arguments are columns or constants, which cannot fail, and every aggregate
  // is count, sum, avg, min or max without DISTINCT, FILTER or an ORDER BY of its own. Row
  // errors then come from nowhere but the aggregates themselves, which hold them to the end.
  bool folds() const;
  // The columns folding and finishing read, into `read` (one flag per column); false when
  // any column may be read.
  bool columns_read(std::vector<bool>& read) const;
  SqlResult<void> add_rows(const RowSet& rows);
  // One row of a join, its left values then its right ones (none: all null); a group keeps a
  // copy of its first row. `right_row` is the place of the join's right row the row was made
  // from, if any: when every key is a right column, the group found for a right row serves
  // every later row made from it.
  // Fails (53200) only when the group it opens would take the statement past its memory.
  SqlResult<void> fold(std::span<const Value> left, std::span<const Value> right, std::optional<std::size_t> right_row);
  // `rows` is the row set given to add_rows, or one with the columns only.
  SqlResult<std::vector<ProjectedRow>> finish(const RowSet& rows);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Aggregates.
struct AggregateEntry {
  std::vector<Value> args;
  std::vector<Value> order;
};
SqlResult<Value> eval_aggregate(ExecContext& ctx, const AggregateCall& call,
                                std::vector<AggregateEntry>& entries);
void aggregate_entry_order(const std::vector<SortKey>& keys, std::vector<AggregateEntry>& entries);

class AggregateAccumulator {
 public:
  SqlResult<void> accumulate(AggregateKind kind, const Value& v);
  SqlResult<Value> result(AggregateKind kind) const;

 private:
  Numeric exact_sum_;
  bool exact_lost_ = false;
  bool int_valid_ = true;
  std::int64_t int_sum_ = 0;
  // The ints before the first other number, not yet added to exact_sum_: adding each one as
  // a decimal costs more than the rest of the row, and the exact sum is wanted only once a
  // numeric is seen. That value adds them first; an int sum never comes near the decimal's
  // limit, so the exact sum and its overflow are those of adding in row order.
  std::int64_t exact_pending_ = 0;
  void add_pending_to_exact();
  std::optional<Value> best_;
  std::optional<std::vector<double>> vector_sums_;
  std::int64_t rows_ = 0;
  std::int64_t non_null_ = 0;
  double float_sum_ = 0.0;
  bool float_input_unbounded_ = false;  // a float NaN or infinity among the values
  bool saw_numeric_ = false;
  bool saw_float_ = false;
  bool only_ints_ = true;  // every value so far an Int: an overflowing sum stays exact
};

// Marks in `read` the columns the expression reads; false when it may read any (a subquery,
// a column past `read`).
bool mark_columns_read(const Expr& e, std::vector<bool>& read);

// WHERE over rows as a source gives them one at a time (see streamed_select.cpp).
class StreamedFilter {
 public:
  // False when the clause cannot be evaluated here, and the rows are to be kept instead.
  bool prepare(ExecContext& ctx, const sql::Expr* where, const RowFeedShape& shape);
  // The row of a source's left and right values as one list, valid until the next call.
  std::span<const Value> join(std::span<const Value> left, std::span<const Value> right);
  SqlResult<bool> passes(std::span<const Value> row) const;
  // The same over a source's left and right values, of which only the columns the clause
  // reads are put together.
  SqlResult<bool> passes(std::span<const Value> left, std::span<const Value> right);
  // Marks in `read` the columns the clause reads; false when any may be.
  bool columns_read(std::vector<bool>& read) const;

 private:
  ExecContext* ctx_ = nullptr;
  std::size_t width_ = 0;
  std::optional<Expr> cond_;
  std::vector<Value> joined_;
  // The columns the clause reads, or none when it may read any.
  std::optional<std::vector<std::size_t>> reads_;
};

// A plain SELECT that filters, projects, orders and cuts its rows as the source makes them,
// and stops the source once no later row can be part of the answer.
class StreamedSelect final : public JoinedRows {
 public:
  StreamedSelect(ExecContext& ctx, const sql::Select& select, const sql::Query* order_limit)
      : ctx_(ctx), select_(select), order_limit_(order_limit) {}
  static bool may_take(const sql::Select& select, const sql::Query* order_limit);

  bool open(const RowFeedShape& shape) override;
  SqlResult<bool> row(std::span<const Value> left, std::span<const Value> right,
                      std::optional<std::size_t> right_row) override;

  const std::vector<bool>* columns_read() const override;
  std::optional<WantedOrder> wanted_order(const std::vector<ScopeColumn>& columns) override;

  bool taken() const { return taken_; }
  const std::vector<OutputItem>& outputs() const { return outputs_; }
  const std::vector<std::optional<DataType>>& types() const { return types_; }
  // The answer's rows in order, OFFSET and LIMIT applied.
  std::vector<std::vector<Value>> finish();

 private:
  struct Ranked {
    ProjectedRow row;
    std::uint64_t seq = 0;
  };
  bool comes_sorted(const RowFeedShape& shape) const;
  SqlResult<void> keep(ProjectedRow p);

  ExecContext& ctx_;
  const sql::Select& select_;
  const sql::Query* order_limit_;
  bool taken_ = false;
  StreamedFilter filter_;
  std::vector<OutputItem> outputs_;
  std::vector<std::optional<DataType>> types_;
  std::vector<Expr> compiled_;
  std::vector<OrderValue> order_;
  std::vector<SortDirection> dirs_;
  LimitValues limits_;
  std::optional<std::uint64_t> wanted_;  // OFFSET plus LIMIT
  bool sorted_ = false;                  // the rows come in the answer's order
  std::uint64_t passed_ = 0;             // rows that passed WHERE
  std::vector<ProjectedRow> kept_;
  std::vector<Ranked> ranked_;           // a heap, worst row first, under ORDER BY with LIMIT
  bool plain_outputs_ = false;           // every output a column or a constant
  std::vector<Value> probe_keys_;        // the keys of a row weighed against the heap's worst
  std::vector<bool> read_;               // the columns read, when read_known_
  bool read_known_ = false;
  std::size_t kept_bound_ = SIZE_MAX;
  std::optional<SqlError> past_bound_;
  MemoryCharge held_;  // the kept and ranked rows
};

// The SELECT body and other bodies.
SqlResult<StatementResult> execute_select(ExecContext& ctx, const sql::Select& select,
                                          const sql::Query* order_limit);
SqlResult<StatementResult> execute_set_expr(ExecContext& ctx, const sql::Query& body);
StatementResult select_result(std::vector<StatementColumn> columns, std::vector<std::vector<Value>> rows);

// The dates in column `column` of the rows become the timestamps of their midnight.
// `values(row)` gives the values of one row. Fails for a date too far out to be a timestamp.
template <class Row, class Values>
SqlResult<void> dates_to_timestamps(std::vector<Row>& rows, std::size_t column, Values values) {
  for (Row& row : rows) {
    std::vector<Value>& v = values(row);
    if (column < v.size() && v[column].kind() == Value::Kind::Date) v[column] = TARVIK_TRY(v[column].cast(DataType::Timestamp));
  }
  return {};
}

// A column that holds dates in some rows and timestamps in others is a timestamp column, as a
// client told "date" would drop the times of day: its dates become midnight of their day. This
// runs before rows are compared for DISTINCT, so that one point in time is one row. A column
// with a declared type holds that type alone and is passed over.
template <class Row, class Values>
SqlResult<void> widen_mixed_dates(std::vector<Row>& rows, std::size_t width, Values values,
                                  std::span<const std::optional<DataType>> declared = {}) {
  for (std::size_t c = 0; c < width; ++c) {
    if (c < declared.size() && declared[c]) continue;
    bool dates = false;
    bool stamps = false;
    for (Row& row : rows) {
      const std::vector<Value>& v = values(row);
      if (c >= v.size()) continue;
      dates = dates || v[c].kind() == Value::Kind::Date;
      stamps = stamps || v[c].kind() == Value::Kind::Timestamp;
      if (dates && stamps) break;
    }
    if (dates && stamps) TARVIK_TRY(dates_to_timestamps(rows, c, values));
  }
  return {};
}

// The window pass. Each row is evaluated over its scope row with its computed values as
// slots; every call appends one value to every row's computed values, in call order.
struct WindowRow {
  const std::vector<Value>* scope = nullptr;
  std::vector<Value>* computed = nullptr;
};
SqlResult<void> apply_window_functions(ExecContext& ctx, const std::vector<WindowCall>& calls,
                                       std::vector<WindowRow>& rows);
// Points the slots of window calls (numbered from WINDOW_SLOT_BASE) at `base` onwards.
void rebase_window_slots(Expr& e, std::uint32_t base);

}  // namespace tarvik::core::select
