#pragma once

#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

// The refusal of a statement form this build does not run yet.
inline SqlError not_supported_yet(std::string_view what) {
  return SqlError::make(sqlstate::feature_not_supported, std::string(what) + " is not supported yet");
}

}  // namespace tarvik::core
