/*
 * Collects a set's rows into one in-memory result, passing each to held and stopping with an error
 * past max_rows.
 */
#include "tarvik-core/exec/set_row_feed.hpp"

#include "tarvik-base/sqlstate.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

SqlResult<void> KeptSetRows::columns(std::vector<StatementColumn> columns) {
  result.command = "SELECT";
  result.columns = std::move(columns);
  return {};
}

SqlError KeptSetRows::too_many_rows() const {
  return SqlError::make(sqlstate::program_limit_exceeded,
                        function_ + " would return more than " + std::to_string(max_rows) + " rows");
}

SqlResult<bool> KeptSetRows::row(std::vector<Value>& values) {
  // Exactly max_rows rows pass: with a limit of 2, the third call fails.
  if (result.rows.size() == max_rows) return std::unexpected(too_many_rows());
  // Must precede the move, which empties the caller's vector.
  TARVIK_TRY(held.add_row(values));
  result.rows.push_back(std::move(values));
  result.row_count = result.rows.size();
  return true;
}

}  // namespace tarvik::core
