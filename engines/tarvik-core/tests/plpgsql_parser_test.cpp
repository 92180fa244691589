// The PL/pgSQL parser: statement shapes, the texts it keeps, and its errors.

#include <gtest/gtest.h>

#include "routine/plpgsql_tree.hpp"

namespace tarvik::core::plpgsql {
namespace {

// Hands out the tree by reference for bodies that must parse. The static list holds a share of
// each tree for the rest of the run, so references from earlier calls stay good even when the
// vector grows and moves its pointers. A body that fails to parse fails the check and yields an
// empty block, so the caller still has something to read.
const PlBlock& parse(const std::string& body) {
  static std::vector<std::shared_ptr<const PlBlock>> kept;
  auto r = parse_plpgsql_body(body);
  EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error().message);
  kept.push_back(r ? *r : std::make_shared<const PlBlock>());
  return *kept.back();
}

// The text is wrapped as `BEGIN ... END`, so callers write the statement with its own semicolon.
// The reference points into a tree that parse keeps; with no statement at all it is the shared
// `none`, which avoids indexing an empty list after the failed count.
const PlStmt& only(const std::string& statements) {
  const PlBlock& b = parse("BEGIN " + statements + " END");
  EXPECT_EQ(b.stmts.size(), 1u) << statements;
  static PlStmt none;
  return b.stmts.empty() ? none : b.stmts[0];
}

// A body that parses against expectation gives a default SqlError, since error() may be read only
// when there is no value.
SqlError error_of(const std::string& body) {
  auto r = parse_plpgsql_body(body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? SqlError{} : r.error();
}

TEST(PlpgsqlParser, StatementForms) {
  EXPECT_EQ(only("x = 1;").kind, PlStmt::Kind::Assign);
  EXPECT_EQ(only("x := 1;").text, "1");
  EXPECT_EQ(only("r.f := 2;").target.field, "f");
  // A target may carry one field, as in `r.f`; with a second dot the text is kept as an SQL
  // statement and the parser itself reports nothing.
  EXPECT_EQ(only("x.y.z := 1;").kind, PlStmt::Kind::Sql);
  EXPECT_EQ(only("NULL;").kind, PlStmt::Kind::Null);
  // NULL is the empty statement only when it stands alone before the semicolon.
  EXPECT_EQ(only("NULL + 1;").kind, PlStmt::Kind::Sql);
  EXPECT_EQ(only("IF a THEN NULL; ELSEIF b THEN NULL; END IF;").branches.size(), 2u);
  // The THEN and END of the CASE expression belong to the condition, which runs up to the IF's own
  // THEN.
  EXPECT_EQ(only("IF CASE WHEN a THEN 1 ELSE 2 END = 1 THEN NULL; END IF;").branches[0].first,
            "CASE WHEN a THEN 1 ELSE 2 END = 1");
  EXPECT_TRUE(only("CASE x END CASE;").branches.empty());
  EXPECT_EQ(only("CASE x WHEN 1, 2 THEN NULL; END CASE;").branches[0].first, "1, 2");

  const PlStmt& exit = only("EXIT outer WHEN done;");
  EXPECT_EQ(exit.label, "outer");
  EXPECT_EQ(exit.extra, "done");
  // WHEN right after EXIT starts the condition and is not read as a label.
  EXPECT_FALSE(only("EXIT WHEN done;").label.has_value());
  EXPECT_EQ(only("EXIT \"Outer\";").label, "Outer");

  const PlStmt& range = only("FOR i IN 1..10 BY 2 LOOP NULL; END LOOP;");
  EXPECT_EQ(range.loop, LoopKind::ForRange);
  EXPECT_EQ(range.low, "1");
  EXPECT_EQ(range.high, "10");
  EXPECT_EQ(range.step, "2");
  // Two loop variables make this a query loop although the text holds `..`.
  EXPECT_EQ(only("FOR a, b IN 1..2 LOOP NULL; END LOOP;").loop, LoopKind::ForQuery);
  EXPECT_EQ(only("FOR r IN SELECT * FROM t LOOP NULL; END LOOP;").text, "SELECT * FROM t");
  EXPECT_EQ(only("<<outer>> LOOP EXIT; END LOOP outer;").label, "outer");

  // INTO, STRICT and the targets are cut out of the middle of the text, and what remains must
  // still read as one query.
  const PlStmt& into = only("SELECT count(*) INTO STRICT n FROM t;");
  EXPECT_EQ(into.text, "SELECT count(*) FROM t");
  EXPECT_TRUE(into.into->strict);
  EXPECT_EQ(into.into->targets[0].name, "n");
  const PlStmt& returning = only("INSERT INTO t VALUES (1) RETURNING id INTO v;");
  EXPECT_EQ(returning.text, "INSERT INTO t VALUES (1) RETURNING id");
  EXPECT_EQ(returning.into->targets[0].name, "v");

  const PlStmt& assert_stmt = only("ASSERT x > 0, 'x must be positive';");
  // Both parts are kept as expression text, so the message keeps its quotes.
  EXPECT_EQ(assert_stmt.text, "x > 0");
  EXPECT_EQ(assert_stmt.extra, "'x must be positive'");
  EXPECT_EQ(only("PERFORM f(1);").text, "SELECT f(1)");

  const PlStmt& e1 = only("EXECUTE 'select 1' USING a INTO r;");
  const PlStmt& e2 = only("EXECUTE 'select 1' INTO r USING a;");
  EXPECT_EQ(e1.using_args, e2.using_args);
  EXPECT_EQ(e1.into->targets[0].name, e2.into->targets[0].name);
}

TEST(PlpgsqlParser, DeclarationsAndRaise) {
  const PlBlock& b = parse(
      "DECLARE x int; n numeric(10,2) := 0; r orders; s orders%ROWTYPE; q \"Orders\"%ROWTYPE; "
      "c orders.total%TYPE; k CONSTANT int := 5; m int NOT NULL DEFAULT 1; a ALIAS FOR $1; BEGIN END");
  ASSERT_EQ(b.decls.size(), 9u);
  EXPECT_EQ(b.decls[0].kind, DeclKind::Scalar);
  EXPECT_EQ(b.decls[1].type, DataType::Numeric);
  EXPECT_EQ(b.decls[1].default_expr, "0");
  EXPECT_EQ(b.decls[2].kind, DeclKind::RowOf);
  EXPECT_EQ(b.decls[3].table, "orders");
  // Quotes do not keep the table's capitals here, unlike those of the EXIT label in
  // StatementForms.
  EXPECT_EQ(b.decls[4].table, "orders");
  EXPECT_EQ(b.decls[5].kind, DeclKind::ColumnOf);
  EXPECT_EQ(b.decls[5].column, "total");
  EXPECT_TRUE(b.decls[6].constant);
  EXPECT_TRUE(b.decls[7].not_null);
  EXPECT_EQ(b.decls[8].target, "$1");

  const PlBlock& h = parse(
      "BEGIN NULL; EXCEPTION WHEN division_by_zero OR unique_violation THEN NULL; WHEN SQLSTATE '23505' THEN NULL; END");
  EXPECT_EQ(h.handlers[0].conditions, (std::vector<std::string>{"division_by_zero", "unique_violation"}));
  // A code shares the list with the condition names and is told apart by its prefix.
  EXPECT_EQ(h.handlers[1].conditions[0], "sqlstate:23505");

  const PlRaise& r = *only("RAISE NOTICE 'x=% y=%', x, f(a, b);").raise;
  EXPECT_EQ(r.level, "notice");
  EXPECT_EQ(r.message, "x=% y=%");
  // The comma inside f(a, b) does not split the parameter.
  EXPECT_EQ(r.params, (std::vector<std::string>{"x", "f(a, b)"}));
  EXPECT_EQ(only("RAISE 'boom';").raise->level, "exception");
  EXPECT_EQ(only("RAISE division_by_zero;").raise->condition, "division_by_zero");
  const PlRaise& u = *only("RAISE EXCEPTION USING MESSAGE = 'm', ERRCODE = '22012';").raise;
  ASSERT_EQ(u.options.size(), 2u);
  // The option's name is lowered, while its value stays an unevaluated expression, quotes
  // included.
  EXPECT_EQ(u.options[1], (std::pair<std::string, std::string>{"errcode", "'22012'"}));
  EXPECT_EQ(only("RAISE EXCEPTION 'a' USING HINT := 'h';").raise->options.size(), 1u);
}

TEST(PlpgsqlParser, Errors) {
  struct Case {
    std::string body, code, message;
  };
  // Messages are compared whole, and most end with the rest of the body from the token that
  // stopped the parser, or "the end" when nothing is left. An END label that does not match is not
  // consumed, so `END LOOP other;` fails as a missing semicolon at "other; END". Syntax errors
  // carry 42601; constructs refused on purpose carry 0A000.
  const Case cases[] = {
      {"", "42601", "expected begin at or near \"the end\" in the function body"},
      {" -- only a comment", "42601", "expected begin at or near \"the end\" in the function body"},
      {"BEGIN END; x", "42601", "unexpected \"x\" after the function body's END"},
      {"DECLARE x int", "42601", "expected BEGIN at or near \"the end\" in the function body"},
      {"DECLARE c total%TYPE; BEGIN END", "42601", "use table.column%TYPE at or near \"total%TYPE; BEGIN END\" in the function body"},
      {"DECLARE k CONSTANT int; BEGIN END", "42601", "variable \"k\" must have a default value"},
      {"BEGIN EXCEPTION WHEN SQLSTATE 23505 THEN NULL; END", "42601",
       "expected a SQLSTATE code at or near \"23505 THEN NULL; END\" in the function body"},
      {"BEGIN RAISE EXCEPTION 'a' USING HINT 'h'; END", "42601",
       "expected = in RAISE \u2026 USING at or near \"'h'; END\" in the function body"},
      {"BEGIN <<outer>> LOOP EXIT; END LOOP other; END", "42601",
       "expected ; at or near \"other; END\" in the function body"},
      {"BEGIN BEGIN NULL; END b; END", "42601", "expected ; at or near \"b; END\" in the function body"},
      {"BEGIN FOREACH x IN ARRAY a LOOP END LOOP; END", "0A000",
       "FOREACH is not supported; Tarvik has no array type (loop over json_array_elements)"},
      {"BEGIN COMMIT; END", "0A000",
       "transaction control inside a routine is not supported; each call is part of its caller's transaction"},
      {"BEGIN x := ; END", "42601", "expected an expression at or near \"; END\" in the function body"},
      {"BEGIN IF a NULL; END IF; END", "42601", "expected then at or near \"; END IF; END\" in the function body"},
  };
  for (const auto& c : cases) {
    SqlError e = error_of(c.body);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  EXPECT_EQ(parse("BEGIN END;").stmts.size(), 0u);
  EXPECT_EQ(parse("<<b>> BEGIN NULL; END b").label, "b");
}

// Nested statement lists are bounded: a body nested thousands of levels deep is refused
// rather than exhausting the stack, and a body just inside the bound still parses.
TEST(PlpgsqlParser, DeepNestingIsRefused) {
  struct Construct {
    std::string open, inner, close;
  };
  const Construct constructs[] = {
      {"BEGIN ", "NULL; ", "END; "},
      {"DECLARE x int := 1; BEGIN ", "NULL; ", "END; "},
      {"IF true THEN ", "NULL; ", "END IF; "},
      {"CASE WHEN true THEN ", "NULL; ", "END CASE; "},
      {"LOOP ", "EXIT; ", "END LOOP; "},
      {"WHILE true LOOP ", "EXIT; ", "END LOOP; "},
      {"BEGIN NULL; EXCEPTION WHEN others THEN ", "NULL; ", "END; "},
  };
  // Repeats the opening text, puts the inner statement in once and closes every level: two levels
  // of IF give `BEGIN IF true THEN IF true THEN NULL; END IF; END IF; END`.
  auto nested = [](const Construct& c, int levels) {
    std::string body = "BEGIN ";
    for (int i = 0; i < levels; ++i) body += c.open;
    body += c.inner;
    for (int i = 0; i < levels; ++i) body += c.close;
    return body + "END";
  };
  for (const Construct& c : constructs) {
    // The body's own list and 199 inside it.
    EXPECT_TRUE(parse_plpgsql_body(nested(c, 199)).has_value()) << c.open;
    // 200 levels make 201 lists with the body's own, the first count past the bound; 100000 shows
    // that the refusal comes before the depth can use up the stack.
    for (int levels : {200, 100000}) {
      SqlError e = error_of(nested(c, levels));
      EXPECT_EQ(e.code, "42601") << c.open << levels;
      EXPECT_TRUE(e.message.starts_with("statements are nested too deeply at or near")) << e.message;
    }
  }
}

TEST(PlpgsqlParser, TextSplitters) {
  auto r = split_range("1 .. 10 BY 2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->low, "1");
  EXPECT_EQ(r->high, "10");
  EXPECT_EQ(r->step, "2");
  auto q = split_range("a('x..y') .. 5");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->low, "a('x..y')");
  // A `..` inside parentheses or quotes does not divide a range, so this text has none.
  EXPECT_FALSE(split_range("(1..2)"));
  EXPECT_EQ(split_top_level_commas("a, f(b, c), 'x,y'").size(), 3u);
  EXPECT_EQ(split_top_level_commas("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  // An empty item between commas is kept, but nothing after a last comma adds no item.
  EXPECT_EQ(split_top_level_commas("a,"), (std::vector<std::string>{"a"}));
}

TEST(PlpgsqlParser, CacheStaysBounded) {
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(parse_plpgsql_body("BEGIN PERFORM " + std::to_string(i) + "; END"));
  // The loop's last text again. `a` holds its tree while `b` is parsed, so equal addresses mean
  // one shared tree and not memory used twice.
  auto a = parse_plpgsql_body("BEGIN PERFORM 599; END");
  auto b = parse_plpgsql_body("BEGIN PERFORM 599; END");
  EXPECT_EQ(a->get(), b->get());  // the second parse of a text is the kept tree
}

}  // namespace
}  // namespace tarvik::core::plpgsql
