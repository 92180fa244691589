#pragma once

// Many rows written by one INSERT, for a caller that already holds them as values (the
// migration's copy): the text of an INSERT of one VALUES row of parameters is parsed once and
// run once for each row of parameters, as one statement of one write transaction.
//
//   auto r = insert_rows(db, who, "INSERT INTO t (a, b) VALUES ($1, $2)", {{Value::integer(1),
//   Value::text("x")}, {Value::integer(2), Value::null()}});
//
// The rows are written exactly as the INSERT of them all in one VALUES list would write them:
// defaults, serials, generated columns, casts, checks, keys, unique and foreign-key checks,
// indexes, ON CONFLICT, triggers and change records, and its errors are that statement's.

#include <expected>
#include <string>
#include <vector>

#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline storage {
class Database;
}

namespace tarvik::core {

// One row of parameters for each row to write: the value of $n is at n - 1.
using ParameterRows = std::vector<std::vector<Value>>;

// `sql` is an INSERT of one VALUES row (ON CONFLICT and RETURNING allowed) into a table; a
// text of another form fails with 0A000. Without rows nothing runs and nothing is written.
std::expected<StatementResult, SqlError> insert_rows(Database& db, const Principal& principal, const std::string& sql,
                                                     ParameterRows rows);

}  // namespace tarvik::core
