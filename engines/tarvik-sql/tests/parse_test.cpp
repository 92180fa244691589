/*
 * Pins down the parser from outside, by parsing short texts and checking the trees, errors and
 * printed text that come back. Failures are told apart by their kind, and where it matters by
 * message and position, so that one sort of error cannot pass for another. The walks are exercised
 * on a parsed statement, and several cases print a tree again to show that nothing was lost.
 */
#include <gtest/gtest.h>

#include "tarvik-sql/sql.hpp"

using namespace tarvik::sql;

namespace {

// A failed parse becomes text as well, so a failing comparison shows the parser's message instead
// of reading a missing value.
std::string print_expr(std::string_view text) {
  auto e = parse_expression(text);
  return e ? to_sql(*e) : "error: " + e.error().describe();
}

}  // namespace

TEST(SqlParse, DeepNestingIsRefusedWithoutCrashing) {
  // Wraps a single 1 in n copies of open and close: n = 2 with parentheses gives SELECT ((1)). An
  // empty close leaves the brackets open or builds a prefix chain, an empty open a suffix chain.
  auto deep = [](std::size_t n, std::string_view open, std::string_view close) {
    std::string s = "SELECT ";
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  struct Case {
    std::string sql;
    bool refused;
  };
  // The first two cases fix the boundary for parentheses, 50 levels accepted and 51 refused. The
  // others show that calls, subqueries, arrays, CASE, operator chains and casts are held to a
  // limit as well, and the huge counts that the refusal comes without exhausting the stack.
  std::vector<Case> cases = {
      {deep(50, "(", ")"), false},
      {deep(51, "(", ")"), true},
      {deep(1000000, "(", ")"), true},
      {deep(1000000, "(", ""), true},
      {deep(60, "f(", ")"), true},
      {deep(60, "(SELECT ", ")"), true},
      {deep(60, "ARRAY[", "]"), true},
      {deep(60, "CASE WHEN true THEN ", " END"), true},
      {deep(100000, "NOT ", ""), true},
      {deep(100000, "- ", ""), true},
      {deep(200000, "1 + ", ""), true},
      {deep(100000, "", "::int"), true},
      {"SELECT 1" + deep(0, "", "") + [] { std::string s; for (int i = 0; i < 100000; ++i) s += " UNION SELECT 1"; return s; }(), true},
      // Flat lists of any length are not nesting.
      {"SELECT 1 WHERE " + [] { std::string s = "a = 0"; for (int i = 0; i < 20000; ++i) s += " AND a = " + std::to_string(i); return s; }(), false},
      {"SELECT 1 WHERE a IN (" + [] { std::string s = "0"; for (int i = 0; i < 20000; ++i) s += ", " + std::to_string(i); return s; }() + ")", false},
  };
  for (const auto& c : cases) {
    // Only the start of the text goes into the trace, as some cases are over a million characters
    // long.
    SCOPED_TRACE(c.sql.substr(0, 60));
    auto r = parse_statements(c.sql);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      // The kind matters for the unclosed input: it is also a syntax error, but must be reported
      // as too deep.
      EXPECT_EQ(r.error().kind, ParseError::Kind::TooDeep);
      EXPECT_EQ(r.error().message, "statement is nested too deeply");
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().describe();
    }
    // The token path takes the same decisions; tokenizing the huge inputs would only be slow.
    if (c.sql.size() > 20000) continue;
    auto tokens = tokenize(c.sql);
    if (tokens) {
      auto t = parse_statements(*tokens);
      EXPECT_EQ(t.has_value(), !c.refused);
    }
  }
  // Parsing a lone expression is another way in and must refuse deep input with the same kind of
  // error.
  EXPECT_EQ(parse_expression(std::string(1000000, '(')).error().kind, ParseError::Kind::TooDeep);
}

TEST(SqlParse, StatementCountsAndErrors) {
  // Empty text, or nothing but a comment, is valid and gives zero statements.
  EXPECT_EQ(parse_statements("").value().size(), 0u);
  EXPECT_EQ(parse_statements("  -- nothing\n").value().size(), 0u);
  EXPECT_EQ(parse_statements("SELECT 1; SELECT 2").value().size(), 2u);
  // parse_statement wants exactly one statement. Both of these are well formed, so the error is
  // about the count and not the syntax.
  auto two = parse_statement("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind, ParseError::Kind::Count);

  // Cutting at semicolons is by tokens: quoted and dollar-quoted semicolons stay inside.
  auto tokens = tokenize("SELECT ';'; DO $$ BEGIN x := 1; y := 2; END $$");
  ASSERT_TRUE(tokens.has_value());
  // Starts with one empty piece and opens another at each semicolon token, so the single
  // separating semicolon gives two pieces. The one in quotes and the two in the DO body lie inside
  // larger tokens.
  std::vector<std::vector<Token>> pieces(1);
  for (const auto& t : *tokens) {
    if (t.is(";")) pieces.emplace_back();
    else pieces.back().push_back(t);
  }
  ASSERT_EQ(pieces.size(), 2u);
  auto first = parse_statement(pieces[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(to_sql(*first), "SELECT ';'");
  auto block = parse_statement(pieces[1]);
  ASSERT_TRUE(block.has_value());
  // The body between the dollar quotes is kept exactly, outer spaces included.
  EXPECT_EQ(block->as<Do>()->body, " BEGIN x := 1; y := 2; END ");
  // When the second of two statements cannot be read, only its error comes back.
  auto second = parse_statements("SELECT 1; SELEC 2");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("SELEC"), std::string::npos);

  auto syntax = parse_statement("SELECT FROM WHERE");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, ParseError::Kind::Syntax);
  EXPECT_NE(syntax.error().message.find("syntax error at or near \"WHERE\""), std::string::npos);
  // position counts from zero: SELECT and FROM with their spaces take up 0 to 11, so WHERE starts
  // at 12.
  EXPECT_EQ(syntax.error().position, 12u);

  auto scan = parse_statement("SELECT 'open");
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().kind, ParseError::Kind::Scan);

  // A scan failure after text beyond ASCII is shown at its character, not its byte.
  auto surrogate = parse_statement("SELECT '\xc3\xa9\xe6\x97\xa5', E'\\ud800'");
  ASSERT_FALSE(surrogate.has_value());
  EXPECT_EQ(surrogate.error().kind, ParseError::Kind::Scan);
  // describe counts characters from one. The two letters beyond ASCII take five bytes but count as
  // two, which makes the closing quote of the escape string character 22; counted in bytes it
  // would be 25.
  EXPECT_NE(surrogate.error().describe().find("at position 22"), std::string::npos) << surrogate.error().describe();
  // The explicit length is needed because a plain C string would end at the zero byte. The 11
  // bytes end with that zero, which is the tenth character since the accented letter takes two
  // bytes.
  auto zero = parse_statement(std::string_view("SELECT '\xc3\xa9\0'", 11));
  ASSERT_FALSE(zero.has_value());
  EXPECT_NE(zero.error().describe().find("invalid zero byte at position 10"), std::string::npos) << zero.error().describe();
  // Where the scanner does not say where it failed, no position is made up.
  auto escaped = parse_statement("SELECT 'x', E'\\xff'");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().describe().find("at position"), std::string::npos) << escaped.error().describe();
}

TEST(SqlParse, ExpressionsStandAlone) {
  EXPECT_EQ(print_expr("a+1"), "a + 1");
  EXPECT_EQ(print_expr("lower(name)"), "lower(name)");
  EXPECT_EQ(print_expr("created_at < now()"), "created_at < now()");
  EXPECT_EQ(print_expr("new.qty > 0"), "new.qty > 0");
  // Only a lone expression is taken: stored texts never carry more.
  for (const char* bad : {"a FROM t", "a, b", "a AS b", "1; DROP TABLE t", ""})
    EXPECT_FALSE(parse_expression(bad).has_value()) << bad;
  auto t = parse_data_type("numeric(10, 2)");
  ASSERT_TRUE(t.has_value());
  // A type with grammar of its own carries an upper-case keyword, while one like vector is found
  // under its name, with its arguments in modifiers.
  EXPECT_EQ(t->keyword, "NUMERIC");
  EXPECT_EQ(to_sql(*t), "NUMERIC(10, 2)");
  auto v = parse_data_type("vector(3)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_sql(v->name), "vector");
  ASSERT_EQ(v->modifiers.size(), 1u);
}

TEST(SqlParse, TreeShapesTheCompilerReads) {
  auto e = parse_expression("\"user\" = user");
  ASSERT_TRUE(e.has_value());
  const auto* b = e->as<BinaryOp>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->op, "=");
  // The flag tells the quoted name from the bare one; the spelling alone is the same on both
  // sides.
  EXPECT_EQ(b->left->as<ColumnRef>()->parts[0], (Ident{"user", true}));
  EXPECT_EQ(b->right->as<ColumnRef>()->parts[0], (Ident{"user", false}));

  auto ni = parse_expression("x NOT IN (SELECT 1)");
  ASSERT_TRUE(ni.has_value());
  // NOT IN is one Subquery node with a flag, not a negation around an IN, so code that matches on
  // kind has to look at negated too.
  ASSERT_TRUE(ni->is<Subquery>());
  EXPECT_TRUE(ni->as<Subquery>()->negated);
  EXPECT_EQ(ni->as<Subquery>()->kind, Subquery::Kind::In);

  auto typed = parse_expression("DATE '2024-01-01'");
  ASSERT_TRUE(typed.has_value());
  // The two ways to write a date stay different nodes, a TypedString and a Cast, and the cast
  // remembers that it was written with a double colon.
  ASSERT_TRUE(typed->is<TypedString>());
  auto cast = parse_expression("'2024-01-01'::date");
  ASSERT_TRUE(cast.has_value());
  ASSERT_TRUE(cast->is<Cast>());
  EXPECT_TRUE(cast->as<Cast>()->double_colon);

  auto neg = parse_expression("-9223372036854775808");
  ASSERT_TRUE(neg.has_value());
  // Without its sign the number is one past the largest 64-bit integer, so the minus has to be
  // part of the literal's value.
  EXPECT_EQ(neg->as<Literal>()->value, "-9223372036854775808");

  auto ord = parse_statement("SELECT a FROM t ORDER BY a DESC, b NULLS FIRST");
  ASSERT_TRUE(ord.has_value());
  const auto& items = ord->as<Query>()->order_by;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].descending());
  // No NULLS word was given for a: descending order alone puts nulls first. For b the order is
  // ascending and the explicit word decides.
  EXPECT_TRUE(items[0].nulls_first());
  EXPECT_FALSE(items[1].descending());
  EXPECT_TRUE(items[1].nulls_first());
}

TEST(SqlParse, WalksReachEveryExpression) {
  auto s = parse_statement(
      "WITH c AS (SELECT $1 AS p) SELECT a + 1 FROM t JOIN u ON t.id = u.id "
      "WHERE b IN (SELECT c FROM v WHERE d > $2) ORDER BY e LIMIT $3");
  ASSERT_TRUE(s.has_value());
  std::vector<int> params;
  visit(*s, [&](const Expr& e) {
    if (const auto* p = e.as<Param>()) params.push_back(p->number);
    return Walk::Continue;
  });
  // The order counts too: the CTE is walked before the body, the subquery in WHERE before LIMIT.
  EXPECT_EQ(params, (std::vector<int>{1, 2, 3}));

  int seen = 0;
  // $1 in the CTE is the first expression met, so the walk stops with seen at 1 and returns false.
  EXPECT_FALSE(visit(*s, [&](const Expr& e) { return ++seen, e.is<Param>() ? Walk::Stop : Walk::Continue; }));
  int skipped = 0;
  visit(*s, [&](const Expr& e) { return ++skipped, e.is<Subquery>() ? Walk::Skip : Walk::Continue; });
  // Ten expressions are seen when the subquery is skipped: $1, a + 1 with its two operands, the
  // join condition with its two, the subquery node, e and $3. Ten is below 1 + 10; walking into
  // the subquery would add b, c, the comparison and its two operands, and fail.
  EXPECT_LT(skipped, seen + 10);

  rewrite(*s, [](Expr& e) {
    // The new literal is built in full before the assignment destroys the Param that p points to,
    // so p must not be used afterwards.
    if (auto* p = e.as<Param>()) e = Expr(Literal{Literal::Kind::Number, std::to_string(p->number * 10)});
    return Walk::Continue;
  });
  EXPECT_EQ(to_sql(*s),
            "WITH c AS (SELECT 10 AS p) SELECT a + 1 FROM t JOIN u ON t.id = u.id "
            "WHERE b IN (SELECT c FROM v WHERE d > 20) ORDER BY e LIMIT 30");
}

TEST(SqlParse, UnmodelledConstructsKeepKindAndText) {
  struct Case {
    const char* sql;
    const char* kind;
    const char* text;
  };
  // The text is printed from the parse, not cut from the source, hence the upper-case CREATE
  // SEQUENCE. A modelled statement can end up here too: UPDATE does so for its row assignment
  // form.
  for (auto c : {Case{"create sequence s", "CreateSeqStmt", "CREATE SEQUENCE s"},
                 Case{"ALTER VIEW v RENAME TO w", "RenameStmt", "ALTER VIEW v RENAME TO w"},
                 Case{"UPDATE t SET (a, b) = (1, 2)", "UpdateStmt", "UPDATE t SET (a, b) = (1, 2)"},
                 Case{"COPY t FROM STDIN", "CopyStmt", "COPY t FROM STDIN"}}) {
    auto s = parse_statement(c.sql);
    ASSERT_TRUE(s.has_value()) << c.sql;
    const auto* u = s->as<UnsupportedStatement>();
    ASSERT_NE(u, nullptr) << c.sql;
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->sql, c.text);
  }
  // Expressions have the same fallback, so one unmodelled construct does not make the parse fail.
  auto e = parse_expression("xmlelement(name foo)");
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->is<UnsupportedExpr>());
  EXPECT_EQ(e->as<UnsupportedExpr>()->kind, "XmlExpr");
}

TEST(SqlParse, StatementFieldsTheEngineReads) {
  auto set = parse_statement("SET \"tarvik\".role = 'x'");
  ASSERT_TRUE(set.has_value());
  const auto* sv = set->as<SetVariable>();
  ASSERT_NE(sv, nullptr);
  EXPECT_EQ(sv->form, SetVariable::Form::Assign);
  // Each part of the name keeps its own quoted flag, so "tarvik".role is a quoted part followed by
  // a bare one.
  EXPECT_EQ(sv->name, (std::vector<Ident>{{"tarvik", true}, {"role", false}}));

  auto tz = parse_statement("SET TIME ZONE 'UTC'");
  ASSERT_TRUE(tz.has_value());
  // SET TIME ZONE has no name = value shape and must not be taken for a plain assignment.
  EXPECT_EQ(tz->as<SetVariable>()->form, SetVariable::Form::Other);

  auto show = parse_statement("SHOW \"TimeZone\"");
  ASSERT_TRUE(show.has_value());
  EXPECT_EQ(show->as<Show>()->name, (std::vector<Ident>{{"TimeZone", true}}));

  auto create = parse_statement("CREATE TABLE t (a character varying(20), b varchar(20), c serial)");
  ASSERT_TRUE(create.has_value());
  const auto& cols = create->as<CreateTable>()->columns;
  // Both spellings name the same type, yet the keyword keeps the one that was written, so code
  // that compares keywords must handle the two.
  EXPECT_EQ(cols[0].type.keyword, "CHARACTER VARYING");
  EXPECT_EQ(cols[1].type.keyword, "VARCHAR");
  // serial has no keyword form and is found under the type's name.
  EXPECT_EQ(to_sql(cols[2].type.name), "serial");

  auto drop = parse_statement("DROP POLICY p ON public.t");
  ASSERT_TRUE(drop.has_value());
  const auto* d = drop->as<Drop>();
  EXPECT_EQ(d->kind, Drop::Kind::Policy);
  // A policy exists only on a table, so names holds the policy and table the relation after ON.
  EXPECT_EQ(to_sql(d->names.at(0)), "p");
  EXPECT_EQ(to_sql(*d->table), "public.t");

  auto fn = parse_statement("CREATE FUNCTION f(a int) RETURNS SETOF int LANGUAGE plpgsql AS $$ BEGIN RETURN; END $$");
  ASSERT_TRUE(fn.has_value());
  const auto* f = fn->as<CreateFunction>();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->returns->setof);
  EXPECT_EQ(f->language->value, "plpgsql");
  // The body is a list of strings; a dollar-quoted one gives a single entry with its inner spaces
  // kept.
  EXPECT_EQ(f->as, (std::vector<std::string>{" BEGIN RETURN; END "}));

  auto mv = parse_statement("EXPLAIN ANALYZE SELECT 1");
  ASSERT_TRUE(mv.has_value());
  EXPECT_TRUE(mv->as<Explain>()->analyze);
}

// Words the grammar lacks are taken out of their own statement only, and the statement they
// belong to prints them back.
TEST(SqlParse, FormsBeyondTheGrammarFlagTheirOwnStatement) {
  auto st = parse_statements(
      "CREATE VIEW a AS SELECT 1; CREATE VIEW IF NOT EXISTS b AS SELECT 2;\n"
      "CREATE OR REPLACE MATERIALIZED VIEW c AS SELECT 3; CREATE INDEX IF NOT EXISTS ON t (x);"
      " CREATE INDEX ON t (y)");
  ASSERT_TRUE(st.has_value()) << st.error().describe();
  ASSERT_EQ(st->size(), 5u);
  std::vector<std::string> printed;
  for (const auto& s : *st) printed.push_back(to_sql(s));
  // The first and last statements stand next to ones that do carry IF NOT EXISTS, and must not
  // pick the words up from them.
  EXPECT_EQ(printed[0].find("IF NOT EXISTS"), std::string::npos) << printed[0];
  EXPECT_NE(printed[1].find("VIEW IF NOT EXISTS b"), std::string::npos) << printed[1];
  EXPECT_NE(printed[2].find("OR REPLACE MATERIALIZED VIEW c"), std::string::npos) << printed[2];
  EXPECT_NE(printed[3].find("INDEX IF NOT EXISTS ON"), std::string::npos) << printed[3];
  EXPECT_EQ(printed[4].find("IF NOT EXISTS"), std::string::npos) << printed[4];
  // What is printed has to be readable again through the same handling of the extra words, and
  // print the same the second time.
  for (const auto& p : printed) {
    auto again = parse_statements(p);
    ASSERT_TRUE(again.has_value()) << p;
    EXPECT_EQ(to_sql(again->front()), p);
  }
  // The ON part is missing, so the error names the expected form, and the valid SELECT before it
  // does not save the list.
  auto drop = parse_statements("SELECT 1; DROP TRIGGER IF EXISTS trg");
  ASSERT_FALSE(drop.has_value());
  EXPECT_EQ(drop.error().kind, ParseError::Kind::Form);
  EXPECT_EQ(drop.error().message, "DROP TRIGGER name ON table");
  EXPECT_TRUE(parse_statements("DROP TRIGGER trg ON t").has_value());
}
