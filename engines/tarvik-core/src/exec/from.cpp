/*
 * Gives an empty FROM one row without columns, so a select list runs once, and refuses any other.
 */
#include "tarvik-core/exec/from.hpp"

#include "not_built.hpp"

namespace tarvik::core {

SqlResult<RowSet> execute_from(ExecContext&, const std::vector<sql::TableRef>& from, const sql::Expr*) {
  if (from.empty()) {
    RowSet one;
    one.rows.emplace_back();
    return one;
  }
  return std::unexpected(not_supported_yet("FROM"));
}

}  // namespace tarvik::core
