#pragma once

// Values between a MySQL column and the local side: a column's text (as the server or the
// binary log gives it) as a local value, and a local value as a bound parameter.

#include <optional>
#include <string>

#include "mysql/mysql_connection.hpp"
#include "mysql/mysql_types.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

// "\x" and two lower-case hex digits a byte.

// A column value as a local value: the bytes of a Hex column become hex text first; a value
// that does not fit the column's kind fails with "{}.{}: {}" (table, column, why).
SourceResult<Value> mysql_column_value(const std::string& table, const SourceColumn& column, const MysqlColumnForm& form,
                                       std::optional<std::string> text);

// A local value as a parameter for a column of the given form: hex text goes back to bytes
// for a Hex column, timestamps as UTC date-times, JSON as its text.
MysqlParam mysql_param_of(const Value& v, const MysqlColumnForm& form);

}  // namespace tarvik::migrate
