#pragma once

// Source values that the local kinds cannot keep exactly: a numeric NaN, Infinity or one of
// more than 38 digits or 18 places, a JSON number that a 64-bit float only comes near, a time
// out of the local range, a text in an int column of a SQLite file, a SQLite text that is not
// UTF-8. A row reader gives such a
// value as the source's own text (a text value in a column whose kind is not text), so that
// the runner names it and writes what the local column can hold instead, and verification,
// which compares source rows as read with the local ones, counts the row as differing.

#include <optional>
#include <string>
#include <string_view>

#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::inline migrate {

// The local value of a source cell when it keeps the source's value exactly; otherwise the
// source's text as a text value.
Value source_cell_value(const std::optional<std::string>& text, Target target);

// A value of a row reader that the local kind could not hold (see above); in a text column,
// a text that is not valid UTF-8 (a SQLite file holds any bytes in one).
inline bool is_unheld(const Value& v, Target target) {
  return v.kind() == Value::Kind::Text && (target != Target::Text || !text::valid_utf8(v.as_text()));
}

// What the local table keeps of an unheld value: a JSON document with its numbers rounded
// to the nearest float, a text with U+FFFD for each broken UTF-8 sequence, or NULL.
Value held_replacement(const Value& unheld, Target target);

// Whether every number of a JSON text keeps its value exactly in the local JSON value
// (integers within 64 bits, other numbers that a 64-bit float holds exactly as written).
bool json_numbers_exact(std::string_view json);

}  // namespace tarvik::migrate
