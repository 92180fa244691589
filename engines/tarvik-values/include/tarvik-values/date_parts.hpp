#pragma once

// date_trunc and extract over dates, timestamps and timestamp texts. Units and fields are
// matched exactly (the evaluator lowers them first).

#include <string_view>

#include "tarvik-values/value.hpp"

namespace tarvik::inline values {

SqlResult<Value> date_trunc(std::string_view unit, const Value& v);
SqlResult<Value> date_extract(std::string_view field, const Value& v);

}  // namespace tarvik::values
