#pragma once

#include <string>

#include "tarvik-values/value.hpp"

namespace tarvik::inline values {

// The content of a JSON string as a text value. A text cannot hold the character U+0000,
// which a JSON string may (written \u0000): that one fails with 22P05, as it does in
// PostgreSQL, rather than reaching clients as a text with a zero byte.
SqlResult<Value> json_string_text(const std::string& s);

}  // namespace tarvik::values
