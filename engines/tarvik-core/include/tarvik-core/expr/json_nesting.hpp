#pragma once

// How deeply a json value may nest while statements work with it. Copying, comparing,
// writing and freeing a json value each go down one call per level, so a value built up one
// level at a time (a loop that wraps a value in an array of itself) would run its thread out
// of stack, and take the server with it, long before it ran out of memory. Every function that
// wraps values in a new array or object refuses to go past the bound; nothing that clients
// send or a table holds comes near it (the JSON reader and stored rows stop at 127 levels).

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {

inline constexpr int kMaxJsonNesting = 1000;

// Whether the value nests arrays and objects more than `levels` deep. Goes at most `levels`
// calls down.
bool json_nested_deeper_than(const JsonValue& j, int levels);

// 54001 when `v` put inside one more array or object would nest past kMaxJsonNesting.
SqlResult<void> check_json_wrappable(const Value& v);

}  // namespace tarvik::core
