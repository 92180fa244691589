#pragma once

// Keys of the "data" tree. The format is persistent: database files hold it.
//
//   'r' table(4)                 encoded primary-key values       -> the row (sealed when encrypted)
//   'i' table(4) index(4)        encoded index values, row key    -> the row key
//   'u' table(4) index(4)        encoded unique values            -> the row key
//   'v' table(4) index(4)        what the vector/spatial index writes (sealed when encrypted)
//
// Ids are unsigned 32-bit big-endian. Encoded values are self-delimiting (a tag byte and a
// body), so the encoding of the first k values of a list is a prefix of the whole list's, and
// bytewise order of encodings is the order of the values. Values of different kinds in the
// same position sort by tag: bool < int < float < timestamp < text < json < numeric < date <
// vector < geometry.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/key_range.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::inline storage {

namespace key_tag {
inline constexpr char kBool = 0x01, kInt = 0x02, kFloat = 0x03, kTimestamp = 0x04, kText = 0x05,
                      kJson = 0x06, kNumeric = 0x07, kDate = 0x08, kVector = 0x09, kGeometry = 0x0A;
}

// Byte strings: each 0x00 is followed by 0xFF, and the string ends with 0x00 0x01, so a string
// sorts before every longer string it begins.
void encode_key_bytes(std::string_view bytes, std::string& out);

// The order-preserving bodies, each after its tag.
void encode_key_bool(bool v, std::string& out);
void encode_key_int(std::int64_t v, std::string& out);
void encode_key_float(double v, std::string& out);
void encode_key_timestamp(std::int64_t micros, std::string& out);
void encode_key_date(std::int32_t days, std::string& out);
void encode_key_text(std::string_view utf8, std::string& out);
void encode_key_json_text(std::string_view compact_json, std::string& out);
void encode_key_geometry_hex(std::string_view upper_hex_ewkb, std::string& out);
// The mantissa already rescaled to 18 fractional digits.
void encode_key_numeric18(__int128 mantissa, std::string& out);
void encode_key_vector(std::span<const float> elements, std::string& out);

// Appends the encodings of `values` in order. A null is 23502 "key columns cannot be null";
// a numeric that does not fit 38 digits at 18 fractional digits (or has more than 18) is
// 22003. After a failure `out` holds a partial key that the caller discards.
SqlResult<void> encode_key_values(std::span<const Value> values, std::string& out);

std::string table_rows_prefix(std::uint32_t table);
std::string table_index_prefix(std::uint32_t table);
std::string table_unique_prefix(std::uint32_t table);
std::string table_vector_prefix(std::uint32_t table);
std::string index_prefix(std::uint32_t table, std::uint32_t index);
std::string unique_index_prefix(std::uint32_t table, std::uint32_t index);
std::string vector_index_prefix(std::uint32_t table, std::uint32_t index);

// Every key that starts with `prefix`: [prefix, prefix with trailing 0xFF bytes removed and
// its last byte increased), unbounded above when nothing remains.
KeyRange prefix_range(std::string_view prefix);

}  // namespace tarvik::storage
