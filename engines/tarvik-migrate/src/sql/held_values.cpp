/*
 * Decides whether a source cell survives conversion to its local kind unchanged. source_cell_value
 * converts the text and then checks JSON and numeric results against it, falling back to the text
 * itself; held_replacement later turns such a fallback into something the column accepts.
 */
#include "sql/held_values.hpp"

#include "sqlite/sqlite_sql.hpp"
#include "tarvik-json/number_text.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::inline migrate {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool json_numbers_exact(std::string_view json) {
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      // Digits inside a string are no numbers, so strings are passed over whole. A backslash skips
      // the character after it, so that \" does not end the string.
      for (++i; i < json.size() && json[i] != '"'; ++i)
        if (json[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c == '-' || is_digit(c)) {
      std::size_t j = i + 1;
      while (j < json.size() && (is_digit(json[j]) || json[j] == '.' || json[j] == 'e' || json[j] == 'E' ||
                                 json[j] == '+' || json[j] == '-'))
        ++j;
      if (!json::number_exact(json.substr(i, j - i))) return false;
      i = j;
      continue;
    }
    ++i;
  }
  return true;
}

Value source_cell_value(const std::optional<std::string>& text, Target target) {
  if (!text) return Value::null();
  auto v = value_from_source_text(text, target);
  // A conversion that fails is no error here: the cell travels on as text.
  if (!v) return Value::text(*text);
  switch (target) {
    case Target::Json:
      if (!json_numbers_exact(*text)) return Value::text(*text);
      break;
    case Target::Numeric:
      // The local numeric rounds to 18 places.
      if (!json::same_decimal(*text, v->to_text())) return Value::text(*text);
      break;
    default: break;
  }
  return std::move(*v);
}

Value held_replacement(const Value& unheld, Target target) {
  if (target == Target::Text) return Value::text(sqlite_lossy_utf8(unheld.as_text()));
  // Text that does not parse as JSON falls through to NULL.
  if (target == Target::Json)
    if (auto parsed = parse_json_value(unheld.as_text())) return Value::json(std::move(*parsed));
  return Value::null();
}

}  // namespace tarvik::migrate
