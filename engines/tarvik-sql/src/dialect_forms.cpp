#include "tarvik-sql/dialect_forms.hpp"

#include <vector>

#include "text.hpp"
#include "tarvik-sql/tokens.hpp"

namespace tarvik::sql {

namespace {

// The tokens (blanks left out) of the statement of `tokens` that holds byte `position`.
std::vector<const Token*> statement_at(const std::vector<Token>& tokens, std::size_t position) {
  std::vector<const Token*> words;
  for (const Token& t : tokens) {
    if (t.is(";")) {
      if (t.begin >= position) break;
      words.clear();
      continue;
    }
    if (!t.is_blank()) words.push_back(&t);
  }
  return words;
}

// Unquoted word i of `words` in lower case, or empty.
std::string word_at(const std::vector<const Token*>& words, std::size_t i) {
  if (i >= words.size() || words[i]->kind != TokenKind::Word || words[i]->quote) return {};
  return ascii_lower(words[i]->text);
}

}  // namespace

std::optional<std::string> other_dialect_refusal(std::string_view text, std::size_t position) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  // The words of the statement the failure lies in.
  const std::vector<const Token*> words = statement_at(*tokens, position);
  auto word = [&](std::size_t i) { return word_at(words, i); };
  const std::string first = word(0), second = word(1);
  // TOP followed by its count: a column named top followed by a slip stays a syntax error.
  auto count_at = [&](std::size_t i) {
    return i < words.size() && (words[i]->kind == TokenKind::Number || words[i]->is("("));
  };
  if (first == "select" && ((second == "top" && count_at(2)) ||
                            ((second == "distinct" || second == "all") && word(2) == "top" && count_at(3))))
    return "this SELECT clause is not supported yet";
  // The grammar takes no subquery as an index key; say why it cannot be one.
  if (first == "create" && (second == "index" || (second == "unique" && word(2) == "index"))) {
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i]->begin == position && word(i) == "select" && words[i - 1]->is("("))
        return "cannot use subquery in index expressions";
  }
  if ((first == "replace" && second == "into") ||
      (first == "insert" && (second == "or" || second == "ignore" || second == "overwrite")))
    return "this INSERT form is not supported";
  if (first == "update" && second == "or") return "this UPDATE form is not supported yet";
  if ((first == "show" || first == "describe" || first == "desc" || first == "use") && words.size() > 1)
    return ascii_upper(first) + " " + (first == "show" && !second.empty() ? ascii_upper(second) : words[1]->text) +
           " is not supported yet";
  return std::nullopt;
}

std::optional<DialectWords> blank_dialect_words(std::string_view text, std::size_t position) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  const std::vector<const Token*> words = statement_at(*tokens, position);
  auto word = [&](std::size_t i) { return word_at(words, i); };
  if (word(0) != "create") return std::nullopt;
  auto blanked = [&](std::size_t from, std::size_t count, DialectWords::Flag flag) {
    DialectWords out{std::string(text), words[0]->begin, flag};
    for (std::size_t i = from; i < from + count; ++i)
      for (std::size_t b = words[i]->begin; b < words[i]->end; ++b) out.text[b] = ' ';
    return out;
  };
  std::size_t i = 1;
  if (word(1) == "or" && word(2) == "replace") {
    if (word(3) == "materialized" && word(4) == "view") return blanked(1, 2, DialectWords::Flag::OrReplace);
    i = 3;
  }
  if (word(i) == "temp" || word(i) == "temporary") ++i;
  if (word(i) == "view" && word(i + 1) == "if" && word(i + 2) == "not" && word(i + 3) == "exists")
    return blanked(i + 1, 3, DialectWords::Flag::IfNotExists);
  // CREATE [UNIQUE] INDEX [CONCURRENTLY] IF NOT EXISTS ON: with a name the grammar reads it.
  i = word(1) == "unique" ? 2 : 1;
  if (word(i) != "index") return std::nullopt;
  ++i;
  if (word(i) == "concurrently") ++i;
  if (word(i) == "if" && word(i + 1) == "not" && word(i + 2) == "exists" && word(i + 3) == "on")
    return blanked(i, 3, DialectWords::Flag::IfNotExists);
  return std::nullopt;
}

std::optional<std::string> incomplete_form(std::string_view text, std::size_t position) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  const std::vector<const Token*> words = statement_at(*tokens, position);
  if (word_at(words, 0) != "drop" || word_at(words, 1) != "trigger") return std::nullopt;
  for (std::size_t i = 2; i < words.size(); ++i)
    if (word_at(words, i) == "on") return std::nullopt;
  return "DROP TRIGGER name ON table";
}

}  // namespace tarvik::sql
