// Names as the grammar hands them over: lists of String nodes, folded already. Whether a part
// was quoted is read back from the text at the node's location, since the raw tree drops it.

#include "text.hpp"
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

ParseError too_deep() {
  return ParseError{ParseError::Kind::TooDeep, "statement is nested too deeply", 0};
}

ParseError malformed(std::string_view what) {
  return ParseError{ParseError::Kind::Syntax, "could not read " + std::string(what), 0};
}

// A null node, or one that is not a String, gives an empty string rather than an error. List
// helpers built on this therefore return as many entries as they were given.
std::string str_of(const PgQuery__Node* n) {
  if (n && n->node_case == PG_QUERY__NODE__NODE_STRING && n->string && n->string->sval)
    return n->string->sval;
  return {};
}

// Decides quoting from the value alone, for names whose place in the text is not at hand. Quotes
// written around a name that does not need them are not recorded.
Ident ident_guess(std::string_view value) {
  return Ident{std::string(value), ident_needs_quotes(value)};
}

std::vector<std::string> strings_of(PgQuery__Node* const* items, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(str_of(items[i]));
  return out;
}

namespace {

// Bytes from 0x80 up count as identifier characters, so UTF-8 names are stepped over whole. The
// parameter is unsigned because a signed char would hold those bytes as negative numbers and fail
// the test.
bool ident_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// Moves i past any mix of whitespace and comments, starting over after each comment. A block
// comment that is not closed takes i to the end of the text.
void skip_blank(std::string_view t, std::size_t& i) {
  for (;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f'))
      ++i;
    if (i + 1 < t.size() && t[i] == '-' && t[i + 1] == '-') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i] == '/' && t[i + 1] == '*') {
      auto e = t.find("*/", i + 2);
      i = e == std::string_view::npos ? t.size() : e + 2;
      continue;
    }
    return;
  }
}

}  // namespace

// Walks the text from location in step with parts, but only to learn whether each part was quoted;
// the spelling comes from parts. For "My T".b with the parts My T and b, the first is marked
// quoted and the second is not. Once the text stops matching, readable turns false and the
// remaining parts fall back to ident_guess, so there is still one Ident per part.
std::vector<Ident> idents_at(const Context& c, int location, const std::vector<std::string>& parts) {
  std::vector<Ident> out;
  out.reserve(parts.size());
  std::string_view t = c.text;
  // A negative location means the position is unknown. Starting at the end of the text makes
  // readable false, and every part is guessed.
  std::size_t i = location >= 0 ? static_cast<std::size_t>(location) : t.size();
  bool readable = i < t.size();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    bool quoted = false;
    bool known = false;
    if (readable) {
      if (k > 0) {
        skip_blank(t, i);
        if (i < t.size() && t[i] == '.') {
          ++i;
          skip_blank(t, i);
        } else {
          readable = false;
        }
      }
      if (readable && i < t.size()) {
        // A quoted name may carry the Unicode prefix U&. Skipping those two characters leaves i on
        // the opening quote, as for a plain quoted name.
        if (t[i] == '"' || ((t[i] == 'U' || t[i] == 'u') && i + 2 < t.size() && t[i + 1] == '&' && t[i + 2] == '"')) {
          if (t[i] != '"') i += 2;
          quoted = true;
          known = true;
          ++i;
          while (i < t.size()) {
            if (t[i] == '"') {
              // A doubled quote is an escaped quote inside the name, so in "a""b" only the last
              // quote ends the scan.
              if (i + 1 < t.size() && t[i + 1] == '"') {
                i += 2;
                continue;
              }
              ++i;
              break;
            }
            ++i;
          }
        } else if (ident_char(static_cast<unsigned char>(t[i]))) {
          known = true;
          while (i < t.size() && ident_char(static_cast<unsigned char>(t[i]))) ++i;
        } else {
          readable = false;
        }
      }
    }
    if (known) out.push_back(Ident{parts[k], quoted});
    else out.push_back(ident_guess(parts[k]));
  }
  return out;
}

// The location must be that of the first name in the list, since the walk in idents_at starts
// there.
ObjectName name_of(const Context& c, PgQuery__Node* const* items, std::size_t n, int location) {
  return ObjectName{idents_at(c, location, strings_of(items, n))};
}

std::vector<Ident> ident_list(PgQuery__Node* const* items, std::size_t n) {
  std::vector<Ident> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(ident_guess(str_of(items[i])));
  return out;
}

// Only the qualifiers that are present become parts. An empty part for a missing schema would put
// the walk in idents_at out of step with the text.
ObjectName name_of_range_var(const Context& c, const PgQuery__RangeVar* rv) {
  std::vector<std::string> parts;
  if (rv->catalogname && *rv->catalogname) parts.emplace_back(rv->catalogname);
  if (rv->schemaname && *rv->schemaname) parts.emplace_back(rv->schemaname);
  parts.emplace_back(rv->relname ? rv->relname : "");
  return ObjectName{idents_at(c, rv->location, parts)};
}

// Column aliases are kept with the name, so AS t(a, b) gives the name t and the columns a and b.
std::optional<TableAlias> transform_alias(const PgQuery__Alias* a) {
  if (!a || !a->aliasname) return std::nullopt;
  TableAlias out;
  out.name = ident_guess(a->aliasname);
  out.columns = ident_list(a->colnames, a->n_colnames);
  return out;
}

}  // namespace tarvik::sql::transform
