#pragma once

// JSON indented by two spaces a level, for the files an operator may read.

#include <string>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

// Object members in the value's own (ascending byte) order; no final newline.
std::string pretty_json(const json::JsonValue& v);

}  // namespace tarvik::server
