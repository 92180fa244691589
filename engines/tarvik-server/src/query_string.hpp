#pragma once

// The query string of a request URI as names and values, percent-decoded, "+" read as a blank.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// A name given twice keeps its last value; a pair without "=" has the empty value.
QueryMap parse_query(std::string_view query);

std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace tarvik::server
