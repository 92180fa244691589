#pragma once

// The shape of a SQL text: the text with its plain literals cut out. A client that writes its
// values into the text instead of binding them sends one shape with ever new values; once it
// is known where the literals of a shape land in its tree, the tree of every other text of the
// shape is that tree with the other values put in, and the grammar need not run again.
//
// Only literals whose spelling fixes the token the grammar sees are cut out: unsigned integers
// written without leading zeros that fit 64 bits (those past 32 bits a class of their own,
// being another token), and quoted strings '...' without backslashes and without a string
// following them. A text that holds anything the cut could misjudge
// (double quotes, dollar signs, comments, backslashes, bytes outside ASCII outside strings,
// prefixed strings such as E'...') has no shape.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-sql/ast.hpp"

namespace tarvik::sql {

struct ShapeLiteral {
  std::size_t begin = 0;  // the token's byte range in its text
  std::size_t end = 0;
  Literal::Kind kind = Literal::Kind::Number;  // Number or String
  std::string value;                           // as the literal node of the tree holds it
  friend bool operator==(const ShapeLiteral&, const ShapeLiteral&) = default;
};

struct LiteralShape {
  // The text with every cut literal replaced by a zero byte and 'i' (fits 32 bits), 'I' (fits
  // 64 bits only) or 's'. A zero byte never stands in SQL text, so two texts have one key
  // exactly when they differ in those literals alone.
  std::string key;
  std::vector<ShapeLiteral> literals;  // in text order
};

// Nothing for a text without such literals, or one that holds anything the cut could misjudge.
std::optional<LiteralShape> literal_shape(std::string_view text);

// Whether `parsed`, the one statement parsed from `text` of `shape`, holds each literal as a
// literal node of its own that nothing else in the tree depends on: the grammar's scanner must
// cut the same literals, and a text of the same shape with other values (of other lengths)
// must parse to `parsed` with those values put in, source locations included.
bool literals_are_generic(const Statement& parsed, std::string_view text, const LiteralShape& shape);

// Puts the values of `to` into a tree parsed from a text whose literals were `from` (of the
// same shape): the literal node at each literal's location takes the new value, and every
// source location moves by the change in length of the literals before it. Answers how many
// literal nodes took a value, each literal counting once at most; fewer than the literals
// means the tree was not of this shape.
std::size_t put_literals(Statement& tree, std::span<const ShapeLiteral> from, std::span<const ShapeLiteral> to);

}  // namespace tarvik::sql
