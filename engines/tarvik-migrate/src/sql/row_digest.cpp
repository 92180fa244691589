/*
 * Turns a row into a SHA-256 digest by way of one tagged text per value. JSON goes through a
 * canonical form first, so that spacing and number notation do not count. The digest depends on
 * the order of the values, so rows to be compared must list their columns alike.
 */
#include "tarvik-migrate/row_digest.hpp"

#include <charconv>
#include <cmath>

#include "tarvik-json/writer.hpp"
#include "tarvik-text/sha256_hasher.hpp"
#include "tarvik-values/datetime.hpp"

namespace tarvik::inline migrate {
namespace {

void append_canonical(std::string& out, const JsonValue& v);

void append_key(std::string& out, std::string_view key) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_canonical(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::U64:
    case JsonValue::Kind::I64:
    // The three number kinds share one path through double, so 1 and 1.0 both give "1". Integers
    // beyond 2^53 take the text of the nearest double.
    case JsonValue::Kind::F64: out += shortest_float_text(v.number_as_double()); return;
    case JsonValue::Kind::String: write_json_string(out, v.as_string()); return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical(out, e);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      // The object keeps its members in byte order of their names already.
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_key(out, m.key);
        out.push_back(':');
        append_canonical(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

// The tag keeps kinds apart: the integer 1 gives "i:1" and the text 1 gives "t:1". Null starts
// with a NUL byte, which no tag does; its explicit length is needed because a plain C string would
// end at that byte.
std::string value_digest_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::string("\0null", 5);
    case Value::Kind::Bool: return "b:" + v.to_text();
    case Value::Kind::Int: return "i:" + std::to_string(v.as_int());
    case Value::Kind::Float: return "f:" + shortest_float_text(v.as_float());
    case Value::Kind::Numeric: return "n:" + v.to_text();
    case Value::Kind::Text: return "t:" + v.as_text();
    case Value::Kind::Date: return "d:" + format_date(v.as_date());
    case Value::Kind::Timestamp: return "ts:" + format_timestamp(v.as_timestamp());
    case Value::Kind::Json: return "j:" + canonical_value_text(v.as_json());
    default: return "?:" + v.to_text();
  }
}

}  // namespace

std::string shortest_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation of the largest and smallest doubles takes a few hundred digits.
  char buf[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double: 0.1
  // gives "0.1", and 1e21 gives a 1 with 21 zeros, without an exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string canonical_value_text(const JsonValue& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

RowDigest row_digest(std::span<const Value> row) {
  Sha256 sha;
  for (const Value& v : row) {
    const std::string text = value_digest_text(v);
    std::uint8_t len[8];
    const std::uint64_t n = text.size();
    // The length goes in first, as eight bytes with the highest first, whatever the machine's byte
    // order. It marks where each value ends: without it the texts "a", "bt:c" and "at:b", "c"
    // would both feed "t:abt:c".
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    sha.update({reinterpret_cast<const char*>(len), sizeof len});
    sha.update(text);
  }
  return sha.finish();
}

}  // namespace tarvik::migrate
