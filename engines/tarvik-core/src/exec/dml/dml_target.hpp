#pragma once

// What INSERT, UPDATE and DELETE share: the table they change under its scope name.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/table/writable_tables.hpp"
#include "tarvik-values/catalog/view_def.hpp"
#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core::dml {

// The table a statement may write, with load_writable_table's errors, as kept for the catalog
// generation the statement's transaction reads (see writable_tables.hpp).
SqlResult<WritableTable> load_writable(ExecContext& ctx, std::string_view name, std::string_view operation,
                                       std::string_view scope_name);
// Its compiled form under `scope_name`: the kept one, or compiled now for this statement.
SqlResult<std::shared_ptr<const CompiledTable>> compile_writable(ExecContext& ctx, const WritableTable& table,
                                                                 std::string_view scope_name);

struct DmlTarget {
  WritableTable table;
  std::string scope_name;
  const TableDef& def() const { return *table.def; }
};

// The table a kept plan of INSERT or UPDATE writes, as the plan's runs find it again.
struct KeptTarget {
  std::shared_ptr<const TableDef> def;  // held, so that no other definition can take its address
  std::shared_ptr<const CompiledTable> table;  // compiled under the scope name
  std::string name;        // the resolved name the table is looked up by
  std::string scope_name;  // the alias, else the name
  std::string_view operation;  // as load_writable names the statement's work
  std::vector<std::optional<DataType>> types;  // declared, of every column

  // Whether the definition this transaction's catalog state gives under the name is still
  // the one the plan was made from; any error is the general path's to report.
  bool holds(ExecContext& ctx) const;
};
// The target of a plan for a statement writing `table` under `alias`; none when the general
// path refuses the table, compiles it for each statement or has triggers to fire for `event`.
std::optional<KeptTarget> kept_target(ExecContext& ctx, const sql::ObjectName& table,
                                      const std::optional<sql::Ident>& alias, std::string_view operation,
                                      TriggerEvent event);

// The changed table of UPDATE or DELETE, its scope name (the alias, else the table name).
SqlResult<DmlTarget> check_dml_target(ExecContext& ctx, const sql::ObjectName& table,
                                      const std::optional<sql::Ident>& alias);

// The view an UPDATE or DELETE names, none when the target is not a view.
SqlResult<std::optional<ViewDef>> view_target(ExecContext& ctx, const sql::ObjectName& table);

// 0A000 for a WITH clause in front of a data-changing statement.
SqlResult<void> refuse_with(const std::optional<sql::WithClause>& with);

// A caller learns nothing through a change of what it may not read, which a statement whose
// condition or new values read the stored columns would tell through its row count
// (UPDATE t SET f = f WHERE secret LIKE 'a%'). Such a statement needs the SELECT privilege too,
// else 42501 as require_table_privilege gives it; one that reads none of them (SET f = true, a
// DELETE without WHERE) needs nothing more. The result: whether the rows it changes must pass
// the SELECT policies as well as its own command's, because it hands them back (`returning`)
// or reads them. `exprs` are compiled over `scope`, whose first `stored` columns are the
// stored row's.
SqlResult<bool> require_select_to_read(ExecContext& ctx, const TableDef& def, const std::vector<ScopeColumn>& scope,
                                       std::size_t stored, std::span<const sql::Expr* const> exprs, bool returning);

// The RETURNING list, null when the statement has none.
inline const std::vector<sql::SelectItem>* returning_list(const std::vector<sql::SelectItem>& items) {
  return items.empty() ? nullptr : &items;
}

// Raises a serial column's sequence past an explicitly written value, so later generated
// values do not meet it. A value that is not an integer leaves the sequence alone.
SqlResult<void> raise_serial(ExecContext& ctx, const TableDef& def, const ColumnDef& col, const Value& v);

}  // namespace tarvik::core::dml

namespace tarvik::core::dml {

// The rows UPDATE or DELETE changes, all chosen before the first change: the row-level USING
// check of `command`, and of SELECT too when `readable` (rows_must_be_readable), then the WHERE
// condition (hidden rows are passed by without an error). `where` is null when there is none,
// or when the row source's key lookup already fixed it.
SqlResult<std::vector<KeyedRow>> select_target_rows(ExecContext& ctx, const CompiledTable& table,
                                                    TableCommand command, const sql::Expr* where,
                                                    std::vector<KeyedRow> source, bool readable);

}  // namespace tarvik::core::dml
