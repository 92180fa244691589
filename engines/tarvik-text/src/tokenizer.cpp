// Tokenizer and stemmer.

#include "tarvik-text/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "tarvik-text/text_util.hpp"

namespace tarvik::inline text {

namespace {

bool is_word_char(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if (c >= 0xB2) {
    auto cat = u_charType(c);
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
  }
  return false;
}

bool ends_with(std::string_view w, std::string_view suffix) { return w.ends_with(suffix); }

// Bytes before a suffix that the word is known to end in.
std::string_view before(std::string_view w, std::string_view suffix) { return w.substr(0, w.size() - suffix.size()); }

}  // namespace

std::string undouble_final_letter(std::string_view w) {
  if (w.size() >= 2 && w[w.size() - 1] == w[w.size() - 2]) {
    char last = w.back();
    if (last != 'l' && last != 's' && last != 'z') return std::string(w.substr(0, w.size() - 1));
  }
  return std::string(w);
}

// The rules are tried in order and the first that applies decides; none is applied to its
// own result, so "classes" stops at "class" and never loses its final s.
std::string stem_word(std::string_view w) {
  while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
  while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
  if (w.size() < 4) return std::string(w);
  for (char c : w)
    if (static_cast<unsigned char>(c) >= 0x80) return std::string(w);

  auto stem_len = [&](std::string_view suffix) { return w.size() - suffix.size(); };
  if (ends_with(w, "ies") && stem_len("ies") >= 2) return std::string(before(w, "ies")) + "y";
  if (ends_with(w, "sses") && stem_len("sses") >= 2) return std::string(before(w, "sses")) + "ss";
  if (ends_with(w, "ness") && stem_len("ness") >= 3) return std::string(before(w, "ness"));
  if (ends_with(w, "ing") && stem_len("ing") >= 3) return undouble_final_letter(before(w, "ing"));
  if (ends_with(w, "ed") && stem_len("ed") >= 3) return undouble_final_letter(before(w, "ed"));
  if (ends_with(w, "ly") && stem_len("ly") >= 3) return std::string(before(w, "ly"));
  if (ends_with(w, "es") && stem_len("es") >= 3) {
    std::string_view b = before(w, "es");
    char last = b.back();
    if (last == 's' || last == 'x' || last == 'z' || b.ends_with("ch") || b.ends_with("sh")) return std::string(b);
    return std::string(b) + "e";
  }
  if (ends_with(w, "s") && !ends_with(w, "ss") && !ends_with(w, "us")) return std::string(before(w, "s"));
  return std::string(w);
}

bool keep_token(std::string_view t) {
  // One ASCII byte is too short; a single non-ASCII letter already takes two bytes and stays.
  if (t.size() < 2) return false;
  static constexpr std::array<std::string_view, 20> kStop = {
      "an", "as", "at", "be", "by", "in", "is", "it", "of", "on", "or", "to",
      "and", "are", "for", "the", "was", "from", "that", "with"};
  for (auto s : kStop)
    if (s == t) return false;
  return true;
}

std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  auto flush = [&](std::size_t start, std::size_t end) {
    if (end <= start) return;
    // The whole run is lower-cased at once so that a final capital sigma takes its final form.
    std::string stem = stem_word(unicode_lower(text.substr(start, end - start)));
    if (keep_token(stem)) out.push_back(std::move(stem));
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::size_t run = 0;
  bool in_run = false;
  for (std::int32_t i = 0; i < len;) {
    std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, len, c);
    bool word = c >= 0 && is_word_char(c);
    if (word && !in_run) {
      run = static_cast<std::size_t>(at);
      in_run = true;
    } else if (!word && in_run) {
      flush(run, static_cast<std::size_t>(at));
      in_run = false;
    }
  }
  if (in_run) flush(run, text.size());
  return out;
}

}  // namespace tarvik::text
