#pragma once

// The query string of a request URI as names and values, percent-decoded, "+" read as a blank.

#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// A name given twice keeps its last value; a pair without "=" has the empty value. A "%" that
// is not followed by two hex digits stays as it is.
QueryMap parse_query(std::string_view query);
// The same, refusing a "%" without two hex digits; the error is the reason.
std::expected<QueryMap, std::string> parse_query_strict(std::string_view query);

std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The first of `names` whose value begins as a decimal integer (an optional sign, a digit) and
// goes on with anything else, such as "0;drop": the text of its refusal. None when every such
// value is whole; values that do not begin as a number are the readers' to judge.
std::optional<std::string> trailing_text_in_number(const QueryMap& query,
                                                   std::initializer_list<std::string_view> names);

inline std::optional<std::string_view> query_value(const QueryMap& q, std::string_view name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace tarvik::server
