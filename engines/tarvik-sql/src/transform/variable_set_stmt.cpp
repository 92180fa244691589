// SET and RESET. The grammar joins a dotted name into one text and drops its quotes; the
// engine tells "tarvik".role from tarvik.role, so the name is read back from the tokens.

#include "tarvik-sql/tokens.hpp"
#include "text.hpp"
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

// The dotted name after SET [SESSION | LOCAL] or RESET, and whether "=" or TO follows it.
std::vector<Ident> name_after(std::string_view text, bool* assign) {
  std::vector<Ident> parts;
  *assign = false;
  auto tokens = tokenize(text);
  // Text that cannot be tokenized gives no parts and a false *assign, which callers take as a name
  // that could not be read back.
  if (!tokens) return parts;
  std::size_t i = 0;
  // Steps over blanks and returns the token there without consuming it, or null at the end. The
  // code around it must raise i before the next call, or it gets the same token again.
  auto next = [&]() -> const Token* {
    while (i < tokens->size() && (*tokens)[i].is_blank()) ++i;
    return i < tokens->size() ? &(*tokens)[i] : nullptr;
  };
  const Token* t = next();
  if (!t) return parts;
  ++i;  // SET or RESET
  t = next();
  if (t && (t->is_word("session") || t->is_word("local"))) {
    ++i;
    t = next();
  }
  // Reads word, dot, word and stops at the first token after a word that is not a dot. SET LOCAL
  // "tarvik".role = 'x' gives tarvik (quoted) and role (unquoted), and leaves t on "=", which sets
  // *assign.
  while (t && t->kind == TokenKind::Word) {
    parts.push_back(Ident{token_value(*t), t->quote != 0});
    ++i;
    t = next();
    if (t && t->is(".")) {
      ++i;
      t = next();
      continue;
    }
    break;
  }
  *assign = t && (t->is("=") || t->is_word("to"));
  return parts;
}

}  // namespace

Result<Statement> transform_variable_set_stmt(Context& c, const PgQuery__Node* node, int loc, int len) {
  const PgQuery__VariableSetStmt* n = node->variable_set_stmt;
  SetVariable s;
  s.local = n->is_local;
  // A location outside the text gives an empty view. No name can then be read back, and the code
  // below uses the grammar's name instead.
  std::string_view text = loc >= 0 && static_cast<std::size_t>(loc) <= c.text.size()
                              ? c.text.substr(static_cast<std::size_t>(loc), static_cast<std::size_t>(len))
                              : std::string_view{};
  bool assign = false;
  std::vector<Ident> parts = name_after(text, &assign);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "." : "") + parts[i].value;
  // The name read back counts only if it agrees with the grammar's. SET TIME ZONE 'UTC' shows why:
  // the grammar names the variable timezone, but the first word after SET is TIME, so the two
  // differ and the statement ends up as Form::Other with its text.
  bool name_matches = !parts.empty() && joined == (n->name ? n->name : "");
  std::string_view lead = text.substr(0, std::min<std::size_t>(text.size(), 20));
  s.session = !s.local && lead.find("SESSION") != std::string_view::npos && name_matches;
  switch (n->kind) {
    case PG_QUERY__VARIABLE_SET_KIND__VAR_RESET:
      s.form = SetVariable::Form::Reset;
      // A reset keeps its form even when the names differ; only the quoting is then guessed from
      // the value.
      s.name = name_matches ? parts : std::vector<Ident>{ident_guess(n->name ? n->name : "")};
      return Statement(std::move(s));
    case PG_QUERY__VARIABLE_SET_KIND__VAR_RESET_ALL:
      s.form = SetVariable::Form::ResetAll;
      return Statement(std::move(s));
    case PG_QUERY__VARIABLE_SET_KIND__VAR_SET_VALUE:
    case PG_QUERY__VARIABLE_SET_KIND__VAR_SET_DEFAULT:
      // Both tests must hold, because Assign and Default store only name and values, not the
      // written text. For TO DEFAULT the grammar supplies no arguments, so values stays empty.
      if (name_matches && assign) {
        s.form = n->kind == PG_QUERY__VARIABLE_SET_KIND__VAR_SET_DEFAULT ? SetVariable::Form::Default
                                                                          : SetVariable::Form::Assign;
        s.name = std::move(parts);
        s.values = TARVIK_TRY(transform_expr_list(c, n->args, n->n_args));
        return Statement(std::move(s));
      }
      [[fallthrough]];
    default:
      // Also reached by kinds without a case of their own, such as SET TRANSACTION and SET ...
      // FROM CURRENT.
      s.form = SetVariable::Form::Other;
      s.name = {ident_guess(n->name ? n->name : "")};
      // The grammar's own printing of these forms does not always read back; the text as
      // written does.
      s.text = std::string(text);
      while (!s.text.empty() && (s.text.back() == ' ' || s.text.back() == '\n' || s.text.back() == '\t' || s.text.back() == '\r'))
        s.text.pop_back();
      // Printing is the last resort, for when the slice was empty or held only whitespace.
      if (s.text.empty()) s.text = deparse_statement(node);
      return Statement(std::move(s));
  }
}

Result<Statement> transform_variable_show_stmt(Context& c, const PgQuery__Node* node, int loc, int len) {
  const PgQuery__VariableShowStmt* n = node->variable_show_stmt;
  Show s;
  std::string_view text = loc >= 0 && static_cast<std::size_t>(loc) <= c.text.size()
                              ? c.text.substr(static_cast<std::size_t>(loc), static_cast<std::size_t>(len))
                              : std::string_view{};
  auto tokens = tokenize(text);
  if (tokens) {
    bool first = true;
    // Each word after SHOW becomes a name part and other tokens are skipped. SHOW "tarvik".role
    // gives two parts, the first marked quoted, and SHOW TRANSACTION ISOLATION LEVEL gives three.
    for (const auto& t : *tokens) {
      if (t.kind != TokenKind::Word) continue;
      if (first) {
        first = false;  // SHOW
        continue;
      }
      s.name.push_back(Ident{token_value(t), t.quote != 0});
    }
  }
  // Keeps the name from being empty when the text gave no word after SHOW.
  if (s.name.empty()) s.name.push_back(ident_guess(n->name ? n->name : ""));
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
