/*
 * Turns SQL text or tokens into statement trees by way of libpg_query. The public functions refuse
 * invalid bytes and too deep nesting, then hand over to parse_checked, which runs the grammar and
 * transforms each raw statement. After a syntax error parse_checked tries the forms the grammar
 * lacks: it blanks dialect words and parses again, reads the statement after EXPLAIN on its own,
 * or names what an incomplete form needs. Single expressions and data types take the same path,
 * wrapped in a small SELECT.
 */
#include "tarvik-sql/parser.hpp"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <memory>
#include <optional>

#include "nesting.hpp"
#include "tarvik-sql/dialect_forms.hpp"
#include "text.hpp"
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql {

std::string ParseError::describe() const {
  // characters counts from zero and the message from one: a zero byte right after abc is reported
  // at position 4.
  if (kind == Kind::Scan && characters) return message + " at position " + std::to_string(*characters + 1);
  return message;
}

namespace {

// Frees with the null allocator argument that the unpack call in run_grammar also passes; the two
// must stay the same.
struct ParseResultDeleter {
  void operator()(PgQuery__ParseResult* r) const { pg_query__parse_result__free_unpacked(r, nullptr); }
};
using RawTree = std::unique_ptr<PgQuery__ParseResult, ParseResultDeleter>;

// Runs the grammar over text whose nesting has been checked already.
std::expected<RawTree, ParseError> run_grammar(const std::string& text) {
  // A C string ends at its first zero byte, so text with a zero byte inside has to be refused
  // before this call, or the rest of it would be dropped silently.
  PgQueryProtobufParseResult r = pg_query_parse_protobuf(text.c_str());
  if (r.error) {
    ParseError err;
    // Copied, because the original belongs to r, which is freed before the error is returned.
    std::string msg = r.error->message ? r.error->message : "syntax error";
    // The scanner's own failures (unterminated strings and comments, bad escapes) come through
    // the grammar too; they are scan failures, not syntax errors.
    bool scan = msg.starts_with("unterminated") || msg.starts_with("invalid") ||
                msg.starts_with("trailing junk") || msg.starts_with("unsafe use");
    err.kind = scan ? ParseError::Kind::Scan : ParseError::Kind::Syntax;
    err.message = std::move(msg);
    // cursorpos counts characters from one, and zero means no position is known. For "é x" a
    // cursorpos of 3 gives character 2 and byte 3, since é takes two bytes.
    if (r.error->cursorpos > 0) {
      err.characters = static_cast<std::size_t>(r.error->cursorpos - 1);
      err.position = char_to_byte_offset(text, *err.characters);
    }
    pg_query_free_protobuf_parse_result(r);
    return std::unexpected(std::move(err));
  }
  RawTree tree(pg_query__parse_result__unpack(nullptr, r.parse_tree.len,
                                              reinterpret_cast<const uint8_t*>(r.parse_tree.data)));
  // The unpacked tree holds its own copies, so the packed result can go here, whether or not
  // unpacking worked.
  pg_query_free_protobuf_parse_result(r);
  if (!tree) return std::unexpected(ParseError{ParseError::Kind::Syntax, "could not read the parse tree", 0});
  return tree;
}

std::optional<ParseError> invalid_text(std::string_view text) {
  std::size_t bad = invalid_text_offset(text);
  if (bad == std::string_view::npos) return std::nullopt;
  return ParseError{ParseError::Kind::Scan,
                    text[bad] == '\0' ? "invalid zero byte" : "invalid byte sequence for encoding UTF8", bad,
                    char_count(text.substr(0, bad))};
}

std::expected<std::vector<Statement>, ParseError> parse_checked(const std::string& text);

// EXPLAIN of a statement the grammar does not explain (CREATE TABLE, DROP ...), one statement
// alone: the statement after EXPLAIN and its ANALYZE and VERBOSE words, read on its own.
std::optional<Statement> explain_of_any_statement(const std::string& text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::nullopt;
  Explain e;
  std::size_t i = 0, words = 0;
  for (; i < tokens->size(); ++i) {
    const Token& t = (*tokens)[i];
    if (t.is_blank()) continue;
    const bool word = t.kind == TokenKind::Word && !t.quote;
    if (words == 0 && !(word && ascii_iequals(t.text, "explain"))) return std::nullopt;
    if (words > 0 && word && ascii_iequals(t.text, "analyze")) e.analyze = true;
    else if (words > 0 && word && ascii_iequals(t.text, "verbose")) e.verbose = true;
    else if (words > 0) break;
    ++words;
  }
  if (i == tokens->size()) return std::nullopt;
  auto inner = parse_checked(tokens_to_text(std::span<const Token>(*tokens).subspan(i)));
  // Several statements after EXPLAIN are turned down here, and so is an EXPLAIN of another
  // EXPLAIN.
  if (!inner || inner->size() != 1 || inner->front().is<Explain>()) return std::nullopt;
  e.statement = std::move(inner->front());
  return Statement(std::move(e));
}

// OR REPLACE can be put back on a view only, IF NOT EXISTS on a view or an index. Other statements
// are left as they are.
void set_dialect_flag(Statement& st, DialectWords::Flag flag) {
  if (auto* v = st.as<CreateView>()) (flag == DialectWords::Flag::OrReplace ? v->or_replace : v->if_not_exists) = true;
  if (auto* ix = st.as<CreateIndex>(); ix && flag == DialectWords::Flag::IfNotExists) ix->if_not_exists = true;
}

std::expected<std::vector<Statement>, ParseError> parse_checked(const std::string& original) {
  std::string text = original;
  auto grammar = run_grammar(text);
  // Words the grammar lacks are blanked one statement at a time, at most once per statement.
  std::vector<DialectWords> flags;
  // Blanking puts a space for each byte and keeps the length, so error positions and the
  // statement_begin of earlier rounds still fit the new text. The limit of 64 bounds how often the
  // grammar runs.
  while (!grammar && grammar.error().kind == ParseError::Kind::Syntax && flags.size() < 64) {
    auto words = blank_dialect_words(text, grammar.error().position);
    if (!words) break;
    text = words->text;
    flags.push_back(std::move(*words));
    grammar = run_grammar(text);
  }
  // Only syntax errors get these further attempts. If neither applies, the grammar's own error is
  // returned below, as scan errors are.
  if (!grammar && grammar.error().kind == ParseError::Kind::Syntax) {
    if (auto explain = explain_of_any_statement(text)) {
      std::vector<Statement> out;
      out.push_back(std::move(*explain));
      return out;
    }
    if (auto needs = incomplete_form(text, grammar.error().position))
      return std::unexpected(ParseError{ParseError::Kind::Form, std::move(*needs), grammar.error().position});
  }
  RawTree tree = TARVIK_TRY(std::move(grammar));
  transform::Context ctx{text, 0};
  std::vector<Statement> out;
  out.reserve(tree->n_stmts);
  for (std::size_t i = 0; i < tree->n_stmts; ++i) {
    out.push_back(TARVIK_TRY(transform::transform_raw_stmt(ctx, tree->stmts[i])));
    const auto begin = static_cast<std::size_t>(tree->stmts[i]->stmt_location);
    const auto len = static_cast<std::size_t>(tree->stmts[i]->stmt_len);
    // A length of zero means the statement runs to the end of the text. In "SELECT 1; CREATE ..."
    // the flag begins at byte 10, outside the first statement's bytes 0 to 7, so it goes to the
    // second. A range is tested because a statement's location may lie on the blanks before its
    // first word.
    for (const DialectWords& f : flags)
      if (f.statement_begin >= begin && (len == 0 || f.statement_begin < begin + len)) set_dialect_flag(out.back(), f.flag);
  }
  return out;
}

// Text that starts with "SELECT " and one expression: the select list's only item.
std::expected<Expr, ParseError> parse_one_expression(std::string_view text) {
  // Checked before the prefix goes on, so the offsets count in the caller's text.
  if (auto bad = invalid_text(text)) return std::unexpected(*bad);
  std::string wrapped = "SELECT " + std::string(text);
  if (auto deep = check_nesting(std::string_view(wrapped))) return std::unexpected(*deep);
  auto stmts = parse_checked(wrapped);
  if (!stmts) {
    ParseError e = stmts.error();
    // "SELECT " is seven bytes and seven characters, so both offsets move back by 7: byte 9 of the
    // wrapped text is byte 2 of the caller's. An offset within the prefix becomes 0.
    e.position = e.position >= 7 ? e.position - 7 : 0;
    if (e.characters) e.characters = *e.characters >= 7 ? *e.characters - 7 : 0;
    return std::unexpected(std::move(e));
  }
  // Only a lone expression is accepted: a stored text that carries more (a FROM clause, a
  // second statement, an alias) was not written by the printer and is not used.
  const Query* q = stmts->size() == 1 ? stmts->front().as<Query>() : nullptr;
  const Select* s = q ? std::get_if<Select>(&q->body) : nullptr;
  if (!s || q->with || !q->order_by.empty() || q->limit || q->offset || !q->locking.empty() ||
      s->distinct != Select::Distinct::None || s->items.size() != 1 || s->items[0].alias ||
      !s->from.empty() || s->where || !s->group_by.empty() || s->having || !s->windows.empty())
    return std::unexpected(ParseError{ParseError::Kind::Count, "expected one expression", 0});
  // Reached again through stmts, because q and s point to const and moving through them would copy
  // the expression.
  return std::move(std::get<Select>(stmts->front().as<Query>()->body).items[0].expr);
}

}  // namespace

std::expected<std::vector<Statement>, ParseError> parse_statements(std::span<const Token> tokens) {
  // Runs before the text is put together, so input that is too deep costs no string.
  if (auto deep = check_nesting(tokens)) return std::unexpected(*deep);
  std::string text = tokens_to_text(tokens);
  if (auto bad = invalid_text(text)) return std::unexpected(*bad);
  return parse_checked(text);
}

std::expected<std::vector<Statement>, ParseError> parse_statements(std::string_view text) {
  // From here on the text is valid UTF-8 without zero bytes, as run_grammar needs for its C string
  // and its character offsets.
  if (auto bad = invalid_text(text)) return std::unexpected(*bad);
  if (auto deep = check_nesting(text)) return std::unexpected(*deep);
  return parse_checked(std::string(text));
}

std::expected<Statement, ParseError> parse_statement(std::span<const Token> tokens) {
  auto all = TARVIK_TRY(parse_statements(tokens));
  // Text with no statement at all, such as an empty one, ends here too, with "found 0".
  if (all.size() != 1)
    return std::unexpected(ParseError{ParseError::Kind::Count,
                                      "expected one statement, found " + std::to_string(all.size()), 0});
  return std::move(all.front());
}

std::expected<Statement, ParseError> parse_statement(std::string_view text) {
  auto all = TARVIK_TRY(parse_statements(text));
  if (all.size() != 1)
    return std::unexpected(ParseError{ParseError::Kind::Count,
                                      "expected one statement, found " + std::to_string(all.size()), 0});
  return std::move(all.front());
}

std::expected<Expr, ParseError> parse_expression(std::string_view text) { return parse_one_expression(text); }

std::expected<TypeName, ParseError> parse_data_type(std::string_view text) {
  // The type is read as the target of a cast of NULL. With "int + 1" the top node is the addition
  // and not a cast, so the text is refused.
  Expr e = TARVIK_TRY(parse_one_expression("NULL::" + std::string(text)));
  if (auto* c = e.as<Cast>()) return std::move(c->type);
  return std::unexpected(ParseError{ParseError::Kind::Count, "expected one data type", 0});
}

}  // namespace tarvik::sql
