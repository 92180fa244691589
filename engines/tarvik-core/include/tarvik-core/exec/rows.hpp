#pragma once

// Stored rows of a table: keys of rows and index entries, full scans, and row sources that
// read by primary-key, unique or index lookup when the WHERE condition fixes a key.
//
//   'r' table  primary-key values            -> the row
//   'u' table  constraint  key values        -> the row key   (no suffix: equal values compete)
//   'i' table  index       key values  row key -> the row key (the suffix keeps equal values apart)
//
// A row with a null in any unique key part has no entry there, so nulls never conflict. An
// index entry holds the values before the first null (none at all: no entry), so a lookup of
// the leading parts still finds a row whose later parts are null, and an equality never
// finds a null. Key parts over expressions hold their numbers
// as numerics (1, 1.0 and 1.00 give one key); plain column parts keep the column's own kind.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-core/expr/expr.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// A stored row: its key in the "data" tree and its values in column order.
struct KeyedRow {
  std::string key;
  std::vector<Value> values;
};

// The compiled key parts of one index or constraint definition, cached in
// ExecContext::compiled for the statement: per part a column position or an expression, and
// the compiled partial-index condition.
struct CompiledExprEntry {
  std::vector<std::optional<std::size_t>> columns;  // set for column parts
  std::vector<std::optional<Expr>> exprs;           // set for expression parts
  std::optional<Expr> predicate;
};

// The key parts of a unique constraint or index: the expression list when it is not empty
// (an entry naming a column is that column), else the column list.
struct KeyParts {
  const std::vector<std::string>& columns;
  const std::vector<std::string>& exprs;
  const std::vector<std::optional<DataType>>& expr_types;
  const std::optional<std::string>& predicate;

  static KeyParts of(const UniqueDef& u) { return {u.columns, u.exprs, u.expr_types, u.predicate}; }
  static KeyParts of(const IndexDef& i) { return {i.columns, i.exprs, i.expr_types, i.predicate}; }
  std::size_t size() const { return exprs.empty() ? columns.size() : exprs.size(); }
  const std::string& part(std::size_t i) const { return exprs.empty() ? columns[i] : exprs[i]; }
};

// 'r', the table id, the encoded primary-key values (23502 "key columns cannot be null").
SqlResult<std::string> row_key(const TableDef& def, std::span<const Value> row);
// The row's 'u' entry key; none when a partial constraint's condition excludes the row.
SqlResult<std::optional<std::string>> unique_index_key(ExecContext& ctx, const TableDef& def,
                                                       const UniqueDef& unique,
                                                       std::span<const Value> row);
// The row's 'i' entry key; none when a partial index's condition excludes the row.
SqlResult<std::optional<std::string>> index_entry_key(ExecContext& ctx, const TableDef& def,
                                                      const IndexDef& index,
                                                      std::span<const Value> row,
                                                      std::string_view row_key);
// The key values of the row for `parts`; none when the predicate does not hold for the row
// or a value is null.
SqlResult<std::optional<std::vector<Value>>> index_key_values(ExecContext& ctx, const TableDef& def,
                                                              const KeyParts& parts,
                                                              std::span<const Value> row);
// Ints, and floats with a decimal form, as numerics; everything else unchanged.
Value promote_to_numeric(Value v);
// The vector an HNSW index over `columns` (its first) stores for the row; none for a null.
SqlResult<std::optional<std::vector<float>>> indexed_vector_of_row(const TableDef& def,
                                                                   const std::vector<std::string>& columns,
                                                                   std::span<const Value> row);

// What a filter fixes about one table reference.
struct SpatialBox {
  std::string column;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};
// The tightest bounds that comparisons with constants (<, <=, >, >=, BETWEEN) put on one
// column, cast to the column's type. Only kept where the key order is the comparison's order.
struct ColumnBounds {
  std::optional<Value> lower, upper;
  bool lower_inclusive = false, upper_inclusive = false;
};
struct FilterFacts {
  std::vector<SpatialBox> boxes;
  std::map<std::string, Value> column_values;  // cast to the column's type
  std::map<std::string, Value> expr_values;    // by canonical expression text, as evaluated
  std::set<std::string> conjuncts;             // canonical texts of the top-level conjuncts
  std::map<std::string, ColumnBounds> column_bounds;
  // `column IN (constants)`: the values, each cast to the column's type as an equality's
  // constant is, nulls left out (they match no row).
  std::map<std::string, std::vector<Value>> column_lists;
  // Set when every conjunct is `column = constant` on a column of its own, the constant of
  // the column's own kind (int or text), so that equal key bytes mean the conjunct holds.
  bool only_exact_equalities = false;
};

// The conjuncts of an AND chain, left to right.
std::vector<const sql::Expr*> split_conjuncts(const sql::Expr& expr);
// One text for expressions that differ only in spelling: names folded, the reference name's
// qualifier dropped, printed by the SQL printer. Index definitions store the same text.
std::string canonical_expr_text(const sql::Expr& expr, std::string_view reference);
// Never fails: what cannot be used is left out.
FilterFacts analyse_filter(ExecContext& ctx, const TableDef& def, std::string_view reference,
                           const sql::Expr* where);
// Whether every conjunct of a partial definition's condition is a conjunct of the filter.
bool predicate_implied(const FilterFacts& facts, const std::optional<std::string>& predicate);
// The values of the first n key parts, none when one is not fixed by the facts.
std::optional<std::vector<Value>> known_key_values(const TableDef& def, const KeyParts& parts,
                                                   const FilterFacts& facts, std::size_t n);
std::size_t known_prefix_len(const TableDef& def, const KeyParts& parts, const FilterFacts& facts);

// The access path chosen for a table and its facts.
// A primary-key range, and an index scan, read the rows whose leading key parts equal
// `values` and whose next key part lies within `bounds` (unbounded when neither end is set).
// Primary-key lookups read the rows of a one-column key whose value is one of `values`, in
// key order (the order of a full scan), each once; index lookups read likewise the rows whose
// first index part, a plain column, holds one of `values`.
struct AccessPlan {
  enum class Kind : std::uint8_t { PrimaryKey, Unique, Index, Spatial, PrimaryKeyRange, PrimaryKeyList, IndexList };
  Kind kind = Kind::PrimaryKey;
  std::size_t position = 0;   // of the constraint or index in the table's lists
  std::vector<Value> values;  // the known key values, in key order
  SpatialBox box;
  ColumnBounds bounds;        // PrimaryKeyRange, Index: on key part values.size()
};
std::optional<AccessPlan> plan_access(const TableDef& def, const FilterFacts& facts);
// "Primary key lookup on t (id = 7)", "Primary key range scan on t (id >= 10, id < 20)" and
// the like.
std::string describe_access_plan(const TableDef& def, const AccessPlan& plan);

// The row under `key`, padded with nulls or cut to `columns`; none when absent.
SqlResult<std::optional<std::vector<Value>>> read_row(StorageTx& tx, std::size_t columns,
                                                      const std::string& key);
// Every stored row of the table in key order.
SqlResult<std::vector<KeyedRow>> scan_table_rows(StorageTx& tx, const TableDef& def);
// The same rows' values without their keys, appended to `out`. Each row is charged to
// `held`, so that a table too large for the statement's memory fails the read instead of
// taking it.
SqlResult<void> scan_table_values(StorageTx& tx, const TableDef& def, std::vector<std::vector<Value>>& out,
                                  MemoryCharge& held);
// The rows the planned key lookup finds; none when the facts fix no key.
SqlResult<std::optional<std::vector<KeyedRow>>> choose_key_lookup(ExecContext& ctx, const TableDef& def,
                                                                  const FilterFacts& facts);
// The rows the plan reads, in its order.
SqlResult<std::vector<KeyedRow>> run_access_plan(ExecContext& ctx, const TableDef& def, const AccessPlan& plan);
// The key lookup when the facts fix a key, else every row.
SqlResult<std::vector<KeyedRow>> rows_for_facts(ExecContext& ctx, const TableDef& def,
                                                const FilterFacts& facts);

// Whether the rows of a primary-key lookup by these facts satisfy the whole filter as they
// are: its conjuncts are exact equalities fixing the primary key and nothing else.
bool key_lookup_satisfies_filter(const TableDef& def, const FilterFacts& facts);

// The rows that can satisfy `where` (all rows when it fixes no key), read by the cheapest
// access path. The caller still evaluates `where` on each row, unless `satisfied` is given
// and set: then every row returned satisfies it.
SqlResult<std::vector<KeyedRow>> open_row_source(ExecContext& ctx, const std::shared_ptr<const TableDef>& def,
                                                 std::string_view scope_name,
                                                 const sql::Expr* where, bool* satisfied = nullptr);

// How `open_row_source` reads a table for a filter, worked out before the first row is read,
// with the order its rows come in: by table column positions `order`, ascending with nulls
// last (as a stable sort by them would leave them), the columns in `fixed` holding one value
// on every row. A full scan and a primary-key range come in primary-key order, an index scan
// over plain columns in the order of its columns after those its lookup fixes; `order` stops
// at the first column whose stored key order is not the order of its values.
//
// A reader that stops early may say the order it wants (`wanted`): when the read chosen for
// the filter does not give it, a whole-table read may go along an index that does, and an
// order wanted descending is read backwards. A backward read gives `order` descending with
// nulls first, and rows equal in those columns in the order the forward read gives them, as
// a stable sort of the forward read would. An ascending order of one column may be read along
// an index of a column that may be null, the rows null there read after its entries.
struct TableRead {
  bool exact = false;            // an exact primary-key lookup, its row (if any) in `row`
  std::optional<KeyedRow> row;
  std::optional<AccessPlan> plan;  // none and not exact: every row
  bool satisfied = false;        // every row read satisfies the filter
  bool single_row = false;       // at most one row comes
  bool backward = false;
  // After an index's entries, the rows null in this column (which have none), in key order.
  std::optional<std::size_t> nulls_after;
  std::vector<std::size_t> order;
  std::vector<std::size_t> fixed;
};
// Table column positions, all ascending with nulls last, or all descending with nulls first.
// A reader that passes over every row null in the first column says so (`nulls_unwanted`):
// an index, which holds no entry for such a row, then serves even where the column may be
// null. So does a filter that is only `column IS NOT NULL` of that column.
struct WantedOrder {
  std::vector<std::size_t> columns;
  bool descending = false;
  bool nulls_unwanted = false;
};
SqlResult<TableRead> plan_table_read(ExecContext& ctx, const std::shared_ptr<const TableDef>& def,
                                     std::string_view scope_name, const sql::Expr* where,
                                     const WantedOrder* wanted = nullptr);
// Each row of the read in its order, until `fn` returns false. The row is the visitor's to take.
using RowVisitor = std::function<SqlResult<bool>(KeyedRow& row)>;
// With `columns`, a whole-table read may give the columns it marks false as nulls, undecoded,
// for a visitor that reads only the others (none of them, for a count of the rows).
SqlResult<void> visit_table_read(ExecContext& ctx, const TableDef& def, TableRead& read, const RowVisitor& fn,
                                 const std::vector<bool>* columns = nullptr);
// Stored rows this thread has decoded so far: how far a read went.
std::uint64_t table_rows_read();

// The EXPLAIN line of the access path `open_row_source` would take, none for a full scan.
SqlResult<std::optional<std::string>> describe_table_access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def,
                                                            std::string_view label,
                                                            const sql::Expr* where);

}  // namespace tarvik::core
