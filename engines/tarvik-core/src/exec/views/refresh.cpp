// REFRESH MATERIALIZED VIEW: the stored query runs first, in a context of its own, so that a
// query that now fails leaves the view's rows as they were; then the rows are replaced.
//
// A materialized view is written by nothing but its refresh, so its rows are mostly replaced
// wholesale: the old rows and entries go by key range, and the new rows and their index
// entries go in sorted, in one descent per leaf. Whatever the row-by-row writers would do
// beyond that (triggers, foreign keys pointing at the view, vector or spatial indexes) sends
// the refresh through them instead. Both ways leave the same rows and entries and capture the
// same row changes, in the same order: every old row deleted, then every new row inserted.

#include <algorithm>

#include "../write/index_entries.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

using Rows = std::vector<std::vector<Value>>;
using Entries = std::vector<std::pair<std::string, std::string>>;

SqlResult<Rows> fresh_rows(ExecContext& ctx, const TableDef& def) {
  auto result = run_query_for_caller(ctx, TARVIK_TRY(decode_stored_query(def.materialized->sql)));
  if (!result) return std::unexpected(result.error());
  // Fewer columns than the view was made with (one of a SELECT * dropped from its table)
  // would put the values that remain under the names of others.
  if (result->columns.size() < def.columns.size())
    return std::unexpected(SqlError::make(sqlstate::data_exception, "materialized view " + def.name + " no longer returns its " +
                                                       std::to_string(def.columns.size()) + " columns; recreate it"));
  return std::move(result->rows);
}

// Whether nothing but the table's own rows and B-tree entries hangs on its rows, so that
// they may be replaced wholesale.
SqlResult<bool> replaceable_wholesale(ExecContext& ctx, const TableDef& def) {
  // Other modes keep their writes in overlays, which take keys one by one anyway.
  if (!ctx.tx.is_direct()) return false;
  if (!def.triggers.empty() || !def.foreign_keys.empty() || !def.primary_key.empty() || !write::only_btree_indexes(def))
    return false;
  return TARVIK_TRY(referencing_foreign_keys(ctx, def.name)).empty();
}

// What the new rows write: the rows under fresh row numbers, their unique and index entries,
// all sorted. None when a row fails a check or two rows meet on a unique entry: the refresh
// then goes row by row, which reports the error the way every insert does. Nothing is
// written here.
struct NewRows {
  Entries rows, uniques, indexes;
};

SqlResult<std::optional<NewRows>> prepare_new_rows(ExecContext& ctx, const CompiledTable& table, Rows& rows) {
  const TableDef& def = table.def;
  NewRows out;
  if (rows.empty()) return std::optional(std::move(out));
  for (auto& row : rows) {
    if (!check_row_constraints(ctx, table, row) || !check_rls_new_row(ctx, table, TableCommand::Insert, row))
      return std::optional<NewRows>{};
  }
  // One block of row numbers for all the rows, drawn as the inserts would draw them one by one.
  const std::string sequence = "rowid/" + std::to_string(def.id);
  const auto count = static_cast<std::int64_t>(rows.size());
  const std::int64_t first = TARVIK_TRY(ctx.tx.next_sequence_value(sequence));
  if (first > INT64_MAX - (count - 1)) return std::optional<NewRows>{};
  if (count > 1) TARVIK_TRY(ctx.tx.raise_sequence(sequence, first + count - 1));
  const std::string prefix = table_rows_prefix(def.id);
  out.rows.reserve(rows.size());
  for (std::int64_t i = 0; i < count; ++i) {
    std::string key = prefix;
    encode_key_int(first + i, key);
    out.rows.emplace_back(std::move(key), std::string(encode_row_for_put(rows[static_cast<std::size_t>(i)])));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& key = out.rows[i].first;
    for (const auto& u : def.uniques) {
      auto entry = unique_index_key(ctx, def, u, rows[i]);
      if (!entry) return std::optional<NewRows>{};
      if (*entry) out.uniques.emplace_back(std::move(**entry), key);
    }
    for (const auto& index : def.indexes) {
      auto entry = index_entry_key(ctx, def, index, rows[i], key);
      if (!entry) return std::optional<NewRows>{};
      if (*entry) out.indexes.emplace_back(std::move(**entry), key);
    }
  }
  std::sort(out.uniques.begin(), out.uniques.end());
  for (std::size_t i = 1; i < out.uniques.size(); ++i)
    if (out.uniques[i].first == out.uniques[i - 1].first) return std::optional<NewRows>{};
  std::sort(out.indexes.begin(), out.indexes.end());
  return std::optional(std::move(out));
}

SqlResult<void> replace_row_by_row(ExecContext& ctx, TableDef& def, bool with_data, const std::vector<KeyedRow>& old,
                                   Rows rows) {
  for (const auto& r : old) TARVIK_TRY(delete_row(ctx, def, r.key, r.values, 0));
  def.materialized->populated = with_data;
  TARVIK_TRY(save_table_def(ctx.tx, def));
  CompiledTable table = TARVIK_TRY(compile_table(ctx, def, def.name));
  for (auto& row : rows) TARVIK_TRY(insert_row(ctx, table, std::move(row), false));
  return {};
}

}  // namespace

SqlResult<StatementResult> refresh_materialized_view(ExecContext& ctx, const sql::RefreshMaterializedView& refresh) {
  const std::string name = TARVIK_TRY(resolve_relation_name(refresh.name));
  auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
  if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + name + "\" does not exist"));
  if (!def->materialized) return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + name + "\" is not a materialized view"));
  const std::size_t width = def->columns.size();
  Rows rows;
  if (refresh.with_data) rows = TARVIK_TRY(fresh_rows(ctx, *def));
  for (auto& row : rows)
    if (row.size() > width) row.resize(width);
  const std::vector<KeyedRow> old = TARVIK_TRY(scan_table_rows(ctx.tx, *def));

  std::optional<NewRows> wholesale;
  if (TARVIK_TRY(replaceable_wholesale(ctx, *def))) {
    // The definition the rows are checked against is the one they are stored under: only
    // the populated flag changes, and nothing of a row's checks reads it.
    TableDef after = *def;
    after.materialized->populated = refresh.with_data;
    CompiledTable table = TARVIK_TRY(compile_table(ctx, after, after.name));
    wholesale = TARVIK_TRY(prepare_new_rows(ctx, table, rows));
  }
  if (!wholesale) {
    TARVIK_TRY(replace_row_by_row(ctx, *def, refresh.with_data, old, std::move(rows)));
    return command_only("REFRESH MATERIALIZED VIEW");
  }

  // Room for the statement's own record too, which follows: a list of many rows' changes is
  // costly to move.
  ctx.changes.reserve(ctx.changes.size() + old.size() + rows.size() + 1);
  for (const auto& r : old) record_row_change(ctx, *def, "delete", &r.values, nullptr);
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_rows_prefix(def->id)));
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_unique_prefix(def->id)));
  TARVIK_TRY(ctx.tx.delete_data_prefix(table_index_prefix(def->id)));
  def->materialized->populated = refresh.with_data;
  TARVIK_TRY(save_table_def(ctx.tx, *def));
  TARVIK_TRY(ctx.tx.put_data_sorted(wholesale->rows));
  TARVIK_TRY(ctx.tx.put_data_sorted(wholesale->uniques));
  TARVIK_TRY(ctx.tx.put_data_sorted(wholesale->indexes));
  for (const auto& row : rows) record_row_change(ctx, *def, "insert", nullptr, &row);
  return command_only("REFRESH MATERIALIZED VIEW");
}

}  // namespace tarvik::core
