/*
 * Runs a one-row INSERT for many rows of parameters as a single statement: the text is parsed
 * once, the rows are attached to the parsed form, and run_statement takes it from there.
 */
#include "exec/dml/insert_rows.hpp"

#include <memory>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"

namespace tarvik::core {

std::expected<StatementResult, SqlError> insert_rows(Database& db, const Principal& principal, const std::string& sql,
                                                     ParameterRows rows) {
  // The tree is read as the SQL statement layer makes it.
  if (db.statement_engine() != sql_statement_engine())
    return std::unexpected(SqlError::internal("rows in bulk need the SQL statement layer"));
  auto parsed = contain_faults([&] { return db.statements().parse_one_statement_shared(sql); });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const ParsedStatement& one = **parsed;
  const sql::Statement* tree = statement_tree(one);
  // Only the kind of statement is checked here; the count of VALUES rows is left to
  // execute_insert_rows.
  if (one.kind != StatementKind::Insert || !tree || !tree->as<sql::Insert>())
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported,
                                          "rows in bulk are written by an INSERT of one VALUES row of parameters"));
  // Tested after the parse, so a text that is not an INSERT is refused even when no rows are
  // given.
  if (rows.empty()) return StatementResult{"INSERT", {}, {}, 0};
  const ParsedStatement st = dml::statement_with_rows(one, std::make_shared<const ParameterRows>(std::move(rows)));
  return db.run_statement(principal, st, sql);
}

}  // namespace tarvik::core
