// Data types. The grammar turns the types it knows by keyword into internal names
// (INTEGER -> pg_catalog.int4, CHARACTER VARYING and VARCHAR both -> pg_catalog.varchar); the
// tree keeps the keyword spelling as written instead, read back from the text, because the
// engine accepts some spellings of one internal type and refuses others.

#include <array>

#include "text.hpp"
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

constexpr std::array<std::string_view, 26> type_words = {
    "bigint", "bit", "boolean", "char", "character", "dec", "decimal", "double", "float",
    "int", "integer", "interval", "national", "nchar", "numeric", "precision", "real",
    "smallint", "time", "timestamp", "varchar", "varying", "with", "without", "zone", "bool"};

bool is_type_word(std::string_view w) {
  for (auto t : type_words)
    if (ascii_iequals(t, w)) return true;
  return false;
}

std::string fallback_spelling(std::string_view internal) {
  static constexpr std::pair<std::string_view, std::string_view> map[] = {
      {"int4", "INTEGER"}, {"int2", "SMALLINT"}, {"int8", "BIGINT"}, {"float4", "REAL"},
      {"float8", "DOUBLE PRECISION"}, {"numeric", "NUMERIC"}, {"bool", "BOOLEAN"},
      {"bpchar", "CHARACTER"}, {"varchar", "CHARACTER VARYING"}, {"timestamp", "TIMESTAMP"},
      {"timestamptz", "TIMESTAMP WITH TIME ZONE"}, {"time", "TIME"},
      {"timetz", "TIME WITH TIME ZONE"}, {"interval", "INTERVAL"}, {"bit", "BIT"},
      {"varbit", "BIT VARYING"}};
  for (auto [k, v] : map)
    if (k == internal) return std::string(v);
  return {};
}

// The keyword words at `location`, with a parenthesised group skipped ("TIMESTAMP(3) WITH
// TIME ZONE" reads as "TIMESTAMP WITH TIME ZONE").
std::string spelling_at(std::string_view t, int location) {
  if (location < 0 || static_cast<std::size_t>(location) >= t.size()) return {};
  std::size_t i = static_cast<std::size_t>(location);
  std::string out;
  for (;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    if (i < t.size() && t[i] == '(' && !out.empty()) {
      int depth = 0;
      std::size_t j = i;
      for (; j < t.size(); ++j) {
        if (t[j] == '(') ++depth;
        else if (t[j] == ')' && --depth == 0) break;
      }
      if (j >= t.size()) break;
      std::size_t k = j + 1;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
      std::size_t e = k;
      while (e < t.size() && ((t[e] >= 'a' && t[e] <= 'z') || (t[e] >= 'A' && t[e] <= 'Z'))) ++e;
      std::string_view w = t.substr(k, e - k);
      if (!(ascii_iequals(w, "with") || ascii_iequals(w, "without") || ascii_iequals(w, "varying"))) break;
      i = k;
      continue;
    }
    std::size_t e = i;
    while (e < t.size() && ((t[e] >= 'a' && t[e] <= 'z') || (t[e] >= 'A' && t[e] <= 'Z'))) ++e;
    if (e == i) break;
    std::string_view w = t.substr(i, e - i);
    if (!is_type_word(w)) break;
    if (!out.empty()) out += ' ';
    out += ascii_upper(w);
    i = e;
  }
  return out;
}

}  // namespace

Result<TypeName> transform_type_name(Context& c, const PgQuery__TypeName* n) {
  TypeName t;
  t.setof = n->setof;
  t.percent_type = n->pct_type;
  std::vector<std::string> parts = strings_of(n->names, n->n_names);
  if (parts.size() == 2 && parts[0] == "pg_catalog") {
    std::string spelled = spelling_at(c.text, n->location);
    std::string fallback = fallback_spelling(parts[1]);
    if (spelled.empty() || fallback.empty()) spelled = fallback;
    // FLOAT(p) with p up to 24 is REAL; the precision itself is not kept by the grammar.
    if (spelled == "FLOAT" && parts[1] == "float4") spelled = "REAL";
    if (spelled == "BOOL") spelled = "BOOLEAN";
    if (spelled.empty()) {
      t.name = ObjectName{idents_at(c, n->location, parts)};
    } else {
      t.keyword = spelled;
    }
  } else {
    t.name = ObjectName{idents_at(c, n->location, parts)};
  }
  if (!(t.keyword == "REAL" || t.keyword == "DOUBLE PRECISION" || t.keyword == "FLOAT"))
    t.modifiers = TARVIK_TRY(transform_expr_list(c, n->typmods, n->n_typmods));
  for (std::size_t i = 0; i < n->n_array_bounds; ++i) {
    const PgQuery__Node* b = n->array_bounds[i];
    t.array_bounds.push_back(b->node_case == PG_QUERY__NODE__NODE_INTEGER ? b->integer->ival : -1);
  }
  return t;
}

}  // namespace tarvik::sql::transform
