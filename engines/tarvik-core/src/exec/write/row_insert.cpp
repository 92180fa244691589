#include "index_entries.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::core {

namespace {

SqlError duplicate_primary_key(const TableDef& def) {
  return SqlError::make(sqlstate::unique_violation, "duplicate key value violates unique constraint \"" + def.name + "_pkey\"");
}

}  // namespace

std::string row_number_sequence(const TableDef& def) { return "rowid/" + std::to_string(def.id); }

SqlResult<std::variant<InsertedRow, InsertConflict>> insert_row(ExecContext& ctx, const CompiledTable& table,
                                                                std::vector<Value> row, bool report_conflicts) {
  const TableDef& def = table.def;
  // Every row a statement writes passes here, after what it read was read: a statement
  // that writes many rows stops at its cancel, time limit or the server's stop here too.
  TARVIK_TRY(check_interrupt());
  TARVIK_TRY(check_row_constraints(ctx, table, row));
  TARVIK_TRY(check_rls_new_row(ctx, table, TableCommand::Insert, row));

  std::string key;
  if (def.primary_key.empty()) {
    // Tables without a primary key number their rows. The counter lives in the transaction, so
    // a number drawn by an insert that is rolled back may be drawn again; within one commit
    // batch a number is never handed out twice, even when the insert that drew it fails later.
    std::int64_t n = TARVIK_TRY(ctx.tx.next_sequence_value(row_number_sequence(def)));
    key = table_rows_prefix(def.id);
    encode_key_int(n, key);
  } else {
    key = TARVIK_TRY(row_key(def, row));
    if (def.uniques.empty() && def.foreign_keys.empty() && write::only_btree_indexes(def)) {
      // Nothing is checked between the key's absence and the row's put, which is then one
      // call that looks for the key and puts the row only where it is new.
      if (!TARVIK_TRY(ctx.tx.put_data_new(key, encode_row_for_put(row)))) {
        // The row there is read as before, so that one that fails to read says so first.
        auto existing = TARVIK_TRY(write::read_stored_row(ctx, def, key));
        if (report_conflicts && existing) return InsertConflict{std::move(row), key, std::move(*existing), def.primary_key};
        return std::unexpected(duplicate_primary_key(def));
      }
      record_row_change(ctx, def, "insert", nullptr, &row);
      TARVIK_TRY(write::add_index_entries(ctx, def, row, key));
      return InsertedRow{std::move(key), std::move(row)};
    }
    if (auto existing = TARVIK_TRY(write::read_stored_row(ctx, def, key))) {
      if (report_conflicts) return InsertConflict{std::move(row), key, std::move(*existing), def.primary_key};
      return std::unexpected(duplicate_primary_key(def));
    }
  }

  std::vector<std::string> unique_keys;
  for (const auto& u : def.uniques) {
    auto entry = TARVIK_TRY(unique_index_key(ctx, def, u, row));
    if (!entry) continue;
    if (auto holder = TARVIK_TRY(ctx.tx.get_data(*entry))) {
      if (!report_conflicts)
        return std::unexpected(SqlError::make(sqlstate::unique_violation, "duplicate key value violates unique constraint \"" + u.name + "\""));
      auto existing = TARVIK_TRY(write::read_stored_row(ctx, def, *holder));
      if (!existing) return std::unexpected(unique_entry_without_row());
      return InsertConflict{std::move(row), *holder, std::move(*existing), u.columns};
    }
    unique_keys.push_back(std::move(*entry));
  }
  TARVIK_TRY(check_foreign_keys(ctx, def, row, nullptr));

  TARVIK_TRY(ctx.tx.put_data(key, encode_row_for_put(row)));
  record_row_change(ctx, def, "insert", nullptr, &row);
  for (const auto& entry : unique_keys) TARVIK_TRY(ctx.tx.put_data(entry, key));
  TARVIK_TRY(write::add_index_entries(ctx, def, row, key));
  return InsertedRow{std::move(key), std::move(row)};
}

}  // namespace tarvik::core
