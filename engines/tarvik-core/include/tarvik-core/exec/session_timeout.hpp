#pragma once

#include <cstdint>
#include <string_view>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::core {

// The statement_timeout in milliseconds (0: none) that a text of the setting asks for, read as
// SET reads a text: a number of milliseconds, or a number with one of the units ms, s, min, h
// and d. 22023 for any other text and for a time past the setting's range.
SqlResult<std::int64_t> statement_timeout_setting(std::string_view text);

}  // namespace tarvik::core
