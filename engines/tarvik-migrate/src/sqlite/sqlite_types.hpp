#pragma once

// How a SQLite column's declared type and default become a local column: the value kind, the
// local type text, whether its BLOBs travel as hex text, and what the operator is told.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-migrate/source_model.hpp"

namespace tarvik::inline migrate {

struct SqliteTypeMapping {
  Target target = Target::Text;
  std::string declared;  // local column type text
  std::uint8_t flag = 0;  // kHexBlobColumn for BLOB columns
  std::optional<Issue> issue;  // `object` left empty: the caller names the column
};

// SQLite's declared type, as written (empty when none), mapped by the first rule that matches.
SqliteTypeMapping map_sqlite_type(std::string_view declared);

struct SqliteDefault {
  std::optional<std::string> expression;  // the local default expression
  std::optional<std::string> refused;     // the source's default text when it is not carried over
};

// The default as table_info reports it (none: no default) for a column of the given kind.
// Only literals, CURRENT_TIMESTAMP and CURRENT_DATE are carried; every expression is refused.
SqliteDefault translate_sqlite_default(const std::optional<std::string>& dflt, Target target);

}  // namespace tarvik::migrate
