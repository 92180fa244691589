#pragma once

// A request's query string as a map from decoded name to decoded value ("+" is a blank, "%XX"
// a byte). A later repeat of a name replaces the earlier value.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The error is the reason, for "Failed to deserialize query string: " and it.
std::expected<QueryMap, std::string> parse_query(std::string_view query);

inline std::optional<std::string_view> query_value(const QueryMap& q, std::string_view name) {
  auto it = q.find(name);
  if (it == q.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace tarvik::server
