#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/tokens.hpp"

namespace tarvik::sql {

// Refuses input that nests too deeply before the grammar sees it: the grammar and the
// transformer recurse once per level, so an unchecked input could exhaust the stack.
//
// Two measures are kept. The nesting depth counts open parentheses, brackets and CASE ... END;
// more than max_nesting_depth is refused. Operator chains (a + b + c ..., NOT NOT ...,
// x::t::t ..., UNION after UNION) also deepen the tree by one level per operator without any
// parenthesis, so the operators of a chain are counted too, along the whole path of open
// levels, and an estimate beyond max_tree_estimate is refused the same way. AND, OR, commas and
// clause keywords end a chain: the grammar flattens AND and OR lists, and lists are flat.
inline constexpr int max_tree_estimate = 500;

std::optional<ParseError> check_nesting(std::span<const Token> tokens);

// The same check straight over text, with a light scanner that knows quotes, dollar quotes and
// comments: it costs far less than full tokenizing, and it refuses a million parentheses
// without building a million tokens first.
std::optional<ParseError> check_nesting(std::string_view text);

}  // namespace tarvik::sql
