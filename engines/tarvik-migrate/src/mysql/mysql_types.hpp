#pragma once

// MySQL column types: their local kind and type text, and the form in which their values
// travel. The form is read back from a column's `sourceType` (the server's full COLUMN_TYPE,
// e.g. "int(10) unsigned", "binary(16)", "set('a','b')"), so a source can read and write a
// table from the inspected schema alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-migrate/source_model.hpp"

namespace tarvik::inline migrate {

// How a column's values travel: as they are, as hex text of their bytes, or (BIT) read as
// an unsigned number.
enum class MysqlCarry : std::uint8_t { Plain, Hex, Bit };

struct MysqlColumnForm {
  std::string base;  // the lower-case type word: "int", "varchar", "enum", ...
  MysqlCarry carry = MysqlCarry::Plain;
  bool is_unsigned = false;
  std::size_t width = 0;                // the "(n)" of the type, 0 when none
  std::vector<std::string> set_labels;  // SET members in definition order
};

MysqlColumnForm mysql_column_form(std::string_view column_type);

// The labels of an ENUM or SET type text, "enum('a','it''s')" giving a and it's.
std::vector<std::string> mysql_type_labels(std::string_view column_type);

struct MysqlTypeMapping {
  Target target = Target::Text;
  std::string declared;
  std::optional<Issue> issue;  // level and message; the caller names the column
};

// DATA_TYPE and COLUMN_TYPE as information_schema gives them, with the numeric precision and
// scale and the character length.
MysqlTypeMapping map_mysql_type(std::string_view data_type, std::string_view column_type, std::uint64_t precision,
                                std::uint64_t scale, std::uint64_t char_length);

// The local default of a column (none when it has none or it is not carried over; then
// `warning` says why). `raw` is COLUMN_DEFAULT: MariaDB gives an expression ('text', 0, NULL,
// current_timestamp()), MySQL the bare literal unless `generated` (DEFAULT_GENERATED).
struct MysqlDefault {
  std::optional<std::string> value;
  bool not_carried = false;
  std::string shown;  // the default as the source gave it, for the warning
};
MysqlDefault translate_mysql_default(const std::optional<std::string>& raw, Target target, bool mariadb, bool generated);

}  // namespace tarvik::migrate
