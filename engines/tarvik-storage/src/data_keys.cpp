/*
 * Turns column values into byte strings that compare, byte by byte, in the order of the values,
 * and builds the prefixes under which a table's rows and indexes are stored. Each value starts
 * with a tag for its kind and is either of fixed width or self-terminating, so the values of a
 * composite key can be appended one after another to the same buffer. The encoders append and
 * never clear that buffer. These bytes are the stored key format: changing them would make
 * existing keys unreachable.
 */
#include "tarvik-storage/data_keys.hpp"

#include <bit>
#include <cstring>
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

void put_be(std::uint64_t v, int bytes, std::string& out) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The table number takes four big-endian bytes, so no table's prefix can be the beginning of
// another's: table 1 gives the kind and then 00 00 00 01.
std::string prefix_of(char kind, std::uint32_t table) {
  std::string p(1, kind);
  put_be(table, 4, p);
  return p;
}

// Extends the table's prefix, so a range over the shorter one covers every index of that kind on
// the table.
std::string prefix_of(char kind, std::uint32_t table, std::uint32_t index) {
  std::string p = prefix_of(kind, table);
  put_be(index, 4, p);
  return p;
}

}  // namespace

// A zero byte becomes 00 FF and the end is marked 00 01, so a string sorts before its own
// extensions and the end cannot be mistaken for content. For example "a" gives 61 00 01, while "a"
// followed by a zero byte gives 61 00 FF 00 01, which is greater.
void encode_key_bytes(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    out.push_back(c);
    if (c == '\0') out.push_back('\xff');
  }
  out.push_back('\0');
  out.push_back('\x01');
}

void encode_key_bool(bool v, std::string& out) {
  out.push_back(key_tag::kBool);
  out.push_back(v ? 1 : 0);
}

// Flipping the sign bit makes unsigned byte order match signed order: -1 becomes 7F FF .. FF, 0
// becomes 80 00 .. 00 and 1 becomes 80 00 .. 01.
void encode_key_int(std::int64_t v, std::string& out) {
  // One append of the nine bytes: every point lookup by an integer key builds one.
  const std::uint64_t b = static_cast<std::uint64_t>(v) ^ 0x8000000000000000ull;
  char bytes[9];
  bytes[0] = key_tag::kInt;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(b >> (56 - 8 * i));
  out.append(bytes, sizeof bytes);
}

void encode_key_float(double v, std::string& out) {
  out.push_back(key_tag::kFloat);
  std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  // Negative numbers have all bits inverted, as a larger magnitude must sort lower; the others
  // only get the top bit set, which puts them above. So 1.0 (3FF0..) becomes BFF0.. and -1.0
  // (BFF0..) becomes 400F FF...
  b = (b >> 63) ? ~b : (b | 0x8000000000000000ull);
  put_be(b, 8, out);
}

void encode_key_timestamp(std::int64_t micros, std::string& out) {
  out.push_back(key_tag::kTimestamp);
  put_be(static_cast<std::uint64_t>(micros) ^ 0x8000000000000000ull, 8, out);
}

void encode_key_date(std::int32_t days, std::string& out) {
  out.push_back(key_tag::kDate);
  put_be(static_cast<std::uint32_t>(days) ^ 0x80000000u, 4, out);
}

void encode_key_text(std::string_view utf8, std::string& out) {
  out.push_back(key_tag::kText);
  encode_key_bytes(utf8, out);
}

void encode_key_json_text(std::string_view compact_json, std::string& out) {
  out.push_back(key_tag::kJson);
  encode_key_bytes(compact_json, out);
}

void encode_key_geometry_hex(std::string_view upper_hex_ewkb, std::string& out) {
  out.push_back(key_tag::kGeometry);
  encode_key_bytes(upper_hex_ewkb, out);
}

// The caller must already have scaled the mantissa to 18 fractional digits, since the key carries
// no scale.
void encode_key_numeric18(__int128 mantissa, std::string& out) {
  out.push_back(key_tag::kNumeric);
  unsigned __int128 u = static_cast<unsigned __int128>(mantissa) ^ (static_cast<unsigned __int128>(1) << 127);
  put_be(static_cast<std::uint64_t>(u >> 64), 8, out);
  put_be(static_cast<std::uint64_t>(u), 8, out);
}

// The element count comes first, so shorter vectors sort before longer ones and elements are
// compared only between equal lengths.
void encode_key_vector(std::span<const float> elements, std::string& out) {
  out.push_back(key_tag::kVector);
  put_be(static_cast<std::uint32_t>(elements.size()), 4, out);
  for (float f : elements) {
    std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    b = (b >> 31) ? ~b : (b | 0x80000000u);
    put_be(b, 4, out);
  }
}

// On an error the values before the failing one are already in the buffer, so the caller must
// discard it.
SqlResult<void> encode_key_values(std::span<const Value> values, std::string& out) {
  for (const Value& v : values) {
    switch (v.kind()) {
      case Value::Kind::Null:
        return std::unexpected(SqlError{sqlstate::not_null_violation, "key columns cannot be null"});
      case Value::Kind::Bool: encode_key_bool(v.as_bool(), out); break;
      case Value::Kind::Int: encode_key_int(v.as_int(), out); break;
      case Value::Kind::Float: encode_key_float(v.as_float(), out); break;
      case Value::Kind::Timestamp: encode_key_timestamp(v.as_timestamp(), out); break;
      case Value::Kind::Text: encode_key_text(v.as_text(), out); break;
      case Value::Kind::Json: encode_key_json_text(v.as_json().dump(), out); break;
      case Value::Kind::Numeric: {
        const Numeric& n = v.as_numeric();
        // Keys hold 18 fractional digits; more would make distinct values share a key.
        if (n.scale() > 18) return std::unexpected(SqlError::numeric_out_of_range());
        // Bringing every number to one scale gives equal values equal keys: 1.5 (15 at scale 1)
        // and 1.50 (150 at scale 2) both become 1500000000000000000.
        auto m = Numeric::rescale(n.mantissa(), n.scale(), 18);
        if (!m) return std::unexpected(m.error());
        encode_key_numeric18(*m, out);
        break;
      }
      case Value::Kind::Date: encode_key_date(v.as_date(), out); break;
      case Value::Kind::Vector: encode_key_vector(v.as_vector(), out); break;
      case Value::Kind::Geometry: encode_key_geometry_hex(v.as_geometry().to_hex_ewkb(), out); break;
    }
  }
  return {};
}

std::string table_rows_prefix(std::uint32_t t) { return prefix_of('r', t); }
std::string table_index_prefix(std::uint32_t t) { return prefix_of('i', t); }
std::string table_unique_prefix(std::uint32_t t) { return prefix_of('u', t); }
std::string table_vector_prefix(std::uint32_t t) { return prefix_of('v', t); }
std::string index_prefix(std::uint32_t t, std::uint32_t i) { return prefix_of('i', t, i); }
std::string unique_index_prefix(std::uint32_t t, std::uint32_t i) { return prefix_of('u', t, i); }
std::string vector_index_prefix(std::uint32_t t, std::uint32_t i) { return prefix_of('v', t, i); }

// Covers exactly the keys that begin with the prefix. The end is the prefix with its last byte
// raised by one, after dropping trailing FF bytes that cannot be raised: 72 00 00 00 FF ends
// before 72 00 00 01. An empty prefix, or one of FF bytes only, has no such end and the range
// stays open.
KeyRange prefix_range(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  KeyRange r{Bound::included(std::string(prefix)), Bound::unbounded()};
  if (!end.empty()) {
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    r.end = Bound::excluded(std::move(end));
  }
  return r;
}

}  // namespace tarvik::storage
