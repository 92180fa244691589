/*
 * Builds the errors that row writes report for broken constraints, pairing an SQLSTATE with a
 * message that names the tables and the constraint or column.
 */
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

SqlError not_null_violation(std::string_view column, std::string_view table) {
  return SqlError::make(sqlstate::not_null_violation, "null value in column \"" + std::string(column) + "\" of relation \"" +
                                     std::string(table) + "\" violates not-null constraint");
}

// The referenced table, whose row was being changed, comes first; the table that holds the
// constraint comes last.
SqlError foreign_key_violation(std::string_view referenced, std::string_view fk, std::string_view referencing) {
  return SqlError::make(sqlstate::foreign_key_violation, "update or delete on table \"" + std::string(referenced) +
                                     "\" violates foreign key constraint \"" + std::string(fk) +
                                     "\" on table \"" + std::string(referencing) + "\"");
}

// An internal error and not a constraint violation: the index and the rows disagree, whatever
// values the statement wrote.
SqlError unique_entry_without_row() { return SqlError::make(sqlstate::internal_error, "unique index entry without a row"); }

}  // namespace tarvik::core
