#pragma once

// What INSERT, UPDATE and DELETE share: the table they change under its scope name.

#include <string>
#include <vector>

#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core::dml {

struct DmlTarget {
  TableDef def;
  std::string scope_name;
};

// The changed table of UPDATE or DELETE, its scope name (the alias, else the table name).
SqlResult<DmlTarget> check_dml_target(ExecContext& ctx, const sql::ObjectName& table,
                                      const std::optional<sql::Ident>& alias);

// 0A000 for a WITH clause in front of a data-changing statement.
SqlResult<void> refuse_with(const std::optional<sql::WithClause>& with);

// The RETURNING list, null when the statement has none.
inline const std::vector<sql::SelectItem>* returning_list(const std::vector<sql::SelectItem>& items) {
  return items.empty() ? nullptr : &items;
}

// Raises a serial column's sequence past an explicitly written value, so later generated
// values do not meet it. A value that is not an integer leaves the sequence alone.
SqlResult<void> raise_serial(ExecContext& ctx, const TableDef& def, const ColumnDef& col, const Value& v);

}  // namespace tarvik::core::dml

namespace tarvik::core::dml {

// The rows UPDATE or DELETE changes, all chosen before the first change: the WHERE condition
// and the row-level USING check of `command` (hidden rows are passed by without an error).
// `where` is null when there is none, or when the row source's key lookup already fixed it.
SqlResult<std::vector<KeyedRow>> select_target_rows(ExecContext& ctx, const CompiledTable& table,
                                                    TableCommand command, const sql::Expr* where,
                                                    std::vector<KeyedRow> source);

}  // namespace tarvik::core::dml
