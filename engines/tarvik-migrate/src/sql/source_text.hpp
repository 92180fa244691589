#pragma once

// Text forms the SQL sources share: binary values carried as "\x" hex text, and the checks and
// quoting of default expressions translated into local DDL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-base/hex_digit.hpp"

namespace tarvik::inline migrate {

// "%" and two hexadecimal digits become their byte; anything else, a lone "%" included, is kept.
std::string percent_decoded_bytes(std::string_view text);
// A URL's port: digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> url_port(std::string_view text);
// "\x" and the bytes in lower-case hex.
std::string backslash_hex_text(std::string_view bytes);
// The bytes of "\x" followed by an even number of hexadecimal digits, or none.
std::optional<std::string> bytes_of_backslash_hex(std::string_view text);
// An optional sign, digits with an optional point and an optional exponent; at least one
// digit before the exponent. Words such as inf or nan are not literals of a local column.
bool is_decimal_number(std::string_view s);
// The text as an SQL string literal, inner quotes doubled.
std::string sql_string_literal(std::string_view s);

}  // namespace tarvik::migrate
