// The snippets of a hit: the field's words around the first match, matches marked.

#include "tarvik-text/text_util.hpp"
#include "tarvik-text/tokenizer.hpp"
#include "tarvik-search/search_index.hpp"
#include "unicode_words.hpp"

namespace tarvik::search {

namespace {

constexpr std::size_t words_before_match = 8;
constexpr std::size_t snippet_words = 28;
constexpr std::string_view ellipsis = "\xe2\x80\xa6";

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A word matches by its first token, or, whole and lower-cased (punctuation included), by
// beginning with a term: so "runner" is marked for a search of "run*" and of "run" alike.
bool word_matches(const std::vector<std::string>& terms, std::string_view word) {
  auto tokens = text::tokens_of(word);
  const std::string first = tokens.empty() ? std::string() : std::move(tokens.front());
  std::string lower;
  bool lowered = false;
  for (const auto& t : terms) {
    if (!first.empty() && t == first) return true;
    if (t.empty()) continue;
    if (!lowered) {
      lower = text::unicode_lower(word);
      lowered = true;
    }
    if (std::string_view(lower).starts_with(t)) return true;
  }
  return false;
}

std::string highlight_terms(std::string_view text, const std::vector<std::string>& terms) {
  // Words are cut at single spaces only: two spaces make an empty word, other white space stays.
  std::vector<std::string_view> words;
  for (std::size_t from = 0;;) {
    const std::size_t sp = text.find(' ', from);
    words.push_back(text.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from));
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  std::vector<char> matches(words.size());
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < words.size(); ++i) {
    matches[i] = word_matches(terms, words[i]);
    if (matches[i] && !first) first = i;
  }
  std::string out;
  std::size_t start = 0;
  if (first && *first > words_before_match) {
    start = *first - words_before_match;
    out.append(ellipsis).push_back(' ');
  }
  for (std::size_t i = start; i < words.size() && i < start + snippet_words; ++i) {
    if (matches[i]) out.append("<mark>").append(html_escape(words[i])).append("</mark> ");
    else out.append(html_escape(words[i])).push_back(' ');
  }
  if (start + snippet_words < words.size()) out.append(ellipsis);
  out.resize(trim_white_end(out).size());
  return out;
}

}  // namespace tarvik::search
