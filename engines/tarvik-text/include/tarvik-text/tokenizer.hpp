#pragma once

// The text tokenizer shared by full-text search and the text-search match of SQL (@@ and
// matches()). Its output is part of the system's behaviour: an index built today must agree
// with a query tomorrow, so it depends on nothing but the input text.
//
// A token is a maximal run of word characters, lower-cased, reduced by a light English suffix
// stemmer, and kept only when it is at least two bytes long and no stop word.

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::inline text {

// Every token of a text, in the order of its runs; a repeated word repeats its token.
std::vector<std::string> tokens_of(std::string_view text);

// The suffix rules over one lower-cased run. Words with a non-ASCII byte, and words under four
// bytes, are returned as they are (after leading and trailing apostrophes are removed).
std::string stem_word(std::string_view word);

// Drops one of two equal final letters, except a doubled l, s or z ("runn" -> "run").
std::string undouble_final_letter(std::string_view word);

// The length and stop-word filter, applied to stems.
bool keep_token(std::string_view token);

}  // namespace tarvik::text
