#include "tarvik-sql/dialect_forms.hpp"

#include <vector>

#include "text.hpp"
#include "tarvik-sql/tokens.hpp"

namespace tarvik::sql {

std::optional<std::string> other_dialect_refusal(std::string_view text, std::size_t position) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  // The words of the statement the failure lies in, up to its first few.
  std::vector<const Token*> words;
  for (const Token& t : *tokens) {
    if (t.is(";")) {
      if (t.begin >= position) break;
      words.clear();
      continue;
    }
    if (!t.is_blank() && words.size() < 4) words.push_back(&t);
  }
  auto word = [&](std::size_t i) -> std::string {
    if (i >= words.size() || words[i]->kind != TokenKind::Word || words[i]->quote) return {};
    return ascii_lower(words[i]->text);
  };
  const std::string first = word(0), second = word(1);
  // TOP followed by its count: a column named top followed by a slip stays a syntax error.
  auto count_at = [&](std::size_t i) {
    return i < words.size() && (words[i]->kind == TokenKind::Number || words[i]->is("("));
  };
  if (first == "select" && ((second == "top" && count_at(2)) ||
                            ((second == "distinct" || second == "all") && word(2) == "top" && count_at(3))))
    return "this SELECT clause is not supported yet";
  if ((first == "replace" && second == "into") ||
      (first == "insert" && (second == "or" || second == "ignore" || second == "overwrite")))
    return "this INSERT form is not supported";
  if (first == "update" && second == "or") return "this UPDATE form is not supported yet";
  if ((first == "show" || first == "describe" || first == "desc" || first == "use") && words.size() > 1)
    return ascii_upper(first) + " " + (first == "show" && !second.empty() ? ascii_upper(second) : words[1]->text) +
           " is not supported yet";
  return std::nullopt;
}

}  // namespace tarvik::sql
