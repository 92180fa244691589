#pragma once

// INSERT, UPDATE and DELETE at the statement level, and the row writers they (and the
// referential actions, ON CONFLICT and DDL back-fills) use.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_insert(ExecContext& ctx, const sql::Insert& insert);
SqlResult<StatementResult> execute_update(ExecContext& ctx, const sql::Update& update);
SqlResult<StatementResult> execute_delete(ExecContext& ctx, const sql::Delete& del);

// Casts each value to its column's type and checks vector dimensions, geometry kind and SRID,
// NOT NULL and CHECK constraints (the row is changed in place).
SqlResult<void> check_row_constraints(ExecContext& ctx, const CompiledTable& table, std::vector<Value>& row);
// Every foreign key of `def` for the row against its referenced table.
SqlResult<void> check_foreign_keys(ExecContext& ctx, const TableDef& def, std::span<const Value> row,
                                   int depth);
SqlResult<bool> referenced_row_exists(ExecContext& ctx, const TableDef& referenced,
                                      const std::vector<std::string>& columns,
                                      std::span<const Value> values);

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

// Writes the row with its unique, index, vector and spatial entries and its change record.
// With `report_conflicts` a key conflict comes back as a value, otherwise it is 23505.
SqlResult<std::variant<InsertedRow, InsertConflict>> insert_row(ExecContext& ctx, const CompiledTable& table,
                                                                std::vector<Value> row,
                                                                bool report_conflicts);
SqlResult<void> update_row(ExecContext& ctx, const CompiledTable& table, const std::string& key,
                           const std::vector<Value>& old_row, std::vector<Value> new_row, int depth);
SqlResult<bool> delete_row(ExecContext& ctx, const CompiledTable& table, const std::string& key,
                           const std::vector<Value>& old_row, int depth);
// Appends one change record (rows as JSON objects by column name). Never fails.
void record_row_change(ExecContext& ctx, const TableDef& def, std::string_view op,
                       const std::vector<Value>* old_row, const std::vector<Value>* new_row);

}  // namespace tarvik::core
