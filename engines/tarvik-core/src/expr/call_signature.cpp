/*
 * Words the error for a call that matches no function, naming its argument types the way a client
 * would. undefined_function_error asks up to three sources in turn for an argument's type: its
 * parsed text, the constant it compiled to, and the scope's type of the column it reads. Spellings
 * from parsed and declared types go through one lookup table, which expects lower case. An
 * argument that yields no name travels back as an empty optional and makes the message drop the
 * list. No state is kept between calls.
 */
#include "expr/call_signature.hpp"

#include <charconv>
#include <cstdint>

#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {
namespace {

using values::SqlError;

// The name the client knows a type by, from any of its spellings in lower case; empty for
// one not listed.
std::string_view type_name_of_spelling(std::string_view n) {
  struct Row {
    std::string_view spelling, name;
  };
  // Static storage keeps the returned views valid after the call, even when the spelling came from
  // a caller's local buffer.
  static constexpr Row rows[] = {
      {"bool", "boolean"},
      {"boolean", "boolean"},
      {"int", "integer"},
      {"integer", "integer"},
      {"int4", "integer"},
      {"int2", "smallint"},
      {"smallint", "smallint"},
      {"int8", "bigint"},
      {"bigint", "bigint"},
      {"float", "double precision"},
      {"float8", "double precision"},
      {"double precision", "double precision"},
      {"float4", "real"},
      {"real", "real"},
      {"numeric", "numeric"},
      {"decimal", "numeric"},
      {"money", "money"},
      {"text", "text"},
      {"varchar", "character varying"},
      {"character varying", "character varying"},
      {"char", "character"},
      {"character", "character"},
      {"bpchar", "character"},
      {"name", "name"},
      {"uuid", "uuid"},
      {"date", "date"},
      {"timestamp", "timestamp without time zone"},
      {"timestamp without time zone", "timestamp without time zone"},
      {"timestamptz", "timestamp with time zone"},
      {"timestamp with time zone", "timestamp with time zone"},
      {"interval", "interval"},
      {"json", "json"},
      {"jsonb", "jsonb"},
      {"vector", "vector"},
      {"geometry", "geometry"},
      {"geography", "geography"},
      // The serial forms name the integer type their column holds.
      {"serial", "integer"},
      {"serial4", "integer"},
      {"bigserial", "bigint"},
      {"serial8", "bigint"},
      {"smallserial", "smallint"},
      {"serial2", "smallint"},
  };
  for (const Row& r : rows)
    if (r.spelling == n) return r.name;
  return {};
}

std::optional<std::string> canonical_type_name(const sql::TypeName& t) {
  // Without this test an array of int would be reported as plain "integer".
  if (!t.array_bounds.empty() || t.setof || t.percent_type) return std::nullopt;
  // A name of several parts, such as a schema and a type, becomes an empty string here, which
  // matches no row and ends as no type.
  std::string n = t.keyword.empty() ? (t.name.parts.size() == 1 ? t.name.parts[0].value : std::string())
                                    : t.keyword;
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view name = type_name_of_spelling(n);
  // A serial spelling is no type a cast or a typed string can name.
  if (name.empty() || n.find("serial") != std::string::npos) return std::nullopt;
  return std::string(name);
}

// A number literal is an integer while it fits 32 bits, then a bigint, else numeric.
std::string number_literal_type(std::string_view text) {
  if (text.find_first_of(".eE") != std::string_view::npos) return "numeric";
  std::int64_t v = 0;
  // A value past 64 bits fails with an error code, so 9223372036854775808 is numeric; a partial
  // read leaves end short of the text.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return "numeric";
  // 2147483647 is an integer and 2147483648 a bigint.
  return v >= INT32_MIN && v <= INT32_MAX ? "integer" : "bigint";
}

// Names a compiled constant by the kind of its value. Kinds without a case yield none, and
// undefined_function_error then drops the list.
std::optional<std::string> constant_type(const Expr& e) {
  if (e.kind != ExprKind::Const) return std::nullopt;
  const values::Value& v = e.value;
  using K = values::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "unknown";
    case K::Bool: return "boolean";
    case K::Int: return v.as_int() >= INT32_MIN && v.as_int() <= INT32_MAX ? "integer" : "bigint";
    case K::Float: return "double precision";
    case K::Numeric: return "numeric";
    case K::Text: return "text";
    default: return std::nullopt;
  }
}

SqlError with_types(std::string_view name, const std::optional<std::string>& list) {
  return SqlError::make(sqlstate::undefined_function,
                        "function " + std::string(name) + "(" + list.value_or("") + ") does not exist");
}

}  // namespace

std::optional<std::string> written_argument_type(const sql::Expr& arg) {
  if (const auto* lit = arg.as<sql::Literal>()) {
    switch (lit->kind) {
      case sql::Literal::Kind::Number: return number_literal_type(lit->value);
      case sql::Literal::Kind::String:
      case sql::Literal::Kind::Null: return "unknown";
      case sql::Literal::Kind::Bool: return "boolean";
      case sql::Literal::Kind::BitString: return "bit";
    }
  }
  if (const auto* cast = arg.as<sql::Cast>()) return canonical_type_name(cast->type);
  if (const auto* typed = arg.as<sql::TypedString>()) return canonical_type_name(typed->type);
  return std::nullopt;
}

std::string_view declared_type_name(std::string_view declared) {
  // Lower case, the modifiers in parentheses left out and spaces made single: "TIMESTAMP(3)
  // WITH TIME ZONE" reads "timestamp with time zone". Longer texts are no listed spelling.
  char buf[32];
  std::size_t n = 0;
  int depth = 0;
  for (char c : declared) {
    if (c == '[') return {};
    if (c == '(') ++depth;
    if (depth > 0) {
      if (c == ')') --depth;
      continue;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Leading and repeated spaces are skipped, so a space on both sides of a dropped modifier
    // still leaves one.
    if (c == ' ' && (n == 0 || buf[n - 1] == ' ')) continue;
    // The longest listed spelling, "timestamp without time zone", has 27 characters; adding one
    // longer than 32 needs a larger buffer.
    if (n == sizeof buf) return {};
    buf[n++] = c;
  }
  while (n > 0 && buf[n - 1] == ' ') --n;
  return type_name_of_spelling(std::string_view(buf, n));
}

SqlError undefined_function_error(std::string_view name, std::span<const sql::Expr> args,
                                  std::span<const Expr> compiled, std::span<const ScopeColumn> columns) {
  std::string list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The text is asked first because a quoted string compiles to a text constant: going by the
    // constant, 'a' would be "text" and not "unknown".
    auto type = written_argument_type(args[i]);
    if (!type && i < compiled.size()) type = constant_type(compiled[i]);
    // A Column's index is a position in the scope it was compiled against, so the caller must pass
    // that same scope's columns.
    if (!type && i < compiled.size() && compiled[i].kind == ExprKind::Column && compiled[i].index < columns.size() &&
        !columns[compiled[i].index].type.empty())
      type = std::string(columns[compiled[i].index].type);
    if (!type) return with_types(name, std::nullopt);
    if (!list.empty()) list += ", ";
    list += *type;
  }
  return with_types(name, list);
}

}  // namespace tarvik::core
