/*
 * Decides what a SQLite column becomes locally from two texts in its declaration, the type and the
 * default. map_sqlite_type picks the target by testing for name fragments in a fixed order, and
 * translate_sqlite_default then needs that target to judge whether the default can be carried
 * over. Neither looks at stored values, and what does not fit is reported through an issue or a
 * refused text rather than an error.
 */
#include "sqlite/sqlite_types.hpp"

#include <cstddef>

#include "sqlite/sqlite_sql.hpp"
#include "tarvik-text/text_util.hpp"
#include "sql/source_text.hpp"

namespace tarvik::inline migrate {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "VARCHAR(n)" for VARCHAR(...) and CHARACTER VARYING(...), with the length text as written.
std::string varchar_or_text(const std::string& upper) {
  // The name must begin the type, so VARCHAR(40) keeps its length while NVARCHAR(40), or VARCHAR
  // without parentheses, becomes TEXT.
  if (upper.size() >= 7 && (upper.starts_with("VARCHAR") || upper.starts_with("CHARACTER VARYING"))) {
    const auto open = upper.find('(');
    const auto close = open == std::string::npos ? std::string::npos : upper.find(')', open + 1);
    if (close != std::string::npos) return "VARCHAR(" + upper.substr(open + 1, close - open - 1) + ")";
  }
  return "TEXT";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// True when the "(" at the front is closed by the ")" at the back, so that "(1) + (2)"
// keeps its parentheses.
bool wrapped_in_parens(std::string_view s) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return false;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Parentheses inside a string literal do not count. A doubled quote toggles the state twice
    // and so leaves it unchanged.
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    // The first return to depth 0 decides: in "(1) + (2)" that happens at the third character,
    // before the end, so the answer is false.
    if (c == ')' && --depth == 0) return i + 1 == s.size();
  }
  return false;
}

}  // namespace

SqliteTypeMapping map_sqlite_type(std::string_view declared) {
  const std::string t = sqlite_ascii_upper(declared);
  if (t.empty())
    return {Target::Text, "TEXT", 0, Issue{Level::Info, "", "no declared type: kept as text"}};
  // The order of the tests matters, since a name can hold several fragments and the first match
  // wins. INT comes first, as in SQLite's own affinity rules, so BIGINT and UNSIGNED INT both
  // become BIGINT.
  if (contains(t, "INT")) return {Target::Int, "BIGINT", 0, std::nullopt};
  if (contains(t, "BOOL")) return {Target::Bool, "BOOLEAN", 0, std::nullopt};
  if (contains(t, "CHAR") || contains(t, "CLOB") || contains(t, "TEXT"))
    return {Target::Text, varchar_or_text(t), 0, std::nullopt};
  if (contains(t, "BLOB"))
    return {Target::Text, "TEXT", kHexBlobColumn, Issue{Level::Warning, "", "BLOB is kept as hex text (\\x\u2026)"}};
  if (contains(t, "REAL") || contains(t, "FLOA") || contains(t, "DOUB"))
    return {Target::Float, "DOUBLE PRECISION", 0, std::nullopt};
  // DATETIME has to be tested before DATE, which is its prefix; otherwise the time of day would be
  // lost to a DATE column.
  if (t.starts_with("DATETIME") || t.starts_with("TIMESTAMP")) return {Target::Timestamp, "TIMESTAMPTZ", 0, std::nullopt};
  if (t.starts_with("DATE")) return {Target::Date, "DATE", 0, std::nullopt};
  if (t.starts_with("JSON")) return {Target::Json, "JSONB", 0, std::nullopt};
  // Whatever is left, such as DECIMAL(10,2), becomes NUMERIC without its precision.
  return {Target::Numeric, "NUMERIC", 0, std::nullopt};
}

SqliteDefault translate_sqlite_default(const std::optional<std::string>& dflt, Target target) {
  // No default and DEFAULT NULL both return an empty result, with neither an expression nor a
  // refusal, so no warning follows.
  if (!dflt) return {};
  std::string_view v = trim(*dflt);
  while (wrapped_in_parens(v)) v = trim(v.substr(1, v.size() - 2));
  const std::string upper = sqlite_ascii_upper(v);
  if (upper == "CURRENT_TIMESTAMP") return {"now()", std::nullopt};
  if (upper == "CURRENT_DATE") return {"CURRENT_DATE", std::nullopt};
  if (upper == "NULL") return {};

  const bool quoted = v.size() >= 2 && v.front() == '\'' && v.back() == '\'';
  std::string s;
  if (quoted) {
    const std::string_view inner = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      s += inner[i];
      // Skips the second quote of a doubled pair: 'it''s' is read as it's, and sql_string_literal
      // later quotes it anew.
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
  } else {
    s = std::string(v);
  }

  SqliteDefault out;
  switch (target) {
    case Target::Int:
    case Target::Float:
    case Target::Numeric:
      // Quotes do not matter for numeric targets: '5' and 5 both give 5, while a call or other
      // expression is refused.
      if (is_decimal_number(s)) out.expression = s;
      break;
    case Target::Text:
    case Target::Date:
    case Target::Timestamp:
      // Unquoted text passes only as a number, so a function call is not mistaken for a string.
      if (quoted || is_decimal_number(s)) out.expression = sql_string_literal(s);
      break;
    case Target::Bool: {
      const std::string lower = ascii_lower(s);
      if (lower == "true" || lower == "1") out.expression = "true";
      else if (lower == "false" || lower == "0") out.expression = "false";
      break;
    }
    case Target::Json: break;
  }
  // The refused text is the default after its outer parentheses are gone, which is what the
  // warning shows.
  if (!out.expression) out.refused = std::string(v);
  return out;
}

}  // namespace tarvik::migrate
