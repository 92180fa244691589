#pragma once

// Turning the parameter values of a Bind message into SQL values. Text values stay text and are
// converted where the statement uses them. A binary value is read by the type the client
// declared for it in Parse, never guessed from its length: eight bytes may be an int8, a float8
// or a timestamp, and reading one as another silently stores a wrong value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::server {

// Type OIDs that a binary parameter may be declared with.
namespace pg_oid {
inline constexpr std::uint32_t kUnspecified = 0;
inline constexpr std::uint32_t kBool = 16;
inline constexpr std::uint32_t kInt8 = 20;
inline constexpr std::uint32_t kInt2 = 21;
inline constexpr std::uint32_t kInt4 = 23;
inline constexpr std::uint32_t kText = 25;
inline constexpr std::uint32_t kFloat4 = 700;
inline constexpr std::uint32_t kFloat8 = 701;
inline constexpr std::uint32_t kBpchar = 1042;
inline constexpr std::uint32_t kVarchar = 1043;
inline constexpr std::uint32_t kDate = 1082;
inline constexpr std::uint32_t kTimestamp = 1114;
inline constexpr std::uint32_t kTimestamptz = 1184;
inline constexpr std::uint32_t kNumeric = 1700;
}  // namespace pg_oid

// A Bind value: absent for SQL NULL (length -1).
using RawParam = std::optional<std::string>;

// The parameter at `position` (from 0). Its format: text without format codes, else the code
// at its position, else the first code; 0 is text, anything else binary. Its declared type is
// the OID at its position in `declared_types` (0 or missing: unspecified). A text value is
// text, except one declared bool, an integer type, a float type or numeric, which is read as
// that type (22P02 when it is none, as for a numeric NaN, which a numeric here cannot hold).
// Errors: 0A000 "binary parameters of this type are not supported; send them as text" for a
// binary value of an unsupported type, 0A000 "binary parameter ${n} has no type: ..." for one
// of an unspecified type; 22P03 "incorrect binary data format in
// bind parameter {n}" (n from 1) when its length does not fit the type; 22008/22007 for dates
// and timestamps outside the calendar.
values::SqlResult<values::Value> pg_decode_binary_param(const RawParam& raw, std::size_t position,
                                                    std::span<const std::uint16_t> formats,
                                                    std::span<const std::uint32_t> declared_types);

// Every parameter in order; the first error refuses the whole Bind. What a conversion could not
// keep as sent (a numeric rounded to 18 places) goes to `notes`, one text per loss naming the
// parameter ("the parameter $2: ..."), for the statement's answer to tell the client.
values::SqlResult<std::vector<values::Value>> pg_decode_bind_params(std::span<const RawParam> values,
                                                                std::span<const std::uint16_t> formats,
                                                                std::span<const std::uint32_t> declared_types,
                                                                std::vector<std::string>* notes = nullptr);

}  // namespace tarvik::server
