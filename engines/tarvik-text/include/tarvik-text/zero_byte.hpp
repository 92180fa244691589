#pragma once

// A name given from outside (a key's name, a tenant, an object key, an account's email) that
// holds a zero byte cannot be typed, and the logs, audit entries, answers and C strings that
// show it are cut short there: every name the server keeps refuses one.

#include <string_view>

namespace tarvik::inline text {

inline bool holds_zero_byte(std::string_view name) { return name.find('\0') != std::string_view::npos; }

}  // namespace tarvik::text
