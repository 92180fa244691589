/*
 * Reads a row back from storage within the statement's transaction and tells whether a row that
 * triggers may have written is still the one the statement began with. The refusal check reads
 * through the same decoder as the plain read, so the stored side of its comparison is padded to
 * the table's width.
 */
#include "index_entries.hpp"
#include "action_writes.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core::write {

SqlResult<std::vector<Value>> decode_stored_row(const TableDef& def, std::string_view bytes) {
  auto row = decode_row(bytes);
  if (!row) return std::unexpected(SqlError::from_json(row.error()));
  // A row stored with fewer values than the table has columns gains default values at the end: 3
  // stored values and 5 columns give 5. A longer row is not cut, because the larger size wins.
  row->resize(std::max(row->size(), def.columns.size()));
  return std::move(*row);
}

SqlResult<std::optional<std::vector<Value>>> read_stored_row(ExecContext& ctx, const TableDef& def,
                                                             const std::string& key) {
  auto bytes = TARVIK_TRY(ctx.tx.get_data(key));
  if (!bytes) return std::optional<std::vector<Value>>{};
  return std::optional<std::vector<Value>>(TARVIK_TRY(decode_stored_row(def, *bytes)));
}

SqlResult<void> refuse_row_changed_by_triggers(ExecContext& ctx, const TableDef& def, const std::string& key,
                                               const std::vector<Value>& row, std::string_view verb) {
  if (!ActionWrites::touched(key)) return {};
  auto now = TARVIK_TRY(read_stored_row(ctx, def, key));
  // A row that has been deleted, or differs in a single value, is refused.
  if (now && *now == row) return {};
  return std::unexpected(SqlError::make(sqlstate::triggered_data_change_violation,
                                        "tuple to be " + std::string(verb) +
                                            " was already modified by an operation triggered by the current command"));
}

}  // namespace tarvik::core::write
