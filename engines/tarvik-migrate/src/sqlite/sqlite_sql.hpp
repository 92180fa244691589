#pragma once

// The statement pieces of the SQLite source: quoted names, the keyset condition of a page,
// the column flags that mark BLOB columns carried as hex text, and the conversions between
// SQLite's storage classes and local values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_db.hpp"
#include "tarvik-migrate/source_model.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline migrate {

// Flag of a column whose BLOB values travel as hex text ("\x" and two lower-case digits a byte).
inline constexpr std::uint8_t kHexBlobColumn = 1;

// A-Z for a-z; SQLite compares type names and keywords so.
std::string sqlite_ascii_upper(std::string_view s);

// The name in double quotes, inner double quotes doubled.
std::string sqlite_quote_ident(std::string_view name);
// The table's column names, quoted, in table order.
std::vector<std::string> sqlite_quoted_columns(const SourceTable& table);
// The texts joined by ", ".
std::string sqlite_join_comma(std::span<const std::string> parts);

// The condition of the rows after `after` in the order of the key columns:
// (k1 > ?) OR (k1 = ? AND k2 > ?) OR ..., one group per key column. The values of each
// group's columns are appended to `params`, turned by decode_hex_text_value with the key
// column's flag. Needs at least as many values in `after` as there are key columns.
std::string sqlite_keyset_condition(std::span<const std::string> key_columns, std::span<const Value> after,
                                    std::span<const std::uint8_t> key_flags, std::vector<SqliteParam>& params);

// The same condition over key values already in the form SQLite stores them.
std::string sqlite_keyset_condition_of_params(std::span<const std::string> key_columns,
                                              std::span<const SqliteParam> after, std::vector<SqliteParam>& params);

// For each name, the flag of the table column of that name (0 when there is none).
std::vector<std::uint8_t> column_kinds_by_name(const SourceTable& table, std::span<const std::uint8_t> column_flags,
                                               std::span<const std::string> names);

// A local value as a SQLite parameter. In a flagged column a text that is hex text becomes the
// BLOB of its bytes again; every other text stays TEXT.
SqliteParam decode_hex_text_value(const Value& v, std::uint8_t flag);

// How a file spells the times of one column, learnt from one value stored there. SQLite has
// no time type: a key is found again, and the application's text comparisons still hold, only
// when a time goes back in the spelling that the column already uses. A column with no time
// text gets SQLite's own spelling, that of CURRENT_TIMESTAMP ("2024-05-01 12:30:00").
struct TimeSpelling {
  char separator = ' ';
  std::string zone;         // "", "Z", "+00:00" or "+0000": the time is written in UTC
  int fraction_digits = 0;  // at least this many; more when the value needs them
  friend bool operator==(const TimeSpelling&, const TimeSpelling&) = default;
};
TimeSpelling time_spelling_of(std::string_view stored);
std::string spell_time(std::int64_t micros, const TimeSpelling& spelling);

// "\x" and the bytes in lower-case hexadecimal.
// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string sqlite_lossy_utf8(std::string_view bytes);

// The file path of a "sqlite://" or "file://" URL: the text after the first "://", cut at the
// first "?". No percent-decoding.
std::string sqlite_path_of_url(std::string_view url);

}  // namespace tarvik::migrate
