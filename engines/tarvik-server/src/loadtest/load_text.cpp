/*
 * Turns values into the text forms that SQL, object paths and identifiers need, and reads rows,
 * cells, counts and amounts out of JSON answers. The readers do not fail: a missing or unsuitable
 * value becomes 0, null or an empty list, so callers can chain them without checks. The functions
 * share no changing state.
 */
#include "loadtest/load_text.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "loadtest/value_helpers.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::server::load_text {

using json::JsonValue;

std::string sql_literal(std::string_view text) { return sql::quote_string(text); }

std::string sql_ident(std::string_view name) { return sql::quote_ident_always(name); }

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned; a negative char would give a negative index into `hex` after
  // the shift.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A "/" inside a segment becomes "%2F", so it cannot be taken for a separator: "a/b" and "c" give
// "a%2Fb/c". An empty segment at the start adds no slash, while one in the middle leaves "//".
std::string object_key(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out += '/';
    out += percent_encode(s);
  }
  return out;
}

std::string money_text(std::int64_t cents) { return cents_text(cents); }

std::int64_t json_i64(const JsonValue& v) { return json_saturating_i64(v); }

std::int64_t json_cents(const JsonValue& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.number_as_double();
  } else if (v.is_string()) {
    char* end = nullptr;
    const std::string& s = v.as_string();
    d = std::strtod(s.c_str(), &end);
    // Text counts only when strtod used all of it, so "12x" and the empty string give 0.
    if (s.empty() || end != s.c_str() + s.size()) return 0;
  } else {
    return 0;
  }
  // Rounding matters because 0.29 × 100 is slightly below 29 in binary, and a plain cast would
  // lose a cent.
  const double r = std::round(d * 100);
  if (std::isnan(r)) return 0;
  // Casting a double outside the integer's range is undefined, so both ends are clamped first;
  // infinities end up here too. The upper bound is 2^63, as the largest int64 has no exact double.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// The reference points into `answer` or to a shared empty array, so it must not outlive `answer`.
const JsonValue::Array& json_rows(const JsonValue& answer) {
  static const JsonValue::Array none;
  const JsonValue* rows = answer.find("rows");
  return rows && rows->is_array() ? rows->as_array() : none;
}

const JsonValue& json_cell(const JsonValue& answer, std::size_t row, std::size_t col) {
  static const JsonValue null;
  const auto& rows = json_rows(answer);
  if (row >= rows.size() || !rows[row].is_array() || col >= rows[row].as_array().size()) return null;
  return rows[row].as_array()[col];
}

std::int64_t json_row_count(const JsonValue& answer) {
  const JsonValue* n = answer.find("rowCount");
  if (!n) return 0;
  if (n->kind() == JsonValue::Kind::I64) return n->as_i64();
  // A count above the signed maximum falls through to 0 instead of turning negative in the cast.
  if (n->kind() == JsonValue::Kind::U64 && n->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n->as_u64());
  return 0;
}

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string hex_of(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  // The loop below would give empty text for 0.
  if (v == 0) return "0";
  std::string out;
  while (v) {
    // Digits come out lowest first, so each goes in front: 26 gives "a", then "1a".
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  }
  return out;
}

}  // namespace tarvik::server::load_text
