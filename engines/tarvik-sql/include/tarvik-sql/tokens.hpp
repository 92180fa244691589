#pragma once

// Tokens of SQL text, as the grammar's own scanner cuts it.
//
// `tokenize` returns every token of a text, whitespace and comments included, so that the
// texts of the tokens concatenated give the input back byte for byte. The statement layer cuts
// token runs at semicolons and reads a few statement forms itself; the procedural-language
// parser reads routine bodies from the same tokens.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::sql {

enum class TokenKind {
  Word,          // keyword or identifier, quoted or not
  Whitespace,    // spaces, tabs, line breaks
  Comment,       // -- line comment (without its line break) or /* block comment */
  Punctuation,   // ; , . ( ) [ ] : ::
  Number,        // 42, 1.5, 1e3, 0x1F
  String,        // 'text', E'text', N'text', U&'text', B'0101', X'1F'
  DollarString,  // $$text$$, $tag$text$tag$
  Operator,      // + - * / < > = <= >= <> != || -> <+> and every other operator
  Parameter,     // $1
};

enum class KeywordCategory { None, Unreserved, ColumnName, TypeFunctionName, Reserved };

struct Token {
  TokenKind kind = TokenKind::Whitespace;
  std::size_t begin = 0;  // byte range in the text the token came from
  std::size_t end = 0;
  std::string text;       // the token's SQL text exactly as written
  // Words: the quote character ('"' for "x" and U&"x"), or 0 when unquoted.
  char quote = 0;
  // Unquoted words that are keywords: the keyword in lower case, and its category.
  std::string keyword;
  KeywordCategory category = KeywordCategory::None;

  bool is_blank() const { return kind == TokenKind::Whitespace || kind == TokenKind::Comment; }
  // An unquoted word equal to `kw` (ASCII case-insensitive); identifiers match too.
  bool is_word(std::string_view kw) const;
  // Punctuation or operator whose text is exactly `t`.
  bool is(std::string_view t) const;
  friend bool operator==(const Token&, const Token&) = default;
};

struct ScanError {
  std::string message;   // the scanner's description, e.g. "unterminated quoted string"
  std::size_t position;  // byte offset in the text
  std::optional<std::size_t> characters;  // characters before the failure, when known
  // The description with its position when known, counted in characters from 1 as a client
  // points at the text: "unterminated quoted string at position 8".
  std::string describe() const;
};

std::expected<std::vector<Token>, ScanError> tokenize(std::string_view text);

// The value a token stands for: a word's identifier (folded when unquoted, quotes removed and
// doubled quotes undone when quoted), a string's content with its escapes undone, a dollar
// string's body; any other token's text unchanged.
std::string token_value(const Token& token);

// The SQL text of a token run, the tokens' texts joined with nothing between.
std::string tokens_to_text(std::span<const Token> tokens);

// An operator token with the given text (such as "<+>"), for statement forms built from
// tokens.
Token make_operator_token(std::string_view text);
// An unquoted word token (keyword identity filled in), a whitespace token.
Token make_word_token(std::string_view text);
Token make_whitespace_token(std::string_view text = " ");

}  // namespace tarvik::sql
