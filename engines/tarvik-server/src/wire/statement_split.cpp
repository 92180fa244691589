/*
 * Cuts a text of several SQL statements at its top-level semicolons and returns the trimmed,
 * non-empty pieces as copies. One forward scan jumps over quoted strings, quoted names, comments
 * and dollar-quoted bodies, so a semicolon inside them does not split. Whatever is left unclosed
 * runs to the end of the text and stays in the last piece.
 */
#include "tarvik-server/wire/statement_split.hpp"

#include "tarvik-text/text_util.hpp"

namespace tarvik::server {

namespace {

// Bytes from 0x80 up count as letters, so names in UTF-8 stay whole.
bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// The length of a dollar-quote tag ("$$", "$body$") starting at i, or 0 when none starts there.
std::size_t dollar_tag(std::string_view t, std::size_t i) {
  if (i > 0 && ident_char(t[i - 1])) return 0;  // part of a name such as a$b
  std::size_t j = i + 1;
  if (j < t.size() && t[j] == '$') return 2;
  if (j >= t.size() || !ident_start(t[j])) return 0;  // $1 is a parameter
  while (j < t.size() && ident_char(t[j]) && t[j] != '$') ++j;
  // The length covers both dollars: "$body$" gives 6.
  return j < t.size() && t[j] == '$' ? j - i + 1 : 0;
}

}  // namespace

std::vector<std::string> split_statements_text(std::string_view text) {
  std::vector<std::string> out;
  auto emit = [&](std::string_view piece) {
    std::string_view s = text::trim_white(piece);
    if (!s.empty()) out.emplace_back(s);
  };
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '\'') {
      // Backslash escapes apply only when the E is a word of its own: in E'a\'b' the middle quote
      // is skipped, while in nameE'...' a backslash is plain text.
      const bool escapes = i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e') && (i < 2 || !ident_char(text[i - 2]));
      ++i;
      while (i < n) {
        if (escapes && text[i] == '\\') {
          i += 2;
        } else if (text[i] == '\'') {
          if (i + 1 < n && text[i + 1] == '\'') {
            i += 2;
          } else {
            break;
          }
        } else {
          ++i;
        }
      }
      // An escape at the very end can carry i past n, so it is brought back.
      i = i < n ? i + 1 : n;
    } else if (c == '"') {
      const std::size_t close = text.find('"', i + 1);  // "" inside is two adjacent quoted runs
      i = close == std::string_view::npos ? n : close + 1;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      const std::size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (c == '$') {
      if (const std::size_t len = dollar_tag(text, i); len > 0) {
        const std::string_view tag = text.substr(i, len);
        // Only the same tag closes the body: "$$" inside $a$ ... $a$ is content.
        const std::size_t close = text.find(tag, i + len);
        i = close == std::string_view::npos ? n : close + len;
      } else {
        ++i;
      }
    } else if (c == ';') {
      emit(text.substr(start, i - start));
      start = ++i;
    } else {
      ++i;
    }
  }
  emit(text.substr(start));
  return out;
}

}  // namespace tarvik::server
