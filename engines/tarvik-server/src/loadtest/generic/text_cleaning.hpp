#pragma once

// Lists of generated texts (names, cities, statuses, staff notes) arrive as JSON arrays of
// strings, written by an outside AI service or taken from the built-in designs. Before they
// reach a table or a note they are cleaned: one text per usable string element, trimmed of
// Unicode white space at both ends, without control characters, and cut to a number of
// characters (Unicode scalar values, not bytes).

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

// The longest text that `clean_json_texts` keeps, in characters.
inline constexpr std::size_t generated_text_limit = 160;
// The most texts that `read_text_list` keeps.
inline constexpr std::size_t text_list_limit = 60;

// Cleans each string element: elements that are not strings, and texts that trim or clean to
// nothing, are skipped without leaving a gap. Trimming comes first, then control characters
// are dropped and kept characters counted up to the limit; the result is not trimmed again,
// so a text may end in a space that stood inside it. A limit of 0 gives an empty list.
std::vector<std::string> clean_json_texts_limited(std::span<const JsonValue> values, std::size_t limit);
std::vector<std::string> clean_json_texts(std::span<const JsonValue> values);

// A list of a generated description: the cleaned texts of an array (anything else, or no
// value, gives none), consecutive equal texts kept once, the defaults in place of a list
// shorter than `minimum`, and at most the first 60.
std::vector<std::string> read_text_list(const JsonValue* value, std::size_t minimum,
                                        const std::vector<std::string>& defaults);

// Unicode White_Space, the set trimmed from the ends of generated texts.
bool is_unicode_white_space(char32_t c);

}  // namespace tarvik::server
