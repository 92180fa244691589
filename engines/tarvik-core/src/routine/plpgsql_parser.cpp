// The PL/pgSQL statement parser. It finds where each statement and each embedded SQL text
// ends and keeps those texts as they were written; it never parses SQL itself, except for the
// data types of declarations.

#include <mutex>
#include <unordered_map>

#include "routine/plpgsql_tree.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/tokens.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::core::plpgsql {

namespace {

using sql::Token;
using sql::TokenKind;

SqlError syntax(std::string message) { return SqlError::make(sqlstate::syntax_error, std::move(message)); }

// Statement lists (blocks, IF and CASE branches, loop bodies, exception handlers) nested inside
// each other. Parsing and running recurse once per level, so without a bound one routine
// body could exhaust the thread's stack and take the whole server down with it.
constexpr int kMaxStatementNesting = 200;

// The cast to unsigned char is needed because isspace is undefined for negative char values, which
// bytes outside ASCII can have. Blank input gives an empty string.
std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// A recursive descent parser over one token vector with pos_ as its only cursor. The next_ methods
// look without moving, the accept_ methods step over a token only when it matches, and the expect_
// methods turn a mismatch into an error that quotes the token under the cursor. After an error the
// cursor stays where parsing stopped, so a Parser serves for one body only.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::vector<bool> spaces) : tokens_(std::move(tokens)), spaces_(std::move(spaces)) {}

  bool at_end() const { return pos_ >= tokens_.size(); }
  // Returns null past the last token, so callers test the pointer before reading it. The pointer
  // stays valid after the cursor moves, because tokens_ does not change once the parser is built.
  const Token* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }
  void advance() { ++pos_; }

  // Rebuilds source text from tokens a up to but not including b. Any run of blank tokens becomes
  // one space, and a blank before the first token is dropped, so `a  +b` comes back as `a +b`.
  // Clamping b lets callers pass an end beyond the last token.
  std::string text(std::size_t a, std::size_t b) const {
    b = std::min(b, tokens_.size());
    std::string out;
    for (std::size_t i = a; i < b; ++i) {
      if (i > a && spaces_[i]) out += ' ';
      out += tokens_[i].text;
    }
    return out;
  }

  // Quotes up to six tokens from the cursor on without moving it, so the cursor must still stand
  // at the offending token when this is called. Code that has already read past it sets pos_ back
  // first, as declaration() does for types.
  SqlError error_near(std::string_view message) const {
    std::string near = text(pos_, pos_ + 6);
    if (near.empty()) near = "the end";
    return syntax(std::string(message) + " at or near \"" + near + "\" in the function body");
  }

  // A quoted word is a name even when it spells a keyword, so `"end"` neither closes a block nor
  // stops an expression.
  static bool is_unquoted_word(const Token* t) { return t && t->kind == TokenKind::Word && t->quote == 0; }
  bool next_is_keyword(std::string_view kw, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return is_unquoted_word(t) && ascii_lower(t->text) == kw;
  }
  bool next_is(std::string_view punct, std::size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t && (t->kind == TokenKind::Punctuation || t->kind == TokenKind::Operator) && t->text == punct;
  }
  bool next_is_word() const { return peek() && peek()->kind == TokenKind::Word; }

  bool accept_keyword(std::string_view kw) {
    if (!next_is_keyword(kw)) return false;
    ++pos_;
    return true;
  }
  SqlResult<void> expect_keyword(std::string_view kw) {
    if (!accept_keyword(kw)) return std::unexpected(error_near("expected " + std::string(kw)));
    return {};
  }
  SqlResult<void> expect_token(std::string_view t) {
    if (!next_is(t)) return std::unexpected(error_near("expected " + std::string(t)));
    ++pos_;
    return {};
  }
  static std::string word_to_name(const Token& t) { return sql::token_value(t); }
  SqlResult<std::string> expect_name() {
    if (!next_is_word()) return std::unexpected(error_near("expected a name"));
    return word_to_name(tokens_[pos_++]);
  }

  // The tokens up to the first unquoted stop word at depth 0, the `;` at depth 0 or the end.
  // `comma_ends` also stops at a comma at depth 0 (ASSERT).
  SqlResult<std::string> expression_span(const std::vector<std::string_view>& stops, bool comma_ends = false) {
    std::size_t start = pos_;
    int depth = 0;
    while (!at_end()) {
      const Token& t = tokens_[pos_];
      if (is_unquoted_word(&t)) {
        std::string w = ascii_lower(t.text);
        if (w == "case") ++depth;
        else if (w == "end" && depth > 0) --depth;
        else if (depth == 0 && std::find(stops.begin(), stops.end(), w) != stops.end()) break;
      } else if (t.kind == TokenKind::Punctuation) {
        if (t.text == "(" || t.text == "[") ++depth;
        else if (t.text == ")" || t.text == "]") --depth;
        else if (depth == 0 && t.text == ";") break;
        else if (depth == 0 && comma_ends && t.text == ",") break;
      }
      ++pos_;
    }
    std::string out = text(start, pos_);
    if (out.empty()) return std::unexpected(error_near("expected an expression"));
    return out;
  }

  // USING arguments: split at depth-0 commas, ended by INTO, USING or `;`.
  std::vector<std::string> argument_list() {
    std::vector<std::string> out;
    std::size_t start = pos_;
    int depth = 0;
    while (!at_end()) {
      const Token& t = tokens_[pos_];
      if (is_unquoted_word(&t)) {
        std::string w = ascii_lower(t.text);
        if (w == "case") ++depth;
        else if (w == "end" && depth > 0) --depth;
        else if (depth == 0 && (w == "into" || w == "using")) break;
      } else if (t.kind == TokenKind::Punctuation) {
        if (t.text == "(" || t.text == "[") ++depth;
        else if (t.text == ")" || t.text == "]") --depth;
        else if (depth == 0 && t.text == ";") break;
        else if (depth == 0 && t.text == ",") {
          out.push_back(text(start, pos_));
          start = ++pos_;
          continue;
        }
      }
      ++pos_;
    }
    // An empty last piece is dropped, so USING directly followed by `;` yields an empty list and
    // not one empty argument.
    if (std::string last = text(start, pos_); !last.empty()) out.push_back(std::move(last));
    return out;
  }

  // Reads `name` or `name.field`, with at most one dot. What follows is left to the caller, which
  // decides whether it is a comma, an assignment sign or the rest of an SQL text.
  SqlResult<PlTarget> target() {
    PlTarget t;
    t.name = TARVIK_TRY(expect_name());
    if (next_is(".")) {
      ++pos_;
      t.field = TARVIK_TRY(expect_name());
    }
    return t;
  }
  SqlResult<std::vector<PlTarget>> target_list() {
    std::vector<PlTarget> out;
    out.push_back(TARVIK_TRY(target()));
    while (next_is(",")) {
      ++pos_;
      out.push_back(TARVIK_TRY(target()));
    }
    return out;
  }

  // Without `<<` this consumes nothing and returns an empty optional, which is success. Once `<<`
  // is seen, a missing name or `>>` is an error.
  SqlResult<std::optional<std::string>> label() {
    if (!next_is("<<")) return std::optional<std::string>{};
    ++pos_;
    std::string name = TARVIK_TRY(expect_name());
    TARVIK_TRY(expect_token(">>"));
    return std::optional<std::string>(std::move(name));
  }

  SqlResult<PlBlock> block(std::optional<std::string> given_label);
  SqlResult<PlStmts> statements(const std::vector<std::string_view>& stops);

 private:
  SqlResult<PlStmt> statement();
  SqlResult<PlStmt> loop_statement(std::optional<std::string> label);
  SqlResult<PlStmt> sql_statement();
  SqlResult<PlStmt> if_statement();
  SqlResult<PlStmt> case_statement();
  SqlResult<PlStmt> return_statement();
  SqlResult<PlStmt> raise_statement();
  std::string raise_item(bool using_ends);
  SqlResult<PlStmt> execute_statement();
  SqlResult<PlStmt> diagnostics_statement();
  SqlResult<PlDecl> declaration();
  SqlResult<std::string> condition_name();

  std::vector<Token> tokens_;
  // Runs parallel to tokens_: entry i is true when blanks stood before token i. Both vectors must
  // keep the same length, since text() indexes them together.
  std::vector<bool> spaces_;
  std::size_t pos_ = 0;
  int nesting_ = 0;  // statement lists open around pos_
};

// Parses from an optional label through END and leaves the `;` to the caller, because it is
// required after a nested block but optional after the outermost one. statement() passes in a
// label it has already read; otherwise the block looks for its own, which is how the outermost
// block gets one.
SqlResult<PlBlock> Parser::block(std::optional<std::string> given_label) {
  PlBlock b;
  b.label = given_label ? std::move(given_label) : TARVIK_TRY(label());
  if (accept_keyword("declare")) {
    while (true) {
      if (at_end()) return std::unexpected(error_near("expected BEGIN"));
      if (next_is_keyword("begin")) break;
      b.decls.push_back(TARVIK_TRY(declaration()));
    }
  }
  TARVIK_TRY(expect_keyword("begin"));
  // EXCEPTION has to be a stop word here, or the handler section would be read as one more
  // statement of the body. In the handlers below, WHEN plays the same part by ending one handler's
  // list where the next begins.
  b.stmts = TARVIK_TRY(statements({"end", "exception"}));
  if (accept_keyword("exception")) {
    while (accept_keyword("when")) {
      PlHandler h;
      h.conditions.push_back(TARVIK_TRY(condition_name()));
      while (accept_keyword("or")) h.conditions.push_back(TARVIK_TRY(condition_name()));
      TARVIK_TRY(expect_keyword("then"));
      h.stmts = TARVIK_TRY(statements({"when", "end"}));
      b.handlers.push_back(std::move(h));
    }
  }
  TARVIK_TRY(expect_keyword("end"));
  // The name after END is consumed only if it equals the block's label. Any other word stays in
  // place and fails the caller's check for what may follow the block.
  if (b.label && next_is_word() && word_to_name(*peek()) == *b.label) ++pos_;
  return b;
}

// A SQLSTATE code is returned with the prefix `sqlstate:`, which tells it apart from a condition
// name in the same list. raise_statement() builds its condition in the same form, so the two
// prefixes must stay alike.
SqlResult<std::string> Parser::condition_name() {
  if (next_is_keyword("sqlstate")) {
    ++pos_;
    const Token* t = peek();
    if (!t || t->kind != TokenKind::String) return std::unexpected(error_near("expected a SQLSTATE code"));
    ++pos_;
    return "sqlstate:" + sql::token_value(*t);
  }
  if (!next_is_word()) return std::unexpected(error_near("expected a name"));
  return word_to_name(tokens_[pos_++]);
}

// The words after the name choose the kind: RECORD, ALIAS FOR, or a type text that may be a
// %ROWTYPE or %TYPE reference, a scalar type or a table name. All but ALIAS then share the NOT
// NULL and default handling at the end.
SqlResult<PlDecl> Parser::declaration() {
  PlDecl d;
  d.name = TARVIK_TRY(expect_name());
  d.constant = accept_keyword("constant");
  if (accept_keyword("record")) {
    d.kind = DeclKind::Record;
  } else if (accept_keyword("alias")) {
    TARVIK_TRY(expect_keyword("for"));
    const Token* t = peek();
    if (t && t->kind == TokenKind::Parameter) {
      d.target = t->text;
    } else if (t && t->kind == TokenKind::Word) {
      d.target = word_to_name(*t);
    } else {
      return std::unexpected(error_near("expected a name"));
    }
    // An alias ends here, so it can carry neither NOT NULL nor a default, and the later rule that
    // constants need a default never applies to it.
    ++pos_;
    TARVIK_TRY(expect_token(";"));
    d.kind = DeclKind::Alias;
    d.constant = false;
    return d;
  } else {
    // The type is taken as raw text up to whatever may follow it, because types can span several
    // tokens, such as `numeric(10, 2)`. The copy k is lowercased and stripped of blanks so that
    // the suffix tests also match `%TYPE` written after a space.
    std::size_t start = pos_;
    while (!at_end() && !next_is("=") && !next_is(":=") && !next_is(";") && !next_is_keyword("not") &&
           !next_is_keyword("default"))
      ++pos_;
    std::string type_text = text(start, pos_);
    std::string k;
    for (char c : ascii_lower(type_text))
      if (!std::isspace(static_cast<unsigned char>(c))) k += c;
    auto unquote = [](std::string s) {
      while (!s.empty() && s.front() == '"') s.erase(s.begin());
      while (!s.empty() && s.back() == '"') s.pop_back();
      return s;
    };
    if (k.ends_with("%rowtype")) {
      d.kind = DeclKind::RowOf;
      d.table = unquote(k.substr(0, k.size() - 8));
    } else if (k.ends_with("%type")) {
      // Cutting 5 characters removes `%type`, as 8 removes `%rowtype` above. `Orders.Total%TYPE`
      // becomes `orders.total`, which splits at the dot into table `orders` and column `total`.
      std::string ref = k.substr(0, k.size() - 5);
      auto dot = ref.find('.');
      if (dot == std::string::npos) {
        // The cursor goes back to the start of the type so that the message quotes the type itself
        // and not the token after it.
        pos_ = start;
        return std::unexpected(error_near("use table.column%TYPE"));
      }
      d.kind = DeclKind::ColumnOf;
      d.table = unquote(ref.substr(0, dot));
      d.column = unquote(ref.substr(dot + 1));
    } else {
      auto parsed = sql::parse_data_type(type_text);
      if (!parsed) {
        pos_ = start;
        return std::unexpected(error_near("unknown type \"" + type_text + "\""));
      }
      if (auto ct = column_type_from_sql(*parsed)) {
        d.kind = DeclKind::Scalar;
        d.type = ct->first;
      } else {
        // A name that parses as a type but has no column type is taken for a table name, so a
        // variable declared with just a table's name holds a row of it. Nothing here checks that
        // the table exists.
        d.kind = DeclKind::RowOf;
        d.table = unquote(k);
      }
    }
  }
  if (accept_keyword("not")) {
    TARVIK_TRY(expect_keyword("null"));
    d.not_null = true;
  }
  // The comma expressions consume the sign as part of the test, so DEFAULT, `=` and `:=` all leave
  // the cursor on the first token of the default expression. With no stop words, that expression
  // runs to the `;`.
  if (accept_keyword("default") || (next_is("=") && (advance(), true)) || (next_is(":=") && (advance(), true)))
    d.default_expr = TARVIK_TRY(expression_span({}));
  if (at_end()) return std::unexpected(error_near("expected BEGIN"));
  TARVIK_TRY(expect_token(";"));
  // This check comes last because CONSTANT and NOT NULL are both read before it is known whether a
  // default follows.
  if ((d.constant || d.not_null) && !d.default_expr)
    return std::unexpected(syntax("variable \"" + d.name + "\" must have a default value"));
  return d;
}

// Reads statements until one would begin with a stop word, which is left for the caller to
// consume. Each caller includes END among its stops. Running out of tokens is an error, so an
// unclosed list is never returned as complete.
SqlResult<PlStmts> Parser::statements(const std::vector<std::string_view>& stops) {
  // The test comes before the increment, so 200 open lists are accepted and the 201st is refused
  // before any further recursion.
  if (nesting_ >= kMaxStatementNesting) return std::unexpected(error_near("statements are nested too deeply"));
  ++nesting_;
  // The destructor takes the level back on every way out, including the early returns on errors,
  // so the count always matches the lists really open.
  struct Leave {
    int& n;
    ~Leave() { --n; }
  } leave{nesting_};
  PlStmts out;
  if (at_end()) return std::unexpected(error_near("unexpected end of the function body"));
  while (true) {
    const Token* t = peek();
    if (is_unquoted_word(t) && std::find(stops.begin(), stops.end(), ascii_lower(t->text)) != stops.end()) return out;
    out.push_back(TARVIK_TRY(statement()));
    if (at_end()) return std::unexpected(error_near("unexpected end of the function body"));
  }
}

// Chooses the statement kind from the first tokens, and the order of the tests matters. Blocks
// come first, then assignments, then keywords, and whatever is left is taken as SQL. Every path
// that succeeds has consumed the closing `;`.
SqlResult<PlStmt> Parser::statement() {
  if (auto l = TARVIK_TRY(label())) {
    // After a label only a loop or a block may follow. Anything that is not a loop goes to
    // block(), which reports the missing BEGIN.
    if (next_is_keyword("for") || next_is_keyword("while") || next_is_keyword("loop")) return loop_statement(l);
    PlStmt s;
    s.kind = PlStmt::Kind::Block;
    s.block = std::make_shared<const PlBlock>(TARVIK_TRY(block(std::move(l))));
    TARVIK_TRY(expect_token(";"));
    return s;
  }
  if (!next_is_word()) return std::unexpected(error_near("expected a statement"));
  if (next_is_keyword("begin") || next_is_keyword("declare")) {
    PlStmt s;
    s.kind = PlStmt::Kind::Block;
    s.block = std::make_shared<const PlBlock>(TARVIK_TRY(block(std::nullopt)));
    TARVIK_TRY(expect_token(";"));
    return s;
  }
  // Looking ahead for the sign before testing keywords lets a variable named like a statement word
  // be assigned, as in `raise := 1`. For `r.total := 5` the tokens are r, dot, total and the sign,
  // so the sign is found at offset 3.
  if (next_is(":=", 1) || next_is("=", 1) || (next_is(".", 1) && (next_is(":=", 3) || next_is("=", 3)))) {
    PlStmt s;
    s.kind = PlStmt::Kind::Assign;
    s.target = TARVIK_TRY(target());
    advance();  // := or =
    s.text = TARVIK_TRY(expression_span({}));
    TARVIK_TRY(expect_token(";"));
    return s;
  }
  // The one place where a quoted word acts as a keyword.
  std::string word = ascii_lower(peek()->quote ? sql::token_value(*peek()) : peek()->text);
  if (word == "if") return if_statement();
  if (word == "case") return case_statement();
  if (word == "loop" || word == "while" || word == "for") return loop_statement(std::nullopt);
  if (word == "exit" || word == "continue") {
    advance();
    PlStmt s;
    s.kind = PlStmt::Kind::Exit;
    s.is_continue = word == "continue";
    // A word other than WHEN is the label of the loop or block meant. `EXIT outer WHEN n > 3;`
    // gives label `outer` and condition `n > 3`, while a plain `EXIT;` leaves both unset.
    if (next_is_word() && !next_is_keyword("when")) s.label = TARVIK_TRY(expect_name());
    if (accept_keyword("when")) s.extra = TARVIK_TRY(expression_span({}));
    TARVIK_TRY(expect_token(";"));
    return s;
  }
  if (word == "return") return return_statement();
  if (word == "raise") return raise_statement();
  if (word == "assert") {
    advance();
    PlStmt s;
    s.kind = PlStmt::Kind::Assert;
    // The comma ends the condition only at depth 0, so `ASSERT f(a, b), 'bad'` keeps the call
    // whole and puts the message in extra.
    s.text = TARVIK_TRY(expression_span({}, true));
    if (next_is(",")) {
      advance();
      s.extra = TARVIK_TRY(expression_span({}));
    }
    TARVIK_TRY(expect_token(";"));
    return s;
  }
  if (word == "perform") {
    advance();
    PlStmt s;
    s.kind = PlStmt::Kind::Sql;
    // PERFORM becomes an ordinary SQL statement without INTO targets: `PERFORM f(x)` is stored as
    // `SELECT f(x)`.
    s.text = "SELECT " + TARVIK_TRY(expression_span({}));
    TARVIK_TRY(expect_token(";"));
    return s;
  }
  if (word == "execute") return execute_statement();
  if (word == "get") return diagnostics_statement();
  // The `;` must follow directly, and both tokens are consumed here. The result is a
  // default-constructed statement, so PlStmt's defaults have to keep meaning "do nothing".
  if (word == "null" && next_is(";", 1)) {
    pos_ += 2;
    return PlStmt{};
  }
  if (word == "foreach")
    return std::unexpected(SqlError::make(
        sqlstate::feature_not_supported, "FOREACH is not supported; Tarvik has no array type (loop over json_array_elements)"));
  if (word == "commit" || word == "rollback")
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported,
                                          "transaction control inside a routine is not supported; each call is part "
                                          "of its caller's transaction"));
  return sql_statement();
}

// Branches are kept in source order as pairs of condition and statements, with IF first and each
// ELSIF after it. The ELSE list stops only at END, so once it has been read the loop finds no
// further branch and leaves.
SqlResult<PlStmt> Parser::if_statement() {
  advance();
  PlStmt s;
  s.kind = PlStmt::Kind::If;
  std::string cond = TARVIK_TRY(expression_span({"then"}));
  TARVIK_TRY(expect_keyword("then"));
  s.branches.emplace_back(std::move(cond), TARVIK_TRY(statements({"elsif", "elseif", "else", "end"})));
  while (true) {
    if (accept_keyword("elsif") || accept_keyword("elseif")) {
      std::string c = TARVIK_TRY(expression_span({"then"}));
      TARVIK_TRY(expect_keyword("then"));
      s.branches.emplace_back(std::move(c), TARVIK_TRY(statements({"elsif", "elseif", "else", "end"})));
    } else if (accept_keyword("else")) {
      s.else_branch = TARVIK_TRY(statements({"end"}));
    } else {
      break;
    }
  }
  TARVIK_TRY(expect_keyword("end"));
  TARVIK_TRY(expect_keyword("if"));
  TARVIK_TRY(expect_token(";"));
  return s;
}

// Both forms of CASE share this code. With a selector its text goes into extra; when WHEN follows
// at once, extra stays unset and each arm holds a full condition. An arm such as `WHEN 1, 2 THEN`
// keeps `1, 2` as one text.
SqlResult<PlStmt> Parser::case_statement() {
  advance();
  PlStmt s;
  s.kind = PlStmt::Kind::Case;
  // END also ends the selector, so that a CASE without arms reads.
  if (!next_is_keyword("when")) s.extra = TARVIK_TRY(expression_span({"when", "end"}));
  while (accept_keyword("when")) {
    std::string v = TARVIK_TRY(expression_span({"then"}));
    TARVIK_TRY(expect_keyword("then"));
    s.branches.emplace_back(std::move(v), TARVIK_TRY(statements({"when", "else", "end"})));
  }
  if (accept_keyword("else")) s.else_branch = TARVIK_TRY(statements({"end"}));
  TARVIK_TRY(expect_keyword("end"));
  TARVIK_TRY(expect_keyword("case"));
  TARVIK_TRY(expect_token(";"));
  return s;
}

SqlResult<PlStmt> Parser::return_statement() {
  advance();
  PlStmt s;
  if (accept_keyword("next")) {
    s.kind = PlStmt::Kind::ReturnNext;
    if (!next_is(";")) s.extra = TARVIK_TRY(expression_span({}));
  } else if (next_is_keyword("query") && next_is_keyword("execute", 1)) {
    pos_ += 2;
    s.kind = PlStmt::Kind::ReturnQueryExecute;
    s.text = TARVIK_TRY(expression_span({"using"}));
    if (accept_keyword("using")) s.using_args = argument_list();
  } else if (accept_keyword("query")) {
    s.kind = PlStmt::Kind::ReturnQuery;
    s.text = TARVIK_TRY(expression_span({}));
  } else {
    s.kind = PlStmt::Kind::Return;
    if (!next_is(";")) s.extra = TARVIK_TRY(expression_span({}));
  }
  TARVIK_TRY(expect_token(";"));
  return s;
}

// One RAISE parameter or USING value: the tokens up to a comma or `;` outside parentheses
// (and, for parameters, up to USING).
std::string Parser::raise_item(bool using_ends) {
  std::size_t start = pos_;
  int depth = 0;
  while (!at_end()) {
    if (next_is("(")) ++depth;
    else if (next_is(")")) --depth;
    else if (depth == 0 && (next_is(",") || next_is(";") || (using_ends && next_is_keyword("using")))) break;
    ++pos_;
  }
  return text(start, pos_);
}

// Level, then condition or message, then USING options, each of them optional. Without a level
// word r.level keeps its default, and a bare `RAISE;` fills in nothing at all.
SqlResult<PlStmt> Parser::raise_statement() {
  advance();
  PlRaise r;
  for (std::string_view level : {"debug", "log", "info", "notice", "warning", "exception"})
    if (accept_keyword(level)) {
      r.level = level;
      break;
    }
  const Token* t = peek();
  // The empty branch keeps USING from being taken as a condition name by the word test further
  // down.
  if (next_is_keyword("using")) {
  } else if (next_is_keyword("sqlstate")) {
    advance();
    if (peek() && peek()->kind == TokenKind::String) r.condition = "sqlstate:" + sql::token_value(tokens_[pos_++]);
  } else if (t && t->kind == TokenKind::Word) {
    r.condition = word_to_name(*t);
    advance();
  } else if (t && t->kind == TokenKind::String) {
    r.message = sql::token_value(*t);
    advance();
    while (next_is(",")) {
      advance();
      // Parameters stop at USING, which may follow them: `RAISE NOTICE '%', f(a, b) USING hint =
      // 'x'` gives the single parameter `f(a, b)`. The option values below pass false, because no
      // second USING is expected there.
      r.params.push_back(raise_item(true));
    }
  }
  if (accept_keyword("using")) {
    while (true) {
      std::string name = TARVIK_TRY(expect_name());
      if (!next_is("=") && !next_is(":=")) return std::unexpected(error_near("expected = in RAISE \u2026 USING"));
      advance();
      r.options.emplace_back(std::move(name), raise_item(false));
      if (!next_is(",")) break;
      advance();
    }
  }
  TARVIK_TRY(expect_token(";"));
  PlStmt s;
  s.kind = PlStmt::Kind::Raise;
  s.raise = std::make_shared<const PlRaise>(std::move(r));
  return s;
}

SqlResult<PlStmt> Parser::execute_statement() {
  advance();
  PlStmt s;
  s.kind = PlStmt::Kind::Execute;
  s.text = TARVIK_TRY(expression_span({"into", "using"}));
  // The loop accepts INTO and USING in either order. It relies on argument_list() stopping at INTO
  // and on target_list() stopping at the first token that is not a comma.
  while (true) {
    if (accept_keyword("into")) {
      PlInto into;
      into.strict = accept_keyword("strict");
      into.targets = TARVIK_TRY(target_list());
      s.into = std::move(into);
    } else if (accept_keyword("using")) {
      s.using_args = argument_list();
    } else {
      break;
    }
  }
  TARVIK_TRY(expect_token(";"));
  return s;
}

SqlResult<PlStmt> Parser::diagnostics_statement() {
  advance();
  if (!accept_keyword("current")) accept_keyword("stacked");
  TARVIK_TRY(expect_keyword("diagnostics"));
  PlStmt s;
  s.kind = PlStmt::Kind::GetDiagnostics;
  while (true) {
    PlTarget t = TARVIK_TRY(target());
    if (!next_is("=") && !next_is(":=")) return std::unexpected(error_near("expected = in GET DIAGNOSTICS"));
    advance();
    s.items.emplace_back(std::move(t), TARVIK_TRY(expect_name()));
    if (!next_is(",")) break;
    advance();
  }
  TARVIK_TRY(expect_token(";"));
  return s;
}

// Cuts the INTO clause out of the statement, since the engine's SQL has no place for routine
// variables. `SELECT a, b INTO x, y FROM t` yields the targets x and y and the text `SELECT a, b
// FROM t`.
SqlResult<PlStmt> Parser::sql_statement() {
  std::size_t start = pos_;
  int depth = 0;
  std::optional<PlInto> into;
  std::size_t into_at = 0, after_targets = 0;
  while (!at_end()) {
    const Token& t = tokens_[pos_];
    if (t.kind == TokenKind::Punctuation) {
      if (t.text == "(") ++depth;
      else if (t.text == ")") --depth;
      else if (depth == 0 && t.text == ";") break;
    } else if (!into && depth == 0 && next_is_keyword("into") &&
               !(pos_ > start && (is_unquoted_word(&tokens_[pos_ - 1]) &&
                                  (ascii_lower(tokens_[pos_ - 1].text) == "insert" ||
                                   ascii_lower(tokens_[pos_ - 1].text) == "merge")))) {
      into_at = pos_;
      advance();
      PlInto i;
      i.strict = accept_keyword("strict");
      i.targets = TARVIK_TRY(target_list());
      into = std::move(i);
      after_targets = pos_;
      // The cursor already stands on the token after the targets. Falling through to the increment
      // would skip it, and if it were the `;` the scan would run on into the next statement.
      continue;
    }
    ++pos_;
  }
  PlStmt s;
  s.kind = PlStmt::Kind::Sql;
  if (into) {
    std::string before = text(start, into_at), after = text(after_targets, pos_);
    // text() drops the blank before its first token, so the two halves need a space put between
    // them.
    s.text = after.empty() ? before : before + " " + after;
    s.into = std::move(into);
  } else {
    s.text = text(start, pos_);
  }
  TARVIK_TRY(expect_token(";"));
  return s;
}

SqlResult<PlStmt> Parser::loop_statement(std::optional<std::string> label) {
  PlStmt s;
  s.kind = PlStmt::Kind::Loop;
  s.label = std::move(label);
  if (accept_keyword("for")) {
    s.vars.push_back(TARVIK_TRY(expect_name()));
    while (next_is(",")) {
      advance();
      s.vars.push_back(TARVIK_TRY(expect_name()));
    }
    TARVIK_TRY(expect_keyword("in"));
    bool reverse = accept_keyword("reverse");
    if (accept_keyword("execute")) {
      s.loop = LoopKind::ForExecute;
      s.text = TARVIK_TRY(expression_span({"using", "loop"}));
      // argument_list() does not stop at LOOP, so the span up to LOOP is read first and then split
      // as text.
      if (accept_keyword("using")) s.using_args = split_top_level_commas(TARVIK_TRY(expression_span({"loop"})));
    } else {
      std::string source = TARVIK_TRY(expression_span({"loop"}));
      auto range = split_range(source);
      // A FOR is a number range only when its source has `..` at the top level and there is a
      // single loop variable; otherwise the whole source is kept as a query. REVERSE is recorded
      // for ranges alone.
      if (range && s.vars.size() == 1) {
        s.loop = LoopKind::ForRange;
        s.low = std::move(range->low);
        s.high = std::move(range->high);
        s.step = std::move(range->step);
        s.reverse = reverse;
      } else {
        s.loop = LoopKind::ForQuery;
        s.text = std::move(source);
      }
    }
  } else if (accept_keyword("while")) {
    s.loop = LoopKind::While;
    s.text = TARVIK_TRY(expression_span({"loop"}));
  } else {
    s.loop = LoopKind::Loop;
  }
  TARVIK_TRY(expect_keyword("loop"));
  s.body = TARVIK_TRY(statements({"end"}));
  TARVIK_TRY(expect_keyword("end"));
  TARVIK_TRY(expect_keyword("loop"));
  if (s.label && next_is_word() && word_to_name(*peek()) == *s.label) advance();
  TARVIK_TRY(expect_token(";"));
  return s;
}

// Parsed bodies shared by all threads, keyed by the full body text. The mutex guards the map only;
// the trees are const and can be read without it.
struct BodyCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const PlBlock>> entries;
};

BodyCache& body_cache() {
  static BodyCache cache;
  return cache;
}

// When the map has grown past this, the next insertion empties it whole instead of picking entries
// to drop. Callers still holding a tree keep it alive through their shared_ptr.
constexpr std::size_t kMaxCachedBodies = 512;

}  // namespace

// Looks in the cache, then tokenizes, parses and stores the tree. Only successful parses are
// stored, so a faulty body is parsed again on each call.
SqlResult<std::shared_ptr<const PlBlock>> parse_plpgsql_body(std::string_view body) {
  auto& cache = body_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(std::string(body)); it != cache.entries.end()) return it->second;
  }
  // Parsing runs without the lock so that a long body does not hold up other threads. Two threads
  // may therefore parse the same text at once; the later one replaces the entry with an equal
  // tree.
  auto raw = sql::tokenize(body);
  if (!raw) return std::unexpected(syntax(raw.error().describe()));
  std::vector<Token> tokens;
  std::vector<bool> spaces;
  bool space = false;
  // Blank tokens are dropped so that lookahead can count in real tokens, and each one leaves a
  // flag on the token after it for text() to use.
  for (auto& t : *raw) {
    if (t.is_blank()) {
      space = true;
      continue;
    }
    tokens.push_back(std::move(t));
    spaces.push_back(space);
    space = false;
  }
  Parser p(std::move(tokens), std::move(spaces));
  PlBlock block = TARVIK_TRY(p.block(std::nullopt));
  if (p.next_is(";")) p.advance();
  if (!p.at_end()) {
    std::string rest = p.text(p.pos(), static_cast<std::size_t>(-1));
    // The first 40 characters, not bytes.
    std::size_t cut = 0, chars = 0;
    while (cut < rest.size() && chars < 40) {
      // Steps over one lead byte and then over UTF-8 continuation bytes, which have the form
      // 10xxxxxx. A two-byte letter such as é moves cut by 2 and chars by 1, so the message never
      // ends in the middle of a character.
      ++cut;
      while (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) ++cut;
      ++chars;
    }
    return std::unexpected(syntax("unexpected \"" + rest.substr(0, cut) + "\" after the function body's END"));
  }
  auto shared = std::make_shared<const PlBlock>(std::move(block));
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() > kMaxCachedBodies) cache.entries.clear();
  cache.entries[std::string(body)] = shared;
  return shared;
}

// Splits at the first `..` outside strings and parentheses: `1..10 BY 2` gives low `1`, high `10`
// and step `2`. Without such dots it returns nullopt, which tells the caller to treat the text as
// a query.
std::optional<RangeSplit> split_range(std::string_view text) {
  bool in_string = false;
  int depth = 0;
  // Writing the bound as i + 1 keeps text[i + 1] in range and avoids the wraparound that size() -
  // 1 would have on empty text.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    // A doubled quote inside a literal flips the flag twice, so the scan is still inside the
    // string after it.
    if (c == '\'') in_string = !in_string;
    if (in_string) continue;
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && c == '.' && text[i + 1] == '.') {
      RangeSplit r;
      r.low = trim(text.substr(0, i));
      std::string rest(text.substr(i + 2));
      // BY is searched in a lowercased copy, and the offset is then applied to the original so the
      // bounds keep their case.
      std::string lower = ascii_lower(rest);
      auto by = lower.find(" by ");
      if (by == std::string::npos) {
        r.high = trim(rest);
      } else {
        r.high = trim(rest.substr(0, by));
        r.step = trim(rest.substr(by + 4));
      }
      return r;
    }
  }
  return std::nullopt;
}

// Works on plain text where argument_list() works on tokens, so it has to track quotes itself.
// `'a,b', f(c, d)` gives two pieces. Pieces are trimmed, and an empty last one is dropped.
std::vector<std::string> split_top_level_commas(std::string_view text) {
  std::vector<std::string> out;
  bool in_string = false;
  int depth = 0;
  std::string piece;
  for (char c : text) {
    if (c == '\'') in_string = !in_string;
    if (!in_string) {
      if (c == '(' || c == '[') ++depth;
      else if (c == ')' || c == ']') --depth;
      else if (c == ',' && depth == 0) {
        out.push_back(trim(piece));
        piece.clear();
        continue;
      }
    }
    piece += c;
  }
  if (std::string last = trim(piece); !last.empty()) out.push_back(std::move(last));
  return out;
}

}  // namespace tarvik::core::plpgsql
