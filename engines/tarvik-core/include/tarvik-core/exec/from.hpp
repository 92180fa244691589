#pragma once

// The FROM clause of a SELECT: each FROM item read into a row set (tables under their SELECT
// privilege and row-level security, CTEs, subqueries, table functions), then joined.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Rows with the scope that names their columns; `types` holds each column's type when known.
struct RowSet {
  std::vector<ScopeColumn> columns;
  std::vector<std::optional<DataType>> types;
  std::vector<std::vector<Value>> rows;
  // Every row is known to satisfy the filter the rows were read for.
  bool filtered = false;
  // What the rows cost the running statement, given back with them.
  MemoryCharge held;
};

// What a row source tells the consumer of its rows before the first one.
struct RowFeedShape {
  const std::vector<ScopeColumn>& columns;
  const std::vector<std::optional<DataType>>& types;
  // The first `left_width` columns come from a join's left side.
  std::size_t left_width = 0;
  // The rows come sorted by these columns, ascending with nulls last, as a stable sort by
  // them would leave the rows in the order they are made; columns in `fixed` hold one value
  // on every row. Empty when the source promises no order.
  std::vector<std::size_t> order;
  std::vector<std::size_t> fixed;
  // The order's columns come descending with nulls first instead, rows equal in them still in
  // the order a stable sort would leave them.
  bool descending = false;
  // At most one row comes, which any order serves.
  bool single_row = false;
  // Every row is known to satisfy the WHERE clause the rows were read for.
  bool filtered = false;
  // How many of its rows a consumer may keep, and what keeping one more fails with: the
  // bound the source itself keeps when its rows are not taken.
  std::size_t kept_bound = SIZE_MAX;
  std::optional<SqlError> past_bound;
};

// Takes the rows of a FROM clause's last join (or of its one table or table function) one at
// a time, as they are made, in place of their row set: a grouped query folds them into its
// groups, a plain one filters and projects them and stops the source at its LIMIT.
class JoinedRows {
 public:
  virtual ~JoinedRows() = default;
  // Told the columns before any row is made; whether it takes the rows. When it does not, the
  // source gives its rows in the row set as usual.
  virtual bool open(const RowFeedShape& shape) = 0;
  // One row, its left values then its right values (a single source gives them all as
  // `left`), valid only during the call. `right_row` is the place of the right row among the
  // join's right rows, or none for the padded row of a LEFT join, whose right values are all
  // null and given as none, and for a single source. False asks the source to stop: no
  // further row is wanted.
  virtual SqlResult<bool> row(std::span<const Value> left, std::span<const Value> right,
                              std::optional<std::size_t> right_row) = 0;
  // Asked once `open` took the rows: the columns whose values are read, or null for any. A
  // source may give the other columns as nulls, without decoding them.
  virtual const std::vector<bool>* columns_read() const { return nullptr; }
  // Asked before a table source chooses how to read, with the columns it will offer: the
  // order, by column positions, in which the sink would stop early, or none.
  virtual std::optional<WantedOrder> wanted_order(const std::vector<ScopeColumn>&) { return std::nullopt; }
};

// The joined rows of the whole FROM clause; an empty clause gives one row of no columns.
// `where` (or null) only helps choose key lookups: the caller still filters by it unless the
// result says it is `filtered`. `sink` (or null) is offered the rows of the last join; when it
// takes them, the row set has the columns and types only.
SqlResult<RowSet> execute_from(ExecContext& ctx, const std::vector<sql::TableRef>& from,
                               const sql::Expr* where, JoinedRows* sink = nullptr);

// One FROM item (a table, a CTE, a subquery with an alias, a table function). `filter` only
// chooses how a table is read; rows are not filtered by it. A table or a table function
// offers its rows to `sink` (or null) as it reads or makes them, as a join does.
SqlResult<RowSet> open_from_item(ExecContext& ctx, const sql::TableRef& item, const sql::Expr* filter,
                                 JoinedRows* sink = nullptr);

// The joined rows one join, or the consumer of its rows, may hold at once, and what holding one
// more fails with.
constexpr std::size_t kMaxJoinedRows = 10'000'000;
SqlError too_many_joined_rows();
// Pairs of rows this thread's joins have checked against their condition so far: how much of
// the cross product a join went through.
std::uint64_t join_pairs_considered();

enum class JoinKind : std::uint8_t { Inner, Left };
// What a pair whose condition cannot be compiled or evaluated does: the join fails, or (for a
// condition taken from a WHERE clause that is evaluated again over the joined rows) the pair
// is kept, as if it had no condition.
enum class ConditionFailure : std::uint8_t { Fails, KeepsRow };
// Joins two row sets: a hash join on the column equalities of `condition` when their values
// allow it, a nested loop otherwise; both give the same rows in the same order.
SqlResult<RowSet> execute_join(ExecContext& ctx, RowSet left, RowSet right, const sql::Expr* condition,
                               JoinKind kind, JoinedRows* sink = nullptr,
                               ConditionFailure failure = ConditionFailure::Fails);

// The conjuncts of the WHERE clause and of ON conditions that narrow single FROM items' rows
// as they are read, before they join (see pushed_filters.cpp); the WHERE clause and each ON
// condition are still evaluated in full where they stand.
struct PushedFilters {
  struct Item {
    const sql::TableRef* item = nullptr;
    std::vector<const sql::Expr*> conjuncts;  // in the order they were met
  };
  std::vector<Item> items;
  // The conjuncts of the WHERE clause, when its FROM clause has more than one item.
  std::vector<const sql::Expr*> where_terms;
  // The conjuncts pushed into the item, or null.
  const std::vector<const sql::Expr*>* of(const sql::TableRef& item) const;
};
PushedFilters plan_pushed_filters(ExecContext& ctx, const std::vector<sql::TableRef>& from, const sql::Expr* where);

// One FROM item (as open_from_item) narrowed by the conjuncts pushed into it, which also
// choose how a table is read: a row they are false or null on is dropped as it is read, one
// they cannot be evaluated on kept. `met` (or null) tells, for rows kept in the row set,
// whether every one of them is known to meet every conjunct pushed into the item.
SqlResult<RowSet> open_pushed_item(ExecContext& ctx, const sql::TableRef& item, const PushedFilters& pushed,
                                   JoinedRows* sink = nullptr, bool* met = nullptr);
// Drops the kept rows on which `condition` is false or null, as open_pushed_item does; keeps
// every row when it does not compile over their columns.
SqlResult<void> narrow_rows(ExecContext& ctx, RowSet& rows, const sql::Expr& condition);

// Joins the left FROM item's rows (narrowed as `pushed` says) to a row set as the item reads
// them, without keeping them, when the condition allows a hash join on one key word (see
// ProbedJoin in join.cpp); joins the item's kept rows with execute_join otherwise. Same rows
// in the same order either way.
// `filtered` tells that every row the join can give meets the WHERE clause the sink is for, which
// then need not evaluate it again.
SqlResult<RowSet> probe_join(ExecContext& ctx, const sql::TableRef& left_item, const PushedFilters& pushed,
                             RowSet right, const sql::Expr& condition, JoinKind kind, JoinedRows* sink = nullptr,
                             bool filtered = false);

// The condition JOIN ... USING (columns) stands for: "left"."c" = "right"."c" AND ..., built
// as a tree so that any name, quotes included, stays one identifier.
SqlResult<sql::Expr> using_join_condition(const std::vector<sql::Ident>& columns, const std::string& left,
                                          const std::string& right);

// The column type a result column's type name names; none for a name that is no column type.
std::optional<DataType> type_from_name(std::string_view name);
// A query result as a row set whose columns all take `qualifier` as their table.
RowSet result_to_row_set(StatementResult result, const std::string& qualifier);
// Renames the first columns of `result` after the alias list (42601 when it is longer).
SqlResult<void> apply_column_aliases(StatementResult& result, const std::vector<sql::Ident>& names);

}  // namespace tarvik::core
