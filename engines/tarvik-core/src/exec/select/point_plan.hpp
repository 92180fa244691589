#pragma once

// What a SELECT of plain columns by its whole primary key needs from its tree and its table's
// definition, worked out once and kept with the parsed statement for its later runs: the
// outputs' names, types and positions, the key's constants and the table's key prefix. A run
// still looks the table up, checks the caller's privilege, evaluates the constants and reads
// the row; the plan serves only while the table's definition is the very one it was made
// from, so any change to the table makes a run work it out again.
//
// The same SELECT over a simple view (one that names plain columns of one table, with no
// WHERE, grouping, order or limit of its own) is planned straight down to the view's table:
// such a plan serves while both the view's record and the table's definition are the ones it
// was made from. The caller then needs the right to read the view, not the table, as when
// the view's query runs with its owner's rights.

#include <memory>
#include <string>
#include <vector>

#include "exec/kept_plans.hpp"
#include "exec/rows/exact_key_lookup.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::core::select {

struct PointPlan {
  std::shared_ptr<const TableDef> def;  // held, so that no other definition can take its address
  std::string table;                    // the resolved name the table is looked up by
  std::vector<StatementColumn> columns;
  std::vector<std::size_t> positions;  // of the outputs, in the stored row
  std::vector<KeyConstant> key;
  std::string prefix;  // the table's rows
  PrivilegedRoles readers;  // whom the table's grants (or the view's) let read it
  // The view read through, as find_view gave it, and the name it is found by; null when the
  // SELECT reads the table itself.
  std::shared_ptr<const ReadView> view;
  std::string view_name;

  bool may_read(const Principal& p) const { return p.admin || readers.allow(p.role); }
};

// The plans of one parsed statement (see kept_plans.hpp).
using PointPlans = KeptPlans<PointPlan>;

// The plans kept with a parsed statement's tree; null for a statement without one.
PointPlans* statement_point_plans(const ParsedStatement& st);

// The one SELECT of a statement, when it is a query with nothing around its SELECT that the
// query driver would run first; null for any other statement.
const sql::Select* statement_select(const ParsedStatement& st, const sql::Query** query);

// The one way a SELECT of plain columns by its whole primary key is answered: `kept` holds the
// plans of the statement whose own SELECT this is (see statement_select), or is null for a
// SELECT inside another statement or a first run, which plans afresh. None when the SELECT is
// of another form or the plan cannot serve this run, and then nothing was changed.
SqlResult<std::optional<StatementResult>> run_point_select(ExecContext& ctx, const sql::Select& select,
                                                           const sql::Query* order_limit, PointPlans* kept);

// The columns of a SELECT of plain columns of one table (its WHERE, ORDER BY and LIMIT of any
// form) as the table's definition gives them, without reading a row; none for a query of
// another form, a table the caller may not read or one that is not there.
std::optional<std::vector<StatementColumn>> plain_select_columns(ExecContext& ctx, const ParsedStatement& st);

}  // namespace tarvik::core::select
