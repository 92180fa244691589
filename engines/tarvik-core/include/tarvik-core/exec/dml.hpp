#pragma once

// INSERT, UPDATE and DELETE at the statement level, and the row writers they (and the
// referential actions, ON CONFLICT and DDL back-fills) use.
//
// Every row writer works inside the statement's write transaction and undoes nothing itself:
// the first error ends the statement and the caller's savepoint discards its writes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_insert(ExecContext& ctx, const sql::Insert& insert);
SqlResult<StatementResult> execute_update(ExecContext& ctx, const sql::Update& update);
SqlResult<StatementResult> execute_delete(ExecContext& ctx, const sql::Delete& del);
// TRUNCATE of tables (and, with CASCADE, of the tables referencing them): rows and every
// index entry removed by key prefix, one delete change record per row.
SqlResult<StatementResult> execute_truncate(ExecContext& ctx, const sql::Truncate& truncate);

// The table a statement may write: 42809 for a view or materialized view, 42P01 when absent.
// `operation` is the verb of the messages ("insert into", "change").
SqlResult<TableDef> load_writable_table(ExecContext& ctx, std::string_view name, std::string_view operation);

// The errors every row writer reports with the same words.
// 23502 'null value in column "{column}" of relation "{table}" violates not-null constraint'
SqlError not_null_violation(std::string_view column, std::string_view table);
// 23503 'update or delete on table "{referenced}" violates foreign key constraint "{fk}" on
// table "{referencing}"'
SqlError foreign_key_violation(std::string_view referenced, std::string_view fk, std::string_view referencing);
// XX000 "unique index entry without a row": damaged data.
SqlError unique_entry_without_row();

// Casts each value to its column's type and checks vector dimensions, geometry kind and SRID,
// NOT NULL and CHECK constraints (the row is changed in place).
SqlResult<void> check_row_constraints(ExecContext& ctx, const CompiledTable& table, std::vector<Value>& row);
// Every foreign key of `def` for the new row against its referenced table. With an old row,
// a foreign key whose values did not change is not looked up again. NULL parts skip the key.
SqlResult<void> check_foreign_keys(ExecContext& ctx, const TableDef& def, std::span<const Value> row,
                                   const std::vector<Value>* old_row = nullptr);
// Whether a row of `referenced` holds `values` in `columns`, found through its primary key or
// the first plain unique constraint on exactly those columns (42830 when none matches).
SqlResult<bool> referenced_row_exists(ExecContext& ctx, const TableDef& referenced,
                                      const std::vector<std::string>& columns,
                                      std::span<const Value> values);
// The key of `referenced` that referenced_row_exists reads for `values` in `columns`.
SqlResult<std::string> referenced_row_key(const TableDef& referenced, const std::vector<std::string>& columns,
                                          std::span<const Value> values);
// The row's values in the foreign key's columns, as check_foreign_keys looks them up; none when
// a part is NULL or, with an old row, none of them changed.
SqlResult<std::optional<std::vector<Value>>> foreign_key_values(const TableDef& def, const ForeignKeyDef& fk,
                                                                std::span<const Value> row,
                                                                const std::vector<Value>* old_row);
// The values of one key of `referenced` in key order, each cast to its column's type; none
// when the key's columns are not exactly `ref_columns`.
SqlResult<std::optional<std::vector<Value>>> foreign_key_lookup_values(
    const std::vector<std::string>& key_columns, const std::vector<std::string>& ref_columns,
    const std::map<std::string, Value>& values, const TableDef& referenced);

// A row proposed by INSERT that met an existing row on a primary key or unique constraint.
struct InsertConflict {
  std::vector<Value> proposed;
  std::string existing_key;
  std::vector<Value> existing;
  std::vector<std::string> columns;
};
struct InsertedRow {
  std::string key;
  std::vector<Value> values;  // after casts
};

// The sequence that numbers the rows of a table without a primary key.
std::string row_number_sequence(const TableDef& def);
// Writes the row with its unique and index entries and its change record, after the column
// checks, the row-level WITH CHECK for INSERT, the keys and the foreign keys.
// With `report_conflicts` a key conflict comes back as a value, otherwise it is 23505.
SqlResult<std::variant<InsertedRow, InsertConflict>> insert_row(ExecContext& ctx, const CompiledTable& table,
                                                                std::vector<Value> row,
                                                                bool report_conflicts);
// Replaces the row stored under `key` (already checked and cast by the caller), moving its
// key, unique and index entries, then carries out the ON UPDATE actions that reference it.
SqlResult<void> update_row(ExecContext& ctx, const TableDef& def, const std::string& key,
                           const std::vector<Value>& old_row, const std::vector<Value>& new_row, int depth);
// A row changed by a foreign-key action: column checks, BEFORE/AFTER ROW triggers and the
// update one level deeper.
SqlResult<void> update_row_with_triggers(ExecContext& ctx, const TableDef& def, const std::string& key,
                                         const std::vector<Value>& old_row, std::vector<Value> new_row,
                                         const std::vector<std::string>& columns, int depth);
// Deletes the row with its entries after the ON DELETE actions of the foreign keys that
// reference it; false when the key is no longer stored.
SqlResult<bool> delete_row(ExecContext& ctx, const TableDef& def, const std::string& key,
                           const std::vector<Value>& old_row, int depth);
// The ON UPDATE actions of the foreign keys that reference `parent` for one changed row.
SqlResult<void> apply_on_update_actions(ExecContext& ctx, const TableDef& parent,
                                        const std::vector<Value>& old_row,
                                        const std::vector<Value>& new_row, int depth);
// Rows of `def` whose `columns` equal `values`, by key lookup when the columns allow one.
SqlResult<std::vector<KeyedRow>> find_referencing_rows(ExecContext& ctx, const TableDef& def,
                                                       const std::vector<std::string>& columns,
                                                       std::span<const Value> values);
// The values that search looks `columns` up by: `values` cast to the columns' types; none when
// one is null or does not cast, and the search then reads the table whole.
std::optional<std::vector<Value>> referencing_search_values(const TableDef& def, const std::vector<std::string>& columns,
                                                            std::span<const Value> values);
// How many times, since the process started, that search found no key to use and read the
// whole table: a figure for operators and tests, never a decision.
std::uint64_t referencing_table_scans();
// Every (table, foreign key) whose foreign key references `table`, tables in catalog order.
SqlResult<std::vector<std::pair<TableDef, ForeignKeyDef>>> referencing_foreign_keys(
    ExecContext& ctx, std::string_view table);

// The row as a JSON object by column name (members in name order).
JsonValue row_to_json_object(const std::vector<ColumnDef>& columns, std::span<const Value> row);
// (column name, JSON value) pairs in column order.
std::vector<std::pair<std::string, JsonValue>> row_json_pairs(const std::vector<ColumnDef>& columns,
                                                              std::span<const Value> row);
// Appends one change record (rows as JSON objects by column name). Never fails.
void record_row_change(ExecContext& ctx, const TableDef& def, std::string_view op,
                       const std::vector<Value>* old_row, const std::vector<Value>* new_row);

// The cascade depth past which foreign-key actions stop with 54000.
inline constexpr int kMaxCascadeDepth = 64;

}  // namespace tarvik::core
