/*
 * Splits a query at "&" and at the first "=" and only then decodes names and values, so an escaped
 * "%26" or "%3D" stays part of its text. Lenient and strict parsing share one loop, and only the
 * strict one can refuse. The number check works on a map that is already parsed.
 */
#include "http/query_string.hpp"

#include "runtime/text.hpp"
#include "tarvik-base/hex_digit.hpp"

namespace tarvik::server {
namespace {

// None for a "%" without two hex digits when strict; kept as it is otherwise.
std::optional<std::string> decode(std::string_view s, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, a "+". Output is not scanned again, so "%252B" ends as
      // "%2B".
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else if (s[i] == '%' && strict) {
      return std::nullopt;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::expected<QueryMap, std::string> parse(std::string_view query, bool strict) {
  QueryMap out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq), strict);
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), strict);
    if (!name || !value) return std::unexpected("invalid percent-encoding");
    // Names and values are texts: bytes that are not UTF-8 would go on into answers as they are.
    if (strict && (!valid_utf8(*name) || !valid_utf8(*value))) return std::unexpected("invalid UTF-8");
    out.insert_or_assign(std::move(*name), std::move(*value));
  }
  return out;
}

}  // namespace

// Without strict, decode always yields a text and the UTF-8 test is skipped, so the result holds a
// map and can be dereferenced.
QueryMap parse_query(std::string_view query) { return *parse(query, false); }

std::expected<QueryMap, std::string> parse_query_strict(std::string_view query) { return parse(query, true); }

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  QueryMap map = parse_query(query);
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> trailing_text_in_number(const QueryMap& query,
                                                   std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = query.find(name);
    if (it == query.end()) continue;
    std::string_view v = it->second;
    std::size_t i = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
    if (i >= v.size() || v[i] < '0' || v[i] > '9') continue;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // Characters left over refuse the value: "12ab" stops at 2 of 4, while "-5" reaches its end
    // and passes. Nothing is converted, so the size of a number is not judged here.
    if (i < v.size()) return "query value \"" + std::string(name) + "\" is not a number";
  }
  return std::nullopt;
}

}  // namespace tarvik::server
