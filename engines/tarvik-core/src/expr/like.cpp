// LIKE matching and the text-search match.

#include "tarvik-core/expr/eval.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-text/tokenizer.hpp"

namespace tarvik::core {

namespace {

std::size_t char_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return std::min(n, s.size() - i);
}

}  // namespace

// Greedy with one back-tracking point, the most recent %: on a mismatch the pattern goes
// back to just after that % and the text to one character past where the % last started.
// Positions are byte offsets that always sit on character starts.
bool like_match(std::string_view text, std::string_view pat) {
  std::size_t t = 0, p = 0;
  bool have_star = false;
  std::size_t star_p = 0, star_t = 0;
  while (t < text.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '%') {
        while (p < pat.size() && pat[p] == '%') ++p;
        // A pattern that ends in % matches whatever text is left, so prefix patterns stop
        // here instead of walking the rest of the text.
        if (p == pat.size()) return true;
        have_star = true;
        star_p = p;
        star_t = t;
        continue;
      }
      if (static_cast<unsigned char>(pc) < 0x80 && pc != '_' && pc != '\\') {
        // A plain ASCII pattern byte equals only the same one-byte character, so it is
        // matched without measuring characters.
        if (text[t] == pc) {
          ++p;
          ++t;
          continue;
        }
      } else {
        std::size_t tl = char_len(text, t);
        if (pc == '_') {
          ++p;
          t += tl;
          continue;
        }
        std::size_t lit = p;
        if (pc == '\\' && p + 1 < pat.size()) lit = p + 1;
        std::size_t pl = char_len(pat, lit);
        if (pl == tl && text.substr(t, tl) == pat.substr(lit, pl)) {
          p = lit + pl;
          t += tl;
          continue;
        }
      }
    }
    if (!have_star) return false;
    star_t += char_len(text, star_t);
    t = star_t;
    p = star_p;
  }
  while (p < pat.size() && pat[p] == '%') ++p;
  return p == pat.size();
}

bool text_search_match(std::string_view text, std::string_view query) {
  std::vector<std::string> doc = tokens_of(text);
  // Words are separated by any Unicode white space, as in the search endpoint's queries: a
  // query typed with an ideographic space between two words asks for both.
  for (std::string_view word : split_unicode_space(query)) {
    bool prefix = false;
    while (!word.empty() && word.back() == '*') {
      word.remove_suffix(1);
      prefix = true;
    }
    bool matched = false;
    if (prefix) {
      std::string w = unicode_lower(word);
      for (const auto& t : doc) {
        if (t.starts_with(w)) { matched = true; break; }
      }
    } else {
      auto wt = tokens_of(word);
      if (wt.empty()) {
        matched = true;
      } else {
        for (const auto& t : doc) {
          if (t == wt[0]) { matched = true; break; }
        }
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace tarvik::core
