/*
 * Provides the byte-level text helpers of the SQL code: ASCII case handling, UTF-8 checks and
 * offsets, and conversion between quoted and plain forms of identifiers and strings. Case handling
 * touches only A-Z and a-z, so it does not depend on the locale and leaves multi-byte characters
 * intact. The quoting decision has two stages: a cheap look at the characters, then a keyword
 * lookup through the PostgreSQL scanner, whose answers are cached per thread. The UTF-8 counting
 * functions do not validate, while invalid_text_offset does.
 */
#include "text.hpp"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <unordered_map>

#include "tarvik-base/hex_digit.hpp"
#include "tarvik-base/utf8.hpp"

namespace tarvik::sql {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Returns the offset where the first bad sequence starts, or npos if there is none. A zero byte
// counts as invalid although UTF-8 permits it.
std::size_t invalid_text_offset(std::string_view t) {
  std::size_t i = 0, n = t.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == 0) return i;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length, and 0 marks a stray continuation byte or an impossible lead.
    // C0 and C1 are refused because they could only start overlong forms, and leads above F4
    // because they lie past U+10FFFF.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n || (len == 2 && c < 0xC2) || (len == 4 && c > 0xF4)) return i;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return i;
    auto c1 = static_cast<unsigned char>(t[i + 1]);
    // The second byte rules out what the lead alone cannot: overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4. Reading it is in bounds because len
    // is at least 2 here.
    if ((len == 3 && c == 0xE0 && c1 < 0xA0) || (len == 3 && c == 0xED && c1 >= 0xA0) ||
        (len == 4 && c == 0xF0 && c1 < 0x90) || (len == 4 && c == 0xF4 && c1 >= 0x90))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

// Steps over one lead byte and its continuation bytes per character, so in "é=1" one character
// gives offset 2. A count beyond the end yields text.size().
std::size_t char_to_byte_offset(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  while (i < text.size() && chars > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which is one per character in valid UTF-8.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string unquote_identifier(std::string_view text) {
  if (text.size() > 2 && (text[0] == 'U' || text[0] == 'u') && text[1] == '&') text.remove_prefix(2);
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    out += text[i];
    // Skips the second quote of a doubled pair, so "a""b" becomes a"b. The bound keeps the closing
    // quote from being taken as half of a pair.
    if (text[i] == '"' && i + 2 < text.size() && text[i + 1] == '"') ++i;
  }
  return out;
}

namespace {

}  // namespace

std::string unescape_string_literal(std::string_view text) {
  bool escapes = false;
  if (!text.empty() && text[0] != '\'') {
    char p = text[0];
    // Backslash escapes are decoded only under an E prefix; in other literals a backslash is an
    // ordinary character.
    escapes = (p == 'E' || p == 'e');
    if (text.size() > 2 && (p == 'U' || p == 'u') && text[1] == '&') text.remove_prefix(1);
    text.remove_prefix(1);
  }
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string_view body = text.substr(1, text.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\'' && i + 1 < body.size() && body[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else if (escapes && c == '\\' && i + 1 < body.size()) {
      char e = body[++i];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          // At most two hex digits are read: \x41 gives 4 * 16 + 1 = 65, the letter A.
          int v = 0, n = 0;
          while (n < 2 && i + 1 < body.size() && hex_digit(body[i + 1]) >= 0) v = v * 16 + hex_digit(body[++i]), ++n;
          out += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          int want = e == 'u' ? 4 : 8;
          unsigned long v = 0;
          int n = 0;
          while (n < want && i + 1 < body.size() && hex_digit(body[i + 1]) >= 0) v = v * 16 + static_cast<unsigned long>(hex_digit(body[++i])), ++n;
          append_utf8(out, v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0', n = 1;
            while (n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7') v = v * 8 + (body[++i] - '0'), ++n;
            out += static_cast<char>(v);
          } else {
            out += e;
          }
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Expects a lower-case word. One with any character besides a-z and underscore gets None without a
// scan, and that answer is cached too.
KeywordCategory keyword_category(std::string_view lower_word) {
  // The grammar's keyword list is only reachable through its scanner; answers are remembered,
  // and the memory is bounded so that arbitrary identifiers cannot make it grow without end.
  thread_local std::unordered_map<std::string, KeywordCategory> known;
  if (auto it = known.find(std::string(lower_word)); it != known.end()) return it->second;
  KeywordCategory cat = KeywordCategory::None;
  bool plain = !lower_word.empty();
  for (char c : lower_word)
    if (!((c >= 'a' && c <= 'z') || c == '_')) plain = false;
  if (plain) {
    std::string owned(lower_word);
    PgQueryScanResult scan = pg_query_scan(owned.c_str());
    if (!scan.error) {
      if (auto* r = pg_query__scan_result__unpack(nullptr, scan.pbuf.len,
                                                  reinterpret_cast<const uint8_t*>(scan.pbuf.data))) {
        // The word must scan as exactly one token for its keyword kind to apply to the whole of
        // it.
        if (r->n_tokens == 1) {
          switch (r->tokens[0]->keyword_kind) {
            case PG_QUERY__KEYWORD_KIND__UNRESERVED_KEYWORD: cat = KeywordCategory::Unreserved; break;
            case PG_QUERY__KEYWORD_KIND__COL_NAME_KEYWORD: cat = KeywordCategory::ColumnName; break;
            case PG_QUERY__KEYWORD_KIND__TYPE_FUNC_NAME_KEYWORD: cat = KeywordCategory::TypeFunctionName; break;
            case PG_QUERY__KEYWORD_KIND__RESERVED_KEYWORD: cat = KeywordCategory::Reserved; break;
            default: break;
          }
        }
        pg_query__scan_result__free_unpacked(r, nullptr);
      }
    }
    pg_query_free_scan_result(scan);
  }
  // The whole cache is dropped once it passes 4096 entries; clearing before the insert keeps the
  // new answer.
  if (known.size() > 4096) known.clear();
  known.emplace(std::string(lower_word), cat);
  return cat;
}

bool ident_needs_quotes_plain(std::string_view v);

bool ident_needs_quotes(std::string_view v) {
  // Running the character test first also ensures that the keyword lookup receives a lower-case
  // word.
  if (ident_needs_quotes_plain(v)) return true;
  // Only unreserved keywords may stand as bare names everywhere a name can appear.
  KeywordCategory k = keyword_category(v);
  return k != KeywordCategory::None && k != KeywordCategory::Unreserved;
}

}  // namespace tarvik::sql

namespace tarvik::sql {

// An unquoted name is folded to lower case by PostgreSQL, so upper-case letters need quotes.
// Digits and $ are accepted, but not in first place: a1 passes, 1a does not.
bool ident_needs_quotes_plain(std::string_view v) {
  if (v.empty()) return true;
  char first = v[0];
  if (!((first >= 'a' && first <= 'z') || first == '_' || (static_cast<unsigned char>(first) >= 0x80)))
    return true;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || u >= 0x80)) return true;
  }
  return false;
}

std::string quote_ident_always(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    // Doubling an embedded quote is the inverse of unquote_identifier.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tarvik::sql
