/*
 * Splits SQL text into tokens with the libpg_query scanner, and turns tokens back into text or
 * into the value they stand for. tokenize checks the encoding, runs the scanner, unpacks its
 * protobuf result, classifies each token and fills the gaps with whitespace tokens, so joining the
 * texts with tokens_to_text gives back the input. The make_ functions build single tokens that
 * come from no source text, so their offsets cover just their own text.
 */
#include "tarvik-sql/tokens.hpp"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <memory>

#include "text.hpp"

namespace tarvik::sql {

// A quoted word never matches: "select" in double quotes is an identifier, not the keyword.
bool Token::is_word(std::string_view kw) const {
  return kind == TokenKind::Word && quote == 0 && ascii_iequals(text, kw);
}

bool Token::is(std::string_view t) const {
  return (kind == TokenKind::Punctuation || kind == TokenKind::Operator) && text == t;
}

// The count is zero-based and the message one-based: with 4 characters before the error it reads
// "at position 5".
std::string ScanError::describe() const {
  if (!characters) return message;
  return message + " at position " + std::to_string(*characters + 1);
}

namespace {

TokenKind kind_of(PgQuery__Token t, std::string_view text) {
  switch (t) {
    case PG_QUERY__TOKEN__IDENT:
    case PG_QUERY__TOKEN__UIDENT:
      return TokenKind::Word;
    case PG_QUERY__TOKEN__FCONST:
    case PG_QUERY__TOKEN__ICONST:
      return TokenKind::Number;
    case PG_QUERY__TOKEN__SCONST:
    case PG_QUERY__TOKEN__USCONST:
    case PG_QUERY__TOKEN__BCONST:
    case PG_QUERY__TOKEN__XCONST:
      // The scanner gives dollar-quoted strings the same code as ordinary ones, so the first
      // character has to tell them apart.
      return !text.empty() && text[0] == '$' ? TokenKind::DollarString : TokenKind::String;
    case PG_QUERY__TOKEN__PARAM:
      return TokenKind::Parameter;
    case PG_QUERY__TOKEN__SQL_COMMENT:
    case PG_QUERY__TOKEN__C_COMMENT:
      return TokenKind::Comment;
    case PG_QUERY__TOKEN__TYPECAST:
    case PG_QUERY__TOKEN__DOT_DOT:
      return TokenKind::Punctuation;
    default:
      break;
  }
  // Single characters not listed here, such as + or =, go on to the operator case below.
  if (text.size() == 1) {
    switch (text[0]) {
      case ';': case ',': case '.': case '(': case ')': case '[': case ']': case ':':
        return TokenKind::Punctuation;
      default:
        break;
    }
  }
  if (t >= PG_QUERY__TOKEN__ABORT_P) return TokenKind::Word;  // keywords follow the symbols
  return TokenKind::Operator;
}

KeywordCategory category_of(PgQuery__KeywordKind k) {
  switch (k) {
    case PG_QUERY__KEYWORD_KIND__UNRESERVED_KEYWORD: return KeywordCategory::Unreserved;
    case PG_QUERY__KEYWORD_KIND__COL_NAME_KEYWORD: return KeywordCategory::ColumnName;
    case PG_QUERY__KEYWORD_KIND__TYPE_FUNC_NAME_KEYWORD: return KeywordCategory::TypeFunctionName;
    case PG_QUERY__KEYWORD_KIND__RESERVED_KEYWORD: return KeywordCategory::Reserved;
    default: return KeywordCategory::None;
  }
}

// An empty range adds nothing, so "a," gives two tokens with no empty blank between them.
void push_blank(std::vector<Token>& out, std::string_view text, std::size_t from, std::size_t to) {
  if (from >= to) return;
  Token t;
  t.kind = TokenKind::Whitespace;
  t.begin = from;
  t.end = to;
  t.text = std::string(text.substr(from, to - from));
  out.push_back(std::move(t));
}

struct ScanDeleter {
  void operator()(PgQuery__ScanResult* r) const { pg_query__scan_result__free_unpacked(r, nullptr); }
};

}  // namespace

std::expected<std::vector<Token>, ScanError> tokenize(std::string_view text) {
  if (auto bad = invalid_text_offset(text); bad != std::string_view::npos)
    return std::unexpected(ScanError{text[bad] == '\0' ? "invalid zero byte" : "invalid byte sequence for encoding UTF8", bad,
                                     char_count(text.substr(0, bad))});
  // The scanner needs a zero-terminated string, which a view does not promise. Zero bytes were
  // refused above, so the C string covers the whole text.
  std::string owned(text);
  PgQueryScanResult scan = pg_query_scan(owned.c_str());
  if (scan.error) {
    ScanError err{scan.error->message ? scan.error->message : "invalid text", 0};
    // cursorpos counts characters from 1, and 0 means no position. A cursorpos of 3 gives
    // characters 2, while position is the byte offset of the third character, which is larger when
    // multibyte characters come before it.
    if (scan.error->cursorpos > 0) {
      err.characters = static_cast<std::size_t>(scan.error->cursorpos - 1);
      err.position = char_to_byte_offset(text, *err.characters);
    }
    pg_query_free_scan_result(scan);
    return std::unexpected(std::move(err));
  }
  std::unique_ptr<PgQuery__ScanResult, ScanDeleter> result(pg_query__scan_result__unpack(
      nullptr, scan.pbuf.len, reinterpret_cast<const uint8_t*>(scan.pbuf.data)));
  // The unpacked result has its own memory, so the buffer can go now; freeing it before the null
  // check covers both paths.
  pg_query_free_scan_result(scan);
  if (!result) return std::unexpected(ScanError{"could not read the scanner's output", 0});

  std::vector<Token> out;
  // Room for a blank before each token and one after the last.
  out.reserve(result->n_tokens * 2 + 1);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < result->n_tokens; ++i) {
    const PgQuery__ScanToken* st = result->tokens[i];
    auto begin = static_cast<std::size_t>(st->start);
    auto end = static_cast<std::size_t>(st->end);
    if (begin < pos || end > text.size() || end < begin) continue;  // never expected
    push_blank(out, text, pos, begin);
    Token t;
    t.begin = begin;
    t.end = end;
    t.text = std::string(text.substr(begin, end - begin));
    t.kind = kind_of(st->token, t.text);
    // Both "x" and U&"x" count as quoted. A bare word cannot contain &, so the second character is
    // enough to recognise the prefix.
    if (t.kind == TokenKind::Word) {
      if (t.text[0] == '"') t.quote = '"';
      else if (t.text.size() > 2 && (t.text[0] == 'U' || t.text[0] == 'u') && t.text[1] == '&') t.quote = '"';
      // Quoted words get no keyword or category, even when their content spells one.
      if (t.quote == 0 && st->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD) {
        t.keyword = ascii_lower(t.text);
        t.category = category_of(st->keyword_kind);
      }
    }
    out.push_back(std::move(t));
    pos = end;
  }
  // Whitespace between tokens and after the last one. The scanner reports comments as tokens,
  // so what lies between is blank, except for a line comment's line break.
  push_blank(out, text, pos, text.size());
  return out;
}

std::string token_value(const Token& token) {
  switch (token.kind) {
    case TokenKind::Word:
      if (token.quote) return unquote_identifier(token.text);
      return ascii_lower(token.text);
    case TokenKind::String:
      return unescape_string_literal(token.text);
    case TokenKind::DollarString: {
      // The opening delimiter ends at the second $, and the closing one has the same length. For
      // $x$ab$x$, close is 2 and tag is 3, so the value is the 8 - 6 = 2 bytes from offset 3: ab.
      auto close = token.text.find('$', 1);
      if (close == std::string::npos) return token.text;
      std::size_t tag = close + 1;
      // Without this check the unsigned subtraction below would wrap for a text too short to hold
      // both delimiters.
      if (token.text.size() < 2 * tag) return token.text;
      return token.text.substr(tag, token.text.size() - 2 * tag);
    }
    default:
      return token.text;
  }
}

std::string tokens_to_text(std::span<const Token> tokens) {
  std::size_t n = 0;
  for (const auto& t : tokens) n += t.text.size();
  std::string out;
  out.reserve(n);
  for (const auto& t : tokens) out += t.text;
  return out;
}

Token make_operator_token(std::string_view text) {
  Token t;
  t.kind = TokenKind::Operator;
  t.text = std::string(text);
  t.end = text.size();
  return t;
}

Token make_word_token(std::string_view text) {
  Token t;
  t.kind = TokenKind::Word;
  t.text = std::string(text);
  t.end = text.size();
  // There is no scanner result to take the category from, so it is looked up by the lower-case
  // form; text keeps the case it was given.
  if (auto kw = keyword_category(ascii_lower(text)); kw != KeywordCategory::None) {
    t.keyword = ascii_lower(text);
    t.category = kw;
  }
  return t;
}

Token make_whitespace_token(std::string_view text) {
  Token t;
  t.kind = TokenKind::Whitespace;
  t.text = std::string(text);
  t.end = text.size();
  return t;
}

}  // namespace tarvik::sql
