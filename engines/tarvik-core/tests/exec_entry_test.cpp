#include "sql_fixture.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/session/commit_queue.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using ExecEntryTest = SqlTest;

TEST_F(ExecEntryTest, SyntaxErrorsAre42601) {
  auto e = fail("SELEC 1");
  EXPECT_EQ(e.code, "42601");
  EXPECT_NE(e.message.find("syntax error"), std::string::npos) << e.message;
}

}  // namespace

namespace {

struct Refusal {
  const char* sql;
  const char* code;
  const char* message;
};

TEST_F(ExecEntryTest, RefusalsByKind) {
  const Refusal cases[] = {
      {"BEGIN", "0A000", "send the statements together to /v1/transaction; each request is one transaction"},
      {"COMMIT", "0A000", "send the statements together to /v1/transaction; each request is one transaction"},
      {"ROLLBACK TO SAVEPOINT s", "0A000",
       "send the statements together to /v1/transaction; each request is one transaction"},
      {"SAVEPOINT s", "0A000", "savepoints work inside an interactive transaction (BEGIN \u2026 COMMIT)"},
      {"RELEASE SAVEPOINT s", "0A000", "savepoints work inside an interactive transaction (BEGIN \u2026 COMMIT)"},
      {"DO LANGUAGE sql $$ SELECT 1 $$", "0A000", "DO blocks are PL/pgSQL; language sql is not supported"},
      {"CREATE CONSTRAINT TRIGGER t AFTER INSERT ON x FOR EACH ROW EXECUTE FUNCTION f()", "0A000",
       "constraint triggers are not supported; use a trigger"},
      {"CREATE TRIGGER t INSTEAD OF INSERT ON v EXECUTE FUNCTION f()", "0A000",
       "INSTEAD OF triggers must be FOR EACH ROW"},
      {"CREATE TRIGGER t AFTER TRUNCATE ON x FOR EACH ROW EXECUTE FUNCTION f()", "0A000",
       "TRUNCATE FOR EACH ROW triggers are not supported"},
      {"CREATE TRIGGER t AFTER INSERT ON x REFERENCING NEW TABLE AS n FOR EACH STATEMENT EXECUTE FUNCTION f()",
       "0A000", "transition tables (REFERENCING) are not supported yet"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
}

TEST_F(ExecEntryTest, SelectIntoIsRefusedNotRunAsAQuery) {
  auto e = fail("SELECT 1 AS a INTO t");
  EXPECT_EQ(e.code, "0A000");
  EXPECT_EQ(fail("SELECT * FROM t").code, "42P01");  // and nothing was created
}

TEST_F(ExecEntryTest, AdminRuleComesFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE PROCEDURE p(a int) LANGUAGE plpgsql AS $$ BEGIN NULL; END $$", "creating procedures needs an admin key"},
      {"CREATE MATERIALIZED VIEW v AS SELECT 1 WITH NO DATA", "changing the schema needs an admin key"},
  };
  for (const auto& [sql, message] : cases) {
    auto e = fail(sql, user);
    EXPECT_EQ(e.code, "42501") << sql;
    EXPECT_EQ(e.message, message) << sql;
  }
}

TEST_F(ExecEntryTest, ParseFailures) {
  auto unterminated = fail("SELECT 'abc");
  EXPECT_EQ(unterminated.code, "42601");
  // Bytes an escape string makes that are no UTF-8 are refused as text, not as syntax.
  struct Case {
    const char* sql;
    const char* code;
  };
  for (const Case& c : {Case{"SELECT E'\\xff'", "22021"}, Case{"SELECT E'a\\303'", "22021"},
                        Case{"SELECT E'\\u0000'", "42601"}, Case{"SELECT E'\\U00110000'", "42601"}})
    EXPECT_EQ(fail(c.sql).code, c.code) << c.sql;
  EXPECT_FALSE(unterminated.message.starts_with("syntax error: ")) << unterminated.message;
  std::string deep = "SELECT " + std::string(60, '(') + "1" + std::string(60, ')');
  auto nested = fail(deep);
  EXPECT_EQ(nested.message, "syntax error: statement is nested too deeply");
  auto statements = parse_sql_statements("SELECT ';'; SELECT 2;; DO $$ BEGIN NULL; NULL; END $$");
  ASSERT_TRUE(statements) << statements.error().message;
  EXPECT_EQ(statements->size(), 3u);
  EXPECT_EQ((*statements)[2].kind, StatementKind::Do);
  EXPECT_TRUE(parse_sql_statements("/* only a comment */")->empty());
  auto second_bad = parse_sql_statements("SELECT 1; SELEC 2");
  ASSERT_FALSE(second_bad);
  EXPECT_NE(second_bad.error().message.find("SELEC"), std::string::npos) << second_bad.error().message;
}

TEST_F(ExecEntryTest, OwnFormsAreRecognised) {
  auto p = parse_sql_statements(
      "REFRESH MATERIALIZED VIEW v; CREATE PROCEDURE p() LANGUAGE plpgsql AS $$ BEGIN NULL; END $$;"
      "CREATE MATERIALIZED VIEW m AS SELECT 1 with no data; CREATE MATERIALIZED VIEW m2 AS SELECT 1 WITH DATA;"
      "EXPLAIN ANALYZE SELECT 1");
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_EQ(p->size(), 5u);
  EXPECT_EQ((*p)[0].kind, StatementKind::RefreshMaterializedView);
  EXPECT_EQ((*p)[1].kind, StatementKind::CreateRoutine);
  EXPECT_EQ((*p)[2].kind, StatementKind::CreateMaterializedViewNoData);
  EXPECT_EQ((*p)[3].kind, StatementKind::Other);
  EXPECT_EQ((*p)[4].kind, StatementKind::Explain);
  EXPECT_TRUE((*p)[4].analyze);
  ASSERT_TRUE((*p)[4].inner);
  EXPECT_EQ((*p)[4].inner->kind, StatementKind::Query);
}

}  // namespace

namespace {

// What a statement touches is read from its tree when it is parsed, never from its text.
TEST_F(ExecEntryTest, ParsedStatementsKnowWhatTheyTouch) {
  struct Case {
    const char* sql;
    bool writes;
    std::vector<std::string> tables;
    bool returns_rows;
    std::size_t parameters;
  };
  const Case cases[] = {
      {"SELECT a, '$7' FROM t WHERE k = $1 -- $9", false, {"t"}, true, 1},
      {"SELECT count(*), lower(b), now() FROM t JOIN u ON t.a = u.a", false, {"t", "u"}, true, 0},
      {"SELECT * FROM generate_series(1, $2) AS g", false, {}, true, 2},
      {"SELECT (SELECT max(a) FROM u) FROM t", false, {"t", "u"}, true, 0},
      // A stored function may change data, a WITH item may do so plainly.
      {"SELECT bump(a) FROM t", true, {"t"}, true, 0},
      {"SELECT 1 WHERE EXISTS (SELECT bump(1))", true, {}, true, 0},
      {"WITH x AS (INSERT INTO t VALUES (1) RETURNING a) SELECT a FROM x", true, {"t"}, true, 0},
      {"INSERT INTO t VALUES ($1)", true, {"t"}, false, 1},
      {"INSERT INTO t SELECT a FROM u RETURNING a", true, {"t", "u"}, true, 0},
      {"UPDATE t SET a = 1", true, {"t"}, false, 0},
      {"DELETE FROM t RETURNING *", true, {"t"}, true, 0},
      {"CREATE TABLE v (a int)", true, {}, true, 0},
      {"BEGIN", false, {}, false, 0},
      {"SET x.y = 1", false, {}, false, 0},
      {"SHOW search_path", false, {}, true, 0},
  };
  for (const Case& c : cases) {
    auto p = parse_sql_statements(c.sql);
    ASSERT_TRUE(p) << c.sql << ": " << p.error().message;
    ASSERT_EQ(p->size(), 1u) << c.sql;
    const ParsedStatement& st = p->front();
    EXPECT_EQ(st.writes, c.writes) << c.sql;
    EXPECT_EQ(st.tables, c.tables) << c.sql;
    EXPECT_EQ(st.returns_rows, c.returns_rows) << c.sql;
    EXPECT_EQ(st.parameters, c.parameters) << c.sql;
  }
  // Another text of a shape already seen keeps its facts.
  for (const char* sql : {"SELECT bump(a) FROM t WHERE a = 1", "SELECT bump(a) FROM t WHERE a = 2"})
    EXPECT_TRUE(parse_sql_statements(sql).value().front().writes) << sql;
}

// A query that calls a function changing data commits through the queue once; one that
// reads alone commits nothing.
TEST_F(ExecEntryTest, QueriesGoWhereTheirParseSays) {
  run("CREATE TABLE t (a int PRIMARY KEY)");
  run("CREATE TABLE log (n int)");
  run("CREATE FUNCTION note(x int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN INSERT INTO log VALUES (x); "
      "RETURN x; END $$");
  run("INSERT INTO t VALUES (1), (2)");
  CommitQueue& queue = commit_queue(*db);
  const std::uint64_t before = queue.commit_requests.load();
  EXPECT_EQ(run("SELECT a FROM t WHERE a = 2").rows.size(), 1u);
  EXPECT_EQ(queue.commit_requests.load(), before);
  EXPECT_EQ(run("SELECT note(a) FROM t").rows.size(), 2u);
  EXPECT_EQ(queue.commit_requests.load(), before + 1);
  EXPECT_EQ(run("SELECT count(*) FROM log").rows[0][0].as_int(), 2);
}

// A number literal the statement cannot hold as written is still read as before, and every
// answer says what it became; literals held exactly say nothing.
TEST_F(ExecEntryTest, NumberLiteralsThatAreNotHeldExactlyAreNamed) {
  struct Case {
    const char* literal;
    const char* shown;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"12", "12", ""},
      {"9223372036854775807", "9223372036854775807", ""},
      {"12345678901234567890", "12345678901234567890", ""},
      {"1.50000000000000000000", "1.5", ""},
      {"0.000000000000000001", "0.000000000000000001", ""},
      {"1e3", "1000", ""},
      {"1.1234567890123456789", "1.123456789012345679",
       "the number 1.1234567890123456789 has more digits after the point than the 18 a numeric holds: it is taken "
       "as 1.123456789012345679"},
      {"1.5e-19", "0", "the number 1.5e-19 has more digits after the point than the 18 a numeric holds: it is taken as 0"},
      {"123456789012345678901234567890.123456789", "123456789012345680000000000000",
       "the number 123456789012345678901234567890.123456789 does not fit a numeric (at most 38 digits): it is taken "
       "as the float 1.2345678901234568e+29"},
      {"1e400", "inf", "the number 1e400 does not fit a numeric (at most 38 digits): it is taken as the float inf"},
  };
  for (const auto& c : cases) {
    auto r = run(std::string("SELECT ") + c.literal);
    ASSERT_EQ(r.rows.size(), 1u) << c.literal;
    EXPECT_EQ(r.rows[0][0].to_text(), c.shown) << c.literal;
    const std::vector<std::string> expected = *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
    EXPECT_EQ(r.warnings, expected) << c.literal;
  }
  // Texts of one shape share their parse: each still says it, once for each literal.
  run("CREATE TABLE t (id int PRIMARY KEY, n numeric)");
  for (int id : {1, 2}) {
    auto r = run("INSERT INTO t VALUES (" + std::to_string(id) + ", 1.1234567890123456789 + 0.0000000000000000001)");
    EXPECT_EQ(r.warnings.size(), 2u) << id;
  }
  EXPECT_EQ(run("SELECT n FROM t WHERE id = 2").rows[0][0].to_text(), "1.123456789012345679");

  // Texts read as numerics, bound or written, say the same of themselves; trailing zeros lose
  // nothing.
  const std::string rounded_text =
      "the text 2.71828182845904523536 read as a numeric has more digits after the point than the 18 a numeric "
      "holds: it is taken as 2.718281828459045235";
  auto bound = run("INSERT INTO t VALUES (3, $1) RETURNING n", admin, {Value::text("2.71828182845904523536")});
  EXPECT_EQ(bound.rows[0][0].to_text(), "2.718281828459045235");
  EXPECT_EQ(bound.warnings, std::vector<std::string>{rounded_text});
  EXPECT_EQ(run("SELECT '2.71828182845904523536'::numeric + 0").warnings, std::vector<std::string>{rounded_text});
  EXPECT_TRUE(run("SELECT '1.50000000000000000000'::numeric").warnings.empty());
  // One note for each text, not for each row.
  auto rows = run("SELECT x::numeric FROM (VALUES ('0.11111111111111111111'), ('0.11111111111111111111'), "
                  "('0.5')) v(x)");
  EXPECT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.warnings.size(), 1u);

  // A text read as a float past the float's range, or nearer zero than it holds, becomes
  // infinity or zero, and says so; texts a float holds say nothing.
  run("CREATE TABLE f (id int PRIMARY KEY, x float)");
  // An infinity stored is also named for the change feed, whose JSON record holds it as null.
  const std::string fed = ", which JSON cannot write: the change feed's record of the row holds null";
  struct FloatCase {
    const char* text;
    const char* stored;
    const char* warning;  // empty: none
    const char* fed;      // the float the change record cannot hold, if any
  };
  const FloatCase floats[] = {
      {"1e400", "inf", "the text 1e400 read as a float is beyond a float's range: it is taken as Infinity", "Infinity"},
      {"-1e400", "-inf", "the text -1e400 read as a float is beyond a float's range: it is taken as -Infinity",
       "-Infinity"},
      {"1e-400", "0", "the text 1e-400 read as a float is nearer zero than a float holds: it is taken as 0", ""},
      {"2.5e2", "250", "", ""},
      {"-Infinity", "-inf", "", "-Infinity"},
      {"0.1", "0.1", "", ""},
  };
  int id = 0;
  for (const auto& c : floats) {
    auto r = run("INSERT INTO f VALUES (" + std::to_string(++id) + ", $1) RETURNING x", admin, {Value::text(c.text)});
    ASSERT_EQ(r.rows.size(), 1u) << c.text;
    EXPECT_EQ(r.rows[0][0].to_text(), c.stored) << c.text;
    std::vector<std::string> expected;
    if (*c.warning) expected.push_back(c.warning);
    if (*c.fed) expected.push_back(std::string("the column \"x\" holds the float ") + c.fed + fed);
    EXPECT_EQ(r.warnings, expected) << c.text;
  }
  EXPECT_EQ(run("SELECT '1e400'::float").warnings,
            std::vector<std::string>{"the text 1e400 read as a float is beyond a float's range: it is taken as Infinity"});
}

// A numeric product rounded to 18 places, and a quotient those places leave with fewer than 16
// significant digits, are answered as before and named, whether the operands are constants or
// columns; exact products and quotients of ordinary length say nothing.
TEST_F(ExecEntryTest, RoundedProductsAndShortQuotientsAreNamed) {
  run("CREATE TABLE q (id int PRIMARY KEY, a numeric, b numeric)");
  run("INSERT INTO q VALUES (1, 0.0000000001, 0.0000000001), (2, 1, 30000000000000000000), (3, 1, 3), "
      "(4, 0.5, 0.25)");
  const std::string product =
      "the product 0.0000000001 * 0.0000000001 has more digits after the point than the 18 a numeric holds: it is "
      "taken as 0";
  const std::string quotient =
      "the quotient 1 / 30000000000000000000 has fewer than 16 significant digits in the 18 places a numeric "
      "holds: it is taken as 0";
  auto folded = run("SELECT 0.0000000001 * 0.0000000001, 1 / 30000000000000000000");
  EXPECT_EQ(folded.rows[0][0].to_text(), "0");
  EXPECT_EQ(folded.rows[0][1].to_text(), "0");
  EXPECT_EQ(folded.warnings, (std::vector<std::string>{product, quotient}));
  auto rows = run("SELECT a * b, a / b FROM q ORDER BY id");
  ASSERT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[2][1].to_text(), "0.333333333333333333");
  EXPECT_EQ(rows.rows[3][0].to_text(), "0.125");
  EXPECT_EQ(rows.warnings, (std::vector<std::string>{product, quotient}));
  EXPECT_TRUE(run("SELECT a * b, a / b FROM q WHERE id >= 3").warnings.empty());
}

// Float arithmetic whose result passes the float's range, or falls nearer zero than a float
// holds, from operands that did not, keeps its infinity or zero and says so; infinities that
// come in and ordinary results say nothing.
TEST_F(ExecEntryTest, FloatResultsPastTheFloatRangeAreNamed) {
  struct Case {
    const char* expr;
    const char* shown;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"'1e308'::float * 10", "inf", "the float result of 1e+308 * 10 is beyond a float's range: it is taken as Infinity"},
      {"'-1e308'::float - '1e308'::float", "-inf",
       "the float result of -1e+308 - 1e+308 is beyond a float's range: it is taken as -Infinity"},
      {"'1e308'::float / '1e-10'::float", "inf",
       "the float result of 1e+308 / 1e-10 is beyond a float's range: it is taken as Infinity"},
      {"'1e-300'::float * '-1e-300'::float", "-0",
       "the float result of 1e-300 * -1e-300 is nearer zero than a float holds: it is taken as 0"},
      {"'1e-300'::float / '1e300'::float", "0",
       "the float result of 1e-300 / 1e+300 is nearer zero than a float holds: it is taken as 0"},
      {"'inf'::float * 2", "inf", ""},
      {"'1e-300'::float / 'inf'::float", "0", ""},
      {"0::float * '1e-300'::float", "0", ""},
      {"'1e308'::float - '1e308'::float", "0", ""},
      {"1.5::float * 2", "3", ""},
  };
  for (const auto& c : cases) {
    auto r = run(std::string("SELECT ") + c.expr);
    ASSERT_EQ(r.rows.size(), 1u) << c.expr;
    EXPECT_EQ(r.rows[0][0].to_text(), c.shown) << c.expr;
    const std::vector<std::string> expected = *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
    EXPECT_EQ(r.warnings, expected) << c.expr;
  }
  // Worked out for every row, named once.
  run("CREATE TABLE g (id int PRIMARY KEY, x float)");
  run("INSERT INTO g VALUES (1, '1e300'), (2, '1e300'), (3, 2)");
  auto rows = run("SELECT x * x FROM g ORDER BY id");
  ASSERT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.rows[2][0].to_text(), "4");
  EXPECT_EQ(rows.warnings, std::vector<std::string>{
                               "the float result of 1e+300 * 1e+300 is beyond a float's range: it is taken as Infinity"});
}

// A numeric rounded to tens answers a float; one whose rounded digits the float cannot hold is
// named with both, and one it holds says nothing.
TEST_F(ExecEntryTest, NumericsRoundedToTensPastAFloatAreNamed) {
  auto r = run("SELECT round(12345678901234567890.12, -2), trunc(-12345678901234567890.12, -1), round(1234.5, -2)");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].to_text(), "12345678901234567000");
  EXPECT_EQ(r.rows[0][2].to_text(), "1200");
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "round(12345678901234567890.12, -2) is 12345678901234567900, which a float does not keep: it is "
                "taken as 12345678901234567000",
                "trunc(-12345678901234567890.12, -1) is -12345678901234567890, which a float does not keep: it is "
                "taken as -12345678901234567000"}));
  EXPECT_TRUE(run("SELECT round(1e18, -5), round(1234.5, -2)").warnings.empty());
}

// A float sum past the float's range from finite values, and a numeric average the 18 places
// leave short of digits, are answered as before and named; sums over an infinity, and
// ordinary averages, say nothing.
TEST_F(ExecEntryTest, AggregatesPastWhatTheyHoldAreNamed) {
  auto floats = run("SELECT sum(x), avg(x) FROM (VALUES ('1e308'::float), ('1e308'::float)) v(x)");
  ASSERT_EQ(floats.rows.size(), 1u);
  EXPECT_EQ(floats.rows[0][0].to_text(), "inf");
  EXPECT_EQ(floats.rows[0][1].to_text(), "inf");
  EXPECT_EQ(floats.warnings,
            (std::vector<std::string>{
                "the float sum of sum's values is beyond a float's range: it is taken as Infinity",
                "the float sum of avg's values is beyond a float's range: the average is taken as Infinity"}));
  EXPECT_EQ(run("SELECT sum(x) FROM (VALUES ('-1e308'::float), ('-1e308'::float)) v(x)").warnings,
            std::vector<std::string>{"the float sum of sum's values is beyond a float's range: it is taken as -Infinity"});
  EXPECT_TRUE(run("SELECT sum(x) FROM (VALUES ('inf'::float), ('1e308'::float)) v(x)").warnings.empty());

  auto small = run("SELECT avg(x) FROM (VALUES (0.000000000000000001), (0)) v(x)");
  EXPECT_EQ(small.rows[0][0].to_text(), "0.000000000000000001");
  EXPECT_EQ(small.warnings, std::vector<std::string>{
                                "the quotient 0.000000000000000001 / 2 has fewer than 16 significant digits in the 18 "
                                "places a numeric holds: it is taken as 0.000000000000000001"});
  auto ordinary = run("SELECT avg(x), avg(y) FROM (VALUES (1, 0.5), (2, 0.25), (2, 0.125)) v(x, y)");
  EXPECT_EQ(ordinary.rows[0][0].to_text(), "1.666666666666666667");
  EXPECT_EQ(ordinary.rows[0][1].to_text(), "0.291666666666666667");
  EXPECT_TRUE(ordinary.warnings.empty());
}

// A text read as json whose numbers a 64-bit float does not write back as written is still
// read as before, and the statement names each such number; numbers a float keeps (in any
// spelling, or integers within 64 bits) say nothing.
TEST_F(ExecEntryTest, JsonNumbersAFloatDoesNotKeepAreNamed) {
  struct Case {
    const char* text;
    const char* stored;
    std::vector<std::pair<const char*, const char*>> lost;  // each number and its float
  };
  const Case cases[] = {
      {"[1, 1.5, 1e10, 0.1, -0.0, 12345678901234567890]", "[1,1.5,10000000000.0,0.1,-0.0,12345678901234567890]", {}},
      {"123456789012345678901", "1.2345678901234568e+20", {{"123456789012345678901", "1.2345678901234568e+20"}}},
      {R"({"a":[0.1000000000000000055511, 2]})", R"({"a":[0.1,2]})", {{"0.1000000000000000055511", "0.1"}}},
      {R"({"t":1e-400,"u":"1e-400","v":3.0000000000000001})", R"({"t":0.0,"u":"1e-400","v":3.0})",
       {{"1e-400", "0.0"}, {"3.0000000000000001", "3.0"}}},
  };
  auto notes = [](const Case& c) {
    std::vector<std::string> out;
    for (const auto& [number, taken] : c.lost)
      out.push_back(std::string("the text read as json holds the number ") + number +
                    ", which a 64-bit float does not keep: it is taken as " + taken);
    return out;
  };
  run("CREATE TABLE j (id int PRIMARY KEY, doc json)");
  int id = 0;
  for (const auto& c : cases) {
    const std::string quoted = "'" + std::string(c.text) + "'";
    // A cast, a bound text taken by a json column, and a text that a json operator reads.
    auto cast = run("SELECT " + quoted + "::json");
    EXPECT_EQ(cast.rows[0][0].to_text(), c.stored) << c.text;
    EXPECT_EQ(cast.warnings, notes(c)) << c.text;
    auto stored = run("INSERT INTO j VALUES (" + std::to_string(++id) + ", $1) RETURNING doc", admin, {Value::text(c.text)});
    EXPECT_EQ(stored.rows[0][0].to_text(), c.stored) << c.text;
    EXPECT_EQ(stored.warnings, notes(c)) << c.text;
    EXPECT_EQ(run("SELECT " + quoted + "::text -> 'a'").warnings, notes(c)) << c.text;
  }
  // Read for every row, named once.
  auto rows = run("SELECT x::json FROM (VALUES ('[1e-400]'), ('[1e-400]'), ('[0.5]')) v(x)");
  EXPECT_EQ(rows.rows.size(), 3u);
  EXPECT_EQ(rows.warnings.size(), 1u);
  // The stored text is read again without a word.
  EXPECT_TRUE(run("SELECT doc FROM j").warnings.empty());
}

// JSON has no number for a float NaN or infinity: a json value built from one holds null, and
// the statement says so; finite floats say nothing.
TEST_F(ExecEntryTest, FloatsJsonCannotWriteAreNamedWhereJsonIsBuilt) {
  const std::string tail = " has no JSON number: it is written in json as null";
  struct Case {
    const char* sql;
    const char* json;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"SELECT json_build_object('a', 'NaN'::float, 'b', 1.5::float)", R"({"a":null,"b":1.5})", {"the float NaN" + tail}},
      {"SELECT to_json('-Infinity'::float)", "null", {"the float -Infinity" + tail}},
      {"SELECT json_build_array('Infinity'::float, 'NaN'::float, -0.0::float)", "[null,null,-0.0]",
       {"the float Infinity" + tail, "the float NaN" + tail}},
      {"SELECT json_agg(x) FROM (VALUES ('NaN'::float), (2::float), ('NaN'::float)) v(x)", "[null,2.0,null]",
       {"the float NaN" + tail}},
      {"SELECT json_object_agg(k, x) FROM (VALUES ('k', 'Infinity'::float)) v(k, x)", R"({"k":null})",
       {"the float Infinity" + tail}},
      {"SELECT json_build_array(1e300::float, '5e-324'::float)", "[1e+300,5e-324]", {}},
  };
  for (const auto& c : cases) {
    auto r = run(c.sql);
    ASSERT_EQ(r.rows.size(), 1u) << c.sql;
    EXPECT_EQ(r.rows[0][0].to_text(), c.json) << c.sql;
    std::vector<std::string> about_json;
    for (const auto& w : r.warnings)
      if (w.find("JSON") != std::string::npos) about_json.push_back(w);
    EXPECT_EQ(about_json, c.warnings) << c.sql;
  }
}

// A float NaN or infinity that a write stores goes to the change feed's JSON record as null,
// in the row written and in the row an update or delete replaces; the statement says so.
TEST_F(ExecEntryTest, FloatsTheChangeFeedCannotWriteAreNamed) {
  run("CREATE TABLE f (id int PRIMARY KEY, x float, y float)");
  const std::string tail = ", which JSON cannot write: the change feed's record of the row holds null";
  EXPECT_EQ(run("INSERT INTO f VALUES (1, 'NaN'::float, 1), (2, 'NaN'::float, 'Infinity'::float), (3, 0, 0)").warnings,
            (std::vector<std::string>{"the column \"x\" holds the float NaN" + tail,
                                      "the column \"y\" holds the float Infinity" + tail}));
  EXPECT_EQ(run("UPDATE f SET x = 2 WHERE id = 1").warnings,
            std::vector<std::string>{"the column \"x\" holds the float NaN" + tail});
  EXPECT_TRUE(run("UPDATE f SET x = 5 WHERE id = 3").warnings.empty());
  EXPECT_EQ(run("DELETE FROM f WHERE id = 2").warnings.size(), 2u);
  EXPECT_TRUE(run("SELECT * FROM f").warnings.empty());
}

}  // namespace
