#pragma once

// to_char(value, format): a date or timestamp written through the template patterns YYYY, MM,
// DD, HH24, MI and SS (upper or lower case), with text in double quotes kept as written.

#include <string_view>

#include "tarvik-values/value.hpp"

namespace tarvik::core {

values::SqlResult<values::Value> to_char_value(const values::Value& v, std::string_view format);

}  // namespace tarvik::core
