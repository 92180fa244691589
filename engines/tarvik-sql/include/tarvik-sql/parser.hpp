#pragma once

// Parsing SQL text into the syntax tree of ast.hpp.
//
// Nesting deeper than `max_nesting_depth` levels (parentheses, brackets and CASE ... END) is
// refused with "statement is nested too deeply" before the grammar sees the text, so that no
// input can exhaust the stack, however deeply it nests.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/tokens.hpp"

namespace tarvik::sql {

inline constexpr int max_nesting_depth = 50;

struct ParseError {
  enum class Kind {
    Scan,      // the scanner refused the text (message: its description)
    Syntax,    // the grammar refused it (message: its description, "syntax error at or near ...")
    TooDeep,   // nesting beyond max_nesting_depth (message: "statement is nested too deeply")
    Count,     // parse_statement / parse_expression found other than exactly one
    Form,      // the grammar refused a form that lacks a part (message: what the form needs)
  };
  Kind kind = Kind::Syntax;
  std::string message;
  std::size_t position = 0;  // byte offset of the failure in the text, when known
  // Characters before the failure, when the scanner knows where it is: a client points at the
  // text by characters, not bytes.
  std::optional<std::size_t> characters;
  // The message with its position (counted in characters from 1) for Scan when it is known,
  // the message alone otherwise.
  std::string describe() const;
};

// Every statement of a text, in order; an empty or blank text gives none.
std::expected<std::vector<Statement>, ParseError> parse_statements(std::string_view text);
// Every statement of a token run (as cut by the statement layer), in order.
std::expected<std::vector<Statement>, ParseError> parse_statements(std::span<const Token> tokens);

// Exactly one statement; any other count fails with Kind::Count.
std::expected<Statement, ParseError> parse_statement(std::span<const Token> tokens);
std::expected<Statement, ParseError> parse_statement(std::string_view text);

// Exactly one expression, such as a stored default, CHECK or policy condition.
std::expected<Expr, ParseError> parse_expression(std::string_view text);

// One data type, such as "numeric(10, 2)" or "vector(3)" (declarations of routine bodies).
std::expected<TypeName, ParseError> parse_data_type(std::string_view text);

}  // namespace tarvik::sql
