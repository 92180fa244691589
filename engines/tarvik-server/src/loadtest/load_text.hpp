#pragma once

// How the commerce and social workloads write values into SQL, cache keys and object paths,
// and read numbers back out of the server's JSON answers.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server::load_text {

// 'text' with every "'" doubled.
std::string sql_literal(std::string_view text);
// "name" with every '"' doubled: the only form in which a name reaches DDL.
std::string sql_ident(std::string_view name);
// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// An object key of path segments, each percent-encoded, joined by "/".
std::string object_key(std::initializer_list<std::string_view> segments);
// Minor units as "-12.34" / "0.05".
std::string money_text(std::int64_t cents);
// A JSON number or numeric text times 100, rounded half away from zero and clamped; else 0.
std::int64_t json_cents(const json::JsonValue& v);
std::int64_t json_i64(const json::JsonValue& v);
// The "rows" of a query answer (empty when there are none).
const json::JsonValue::Array& json_rows(const json::JsonValue& answer);
// Cell (row, col) of a query answer, or null.
const json::JsonValue& json_cell(const json::JsonValue& answer, std::size_t row, std::size_t col);
// "rowCount" when it is an integer in the signed range, else 0.
std::int64_t json_row_count(const json::JsonValue& answer);
// Wall-clock milliseconds since 1970 (0 before).
std::uint64_t now_unix_ms();
// Lower-case hex of a number, without leading zeros.
std::string hex_of(std::uint64_t v);

}  // namespace tarvik::server::load_text
