/*
 * Splits text at Unicode white space and trims it from the end, stepping by whole UTF-8 code
 * points. Results are views into the caller's text, which must outlive them.
 */
#include "unicode_words.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarvik::search {

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t start = -1;
  for (std::int32_t i = 0; i < len;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // Moves i past the code point; ill-formed bytes give a negative c and count as part of a word.
    U8_NEXT(bytes, i, len, c);
    const bool white = c >= 0 && u_isUWhiteSpace(c);
    if (!white && start < 0) start = at;
    if (white && start >= 0) {
      out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    }
  }
  if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

std::string_view trim_white_end(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c = 0;
    // Steps i back one code point; end follows only if it was white, so ill-formed bytes stop the
    // trimming.
    U8_PREV(bytes, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace tarvik::search
