#pragma once

// Small text helpers shared by the scanner, the transformer and the printer.

#include <cstddef>
#include <string>
#include <string_view>

#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/tokens.hpp"

namespace tarvik::sql {

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// The offset of the first byte that is not part of valid UTF-8 (or a zero byte), npos when the
// text is clean. SQL text is UTF-8; anything else is refused before scanning.
std::size_t invalid_text_offset(std::string_view text);

// Byte offset of the n-th character (0-based) of UTF-8 text, clamped to its size.
std::size_t char_to_byte_offset(std::string_view text, std::size_t chars);
// Characters of UTF-8 text: the bytes that do not continue a sequence.
std::size_t char_count(std::string_view text);

// "a""b" -> a"b; U&"..." loses its prefix (escapes are kept as written).
std::string unquote_identifier(std::string_view text);
// 'it''s' -> it's; E'a\nb' -> a<LF>b; N'x' -> x; B'01' -> 01; X'1f' -> 1f.
std::string unescape_string_literal(std::string_view text);

// The keyword category of a lower-case word, KeywordCategory::None for an identifier.
KeywordCategory keyword_category(std::string_view lower_word);

// Whether an identifier must be printed in double quotes to read back as itself.
bool ident_needs_quotes(std::string_view value);

}  // namespace tarvik::sql

namespace tarvik::sql {
// Whether the characters of an identifier allow it bare (keywords aside).
bool ident_needs_quotes_plain(std::string_view value);
}  // namespace tarvik::sql
