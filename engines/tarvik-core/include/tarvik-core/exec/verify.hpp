#pragma once

// The logical integrity check of one SQL database: rows, column kinds, NOT NULL, CHECK,
// primary keys, foreign keys, unique constraints and btree index entries, re-derived from the
// stored rows and compared with what is stored. Rows are read directly, without row-level
// security or grants. At most 1000 issues are kept; counting goes on past them.

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::core {

// Every table in catalog order; an error (not a finding) discards what was found so far.
SqlResult<VerifyReport> verify_sql_database(ExecContext& ctx);
// One table's issues and counts, added to `report`.
SqlResult<void> verify_table(ExecContext& ctx, const TableDef& def, VerifyReport& report);

}  // namespace tarvik::core
