// CREATE / DROP FUNCTION and PROCEDURE, and calls of SQL-language routines.

#include "sql_script.hpp"
#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core::testing {
namespace {

// Runs routine statements through SQL and checks both the answers and the catalog entries behind
// them. Most cases are scripts handed to script(), whose statements run in order and build on what
// earlier ones created, so moving one can change the result of later ones. Single checks use run()
// and fail(), with a user argument where rights matter. Where SQL does not show enough, a test
// decodes the stored definition under its "routine/" key, or rewrites it there.
class RoutineDefinitionTest : public SqlScriptTest {
 protected:
  // Reads through a write transaction made with the database's cipher, as the entry is stored
  // through it. The name must be in its stored form, after case folding.
  RoutineDef stored(const std::string& name) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    auto bytes = tx.get_meta("routine/" + name).value();
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(bytes.has_value()) << name;
    // Nothing was changed, so the transaction is aborted; the statements that follow need to write
    // themselves.
    std::move(tx).abort();
    // A missing entry gives a default definition, so the caller's checks can still run after the
    // failure is reported.
    return bytes ? decode_routine_def(*bytes).value() : RoutineDef{};
  }
};

TEST_F(RoutineDefinitionTest, StoresTheDeclaredShape) {
  run("CREATE TABLE orders (id int PRIMARY KEY, total numeric)");
  // Names nothing optional, so the checks below pin the defaults. An absent execute set means that
  // calls are not restricted to named roles.
  run("CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$");
  RoutineDef f = stored("f");
  EXPECT_EQ(f.returns.kind, RoutineReturn::Kind::Scalar);
  EXPECT_EQ(f.returns.ty, DataType::Int);
  EXPECT_EQ(f.language, "sql");
  EXPECT_EQ(f.volatility, "volatile");
  EXPECT_FALSE(f.strict);
  EXPECT_FALSE(f.execute.has_value());

  // Several OUT arguments make a table result without RETURNS, but set stays false: one row, not
  // many.
  run("CREATE FUNCTION g(a int, OUT b int, OUT c text) AS $$ SELECT 1, 'x' $$");
  RoutineDef g = stored("g");
  EXPECT_EQ(g.returns.kind, RoutineReturn::Kind::Table);
  EXPECT_FALSE(g.returns.set);
  EXPECT_EQ(g.returns.columns, (std::vector<std::pair<std::string, DataType>>{{"b", DataType::Int}, {"c", DataType::Text}}));

  run("CREATE FUNCTION h(a int, OUT int, OUT c text) AS $$ SELECT 1, 'x' $$");
  // An unnamed OUT argument is named by its place among all arguments. It is the second one, so
  // the first result column is "column2".
  EXPECT_EQ(stored("h").returns.columns[0].first, "column2");

  // SETOF with a table name takes over the table's columns, here id and total.
  run("CREATE FUNCTION all_orders() RETURNS SETOF orders AS $$ SELECT * FROM orders $$");
  RoutineDef all = stored("all_orders");
  EXPECT_EQ(all.returns.kind, RoutineReturn::Kind::Table);
  EXPECT_TRUE(all.returns.set);
  EXPECT_EQ(all.returns.columns.size(), 2u);

  run("CREATE FUNCTION s(x int) RETURNS int LANGUAGE sql IMMUTABLE STRICT SECURITY DEFINER AS 'SELECT x'");
  RoutineDef s = stored("s");
  EXPECT_EQ(s.volatility, "immutable");
  EXPECT_TRUE(s.strict);
  EXPECT_TRUE(s.security_definer);
  // A quoted name keeps its case, so the reserved prefix is compared byte for byte.
  run("CREATE FUNCTION \"Tarvik_x\"() RETURNS int AS $$ SELECT 1 $$");
}

TEST_F(RoutineDefinitionTest, RefusesBadDefinitions) {
  // The first definitions are all refused, so f is still free when the first good one creates it.
  // A replacement may change the arguments but not the return type: with DEFAULT 3, f() gives 3 *
  // 2 = 6 and f(5) gives 10. Unquoted Tarvik_x folds to tarvik_x and meets the reserved prefix.
  // The two bodies with syntax errors show that a body is parsed when the routine is created, not
  // at its first call.
  script(R"(
statement error 42P13 a function returning record needs OUT arguments, or use RETURNS TABLE (…)
CREATE FUNCTION f() AS $$ SELECT 1 $$

statement error 42704
CREATE FUNCTION f() RETURNS SETOF ordrs AS $$ SELECT 1 $$

statement error 0A000 procedures take IN and INOUT arguments
CREATE PROCEDURE p(OUT x int) AS $$ SELECT 1 $$

statement error 0A000 VARIADIC arguments are not supported
CREATE FUNCTION f(VARIADIC a int[]) RETURNS int AS $$ SELECT 1 $$

statement error 42P13 trigger functions take no arguments and are written in plpgsql
CREATE FUNCTION t(a int) RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$

statement error 42P13 trigger functions take no arguments and are written in plpgsql
CREATE FUNCTION t() RETURNS trigger LANGUAGE sql AS $$ SELECT 1 $$

statement error 22023 invalid name "tarvik_x" (1–63 characters, not starting with tarvik_)
CREATE FUNCTION Tarvik_x() RETURNS int AS $$ SELECT 1 $$

statement error 0A000 language python is not supported; use sql or plpgsql
CREATE FUNCTION f() RETURNS int LANGUAGE python AS $$ 1 $$

statement error 42P13 parameter name "a" used more than once
CREATE FUNCTION f(a int, a text) RETURNS int AS $$ SELECT 1 $$

statement error 42601
CREATE FUNCTION f() RETURNS int AS $$ SELEC 1 $$

statement error 42601
CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1 END $$

statement ok
CREATE FUNCTION f() RETURNS int AS $$ SELECT 1 $$

statement error 42723 function "f" already exists; use CREATE OR REPLACE
CREATE FUNCTION f() RETURNS int AS $$ SELECT 2 $$

statement error 42P13 cannot change return type of existing function f; drop it first
CREATE OR REPLACE FUNCTION f() RETURNS text AS $$ SELECT 'a' $$

statement ok
CREATE OR REPLACE FUNCTION f(a int DEFAULT 3) RETURNS int AS $$ SELECT a * 2 $$

query
SELECT f(), f(5)
----
6|10

statement error 42809 "f" is a function
CREATE OR REPLACE PROCEDURE f() LANGUAGE sql AS $$ SELECT 1 $$
)");
  // The refused statement stores nothing, so repeating it for the message gives the same error and
  // not "already exists".
  EXPECT_EQ(fail("CREATE FUNCTION q() RETURNS int AS $$ SELECT 1 $$", user).code, "42501");
  EXPECT_EQ(fail("CREATE FUNCTION q() RETURNS int AS $$ SELECT 1 $$", user).message, "creating functions needs an admin key");
}

TEST_F(RoutineDefinitionTest, DropChecksWhatUsesTheRoutine) {
  // CASCADE removes triggers but not a table whose CHECK calls the function. Table u has a column
  // named f, and its CHECK reads that column without a call, so function f can go. A trigger
  // depends on a function through EXECUTE and also through its WHEN condition. The inserts after
  // each CASCADE show that no trigger is left calling a dropped function; 1, 200 and 300 make the
  // final count of 3.
  script(R"(
statement ok
DROP FUNCTION IF EXISTS nothing

statement error 42883 function nothing does not exist
DROP FUNCTION nothing

statement ok
CREATE FUNCTION positive(x int) RETURNS bool AS $$ SELECT x > 0 $$

statement error 42809 positive is not a procedure
DROP PROCEDURE positive

statement ok
CREATE TABLE t (a int CHECK (positive (a)), b int)

statement error 2BP01 cannot drop function positive because table t uses it
DROP FUNCTION positive CASCADE

statement ok
CREATE FUNCTION f(x int) RETURNS int AS $$ SELECT x $$

statement ok
CREATE TABLE u (f int CHECK (f > 0))

statement ok
DROP FUNCTION f

statement ok
CREATE FUNCTION audit_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$

statement ok
CREATE TRIGGER keep BEFORE INSERT ON u FOR EACH ROW EXECUTE FUNCTION audit_row()

statement error 2BP01 cannot drop function audit_row because trigger keep on table u uses it; use CASCADE
DROP FUNCTION audit_row

statement ok
DROP FUNCTION audit_row CASCADE

statement ok
INSERT INTO u VALUES (1)

statement ok
CREATE FUNCTION big(x int) RETURNS bool AS $$ SELECT x > 100 $$

statement ok
CREATE FUNCTION pass_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$

statement ok
CREATE TRIGGER watch BEFORE INSERT ON u FOR EACH ROW WHEN (big(NEW.f)) EXECUTE FUNCTION pass_row()

statement error 2BP01 cannot drop function big because trigger watch on table u uses it; use CASCADE
DROP FUNCTION big

statement ok
INSERT INTO u VALUES (200)

statement ok
DROP FUNCTION big CASCADE

statement ok
INSERT INTO u VALUES (300)

query
SELECT count(*) FROM u
----
3
)");
}

TEST_F(RoutineDefinitionTest, DropRoutineTakesEitherKindByItsInputTypes) {
  // A type list must match the input arguments, and OUT entries in it are left out of the match:
  // twice(int, OUT int) finds the function whose only input is an int. Without a list the name is
  // enough, as for noop. IF EXISTS passes over a wrong type list as well as an unknown name.
  // Dropping table t first removes the CHECK that held twice in place.
  script(R"(
statement ok
CREATE FUNCTION twice(x int, OUT y int) AS $$ SELECT x * 2 $$

statement ok
CREATE PROCEDURE noop(a text) LANGUAGE sql AS $$ SELECT 1 $$

statement error 42883 routine twice(text) does not exist
DROP ROUTINE twice(text)

statement error 42883 function noop(int) does not exist
DROP FUNCTION noop(int)

statement ok
DROP ROUTINE IF EXISTS nothing, twice(text)

statement ok
CREATE TABLE t (a int CHECK (twice(a) > 0))

statement error 2BP01 cannot drop function twice because table t uses it
DROP ROUTINE twice(int)

statement ok
DROP TABLE t

statement ok
DROP ROUTINE twice(int, OUT int), noop

statement error 42883 routine noop does not exist
DROP ROUTINE noop
)");
  // This test creates no routine f, so the answer shows that rights are checked before the name is
  // looked up.
  EXPECT_EQ(fail("DROP ROUTINE f", user).message, "dropping routines needs an admin key");
}

TEST_F(RoutineDefinitionTest, CallsOfSqlRoutines) {
  // The column names id and a are also used as argument names below, to test which of the two a
  // body sees.
  run("CREATE TABLE items (id int PRIMARY KEY, a int)");
  run("INSERT INTO items VALUES (1, 10), (2, 20)");
  // STRICT returns NULL without running the body, so boom never divides by zero. The last
  // statement gives the result, and no row gives NULL. A bare name means the column first:
  // col_wins(7) returns 10 from the table, and arg_used.id reaches the argument. Defaults are
  // evaluated when a call needs them: outer_default() is 2 * 10 + 1 = 21, and own_default(7) works
  // although its default calls itself. Without an argument that default recurses until the depth
  // limit raises 54001, as loop_forever does.
  script(R"(
statement ok
CREATE FUNCTION f(a int, b int DEFAULT 2) RETURNS int AS $$ SELECT a + b $$

query
SELECT f(1), f(1, 5)
----
3|6

statement error 42883 function f does not take 3 arguments
SELECT f(1, 2, 3)

statement ok
CREATE FUNCTION g(a int, b int) RETURNS int AS $$ SELECT a $$

statement error 42883 function g needs argument b
SELECT g(1)

statement error 22P02
SELECT f('abc')

statement ok
CREATE FUNCTION h(a int, OUT b int) AS $$ SELECT a * 10 $$

query
SELECT h(4)
----
40

statement ok
CREATE FUNCTION boom(x int) RETURNS int STRICT AS $$ SELECT 1 / 0 $$

query
SELECT boom(NULL)
----
NULL

statement ok
CREATE FUNCTION two() RETURNS int AS $$ SELECT 1; SELECT 2 $$

query
SELECT two()
----
2

statement ok
CREATE FUNCTION nothing_found() RETURNS int AS $$ SELECT a FROM items WHERE id = 99 $$

query
SELECT nothing_found()
----
NULL

statement ok
CREATE FUNCTION col_wins(a int) RETURNS int AS $$ SELECT a FROM items WHERE id = 1 $$

query
SELECT col_wins(7)
----
10

statement ok
CREATE FUNCTION arg_used(id int) RETURNS int AS $$ SELECT arg_used.id + 1 $$

query
SELECT arg_used(7)
----
8

statement ok
CREATE FUNCTION rows_of(lim int) RETURNS TABLE (id int, a int) AS $$ SELECT id, a FROM items WHERE id <= lim ORDER BY id $$

query
SELECT * FROM rows_of(2)
----
1|10
2|20

query
SELECT r.a FROM rows_of(1) AS r
----
10

query
SELECT * FROM f(1)
----
3

statement ok
CREATE FUNCTION loop_forever(n int) RETURNS int AS $$ SELECT loop_forever(n + 1) $$

statement error 54001
SELECT loop_forever(1)

statement ok
CREATE FUNCTION own_default(n int DEFAULT own_default()) RETURNS int AS $$ SELECT n $$

statement error 54001
SELECT own_default()

statement ok
CREATE FUNCTION inner_default(n int DEFAULT 2) RETURNS int AS $$ SELECT n * 10 $$

statement ok
CREATE FUNCTION outer_default(n int DEFAULT inner_default()) RETURNS int AS $$ SELECT n + 1 $$

query
SELECT outer_default(), outer_default(5), own_default(7)
----
21|6|7

statement error 42883 function missing() does not exist
SELECT missing()
)");
  auto e = fail("SELECT f('abc')");
  // Finding the text at position 0 tests for a prefix; the rest of the message is the conversion's
  // own.
  EXPECT_EQ(e.message.rfind("argument a of f: ", 0), 0u) << e.message;
}

TEST_F(RoutineDefinitionTest, ExecuteRightsAndSecurityDefiner) {
  run("CREATE TABLE secret (v int)");
  run("INSERT INTO secret VALUES (42)");
  // The two functions have the same body and differ in whose rights it runs with: the definer's
  // for peek, the caller's for peek_invoker, which fails on the table.
  run("CREATE FUNCTION peek() RETURNS int SECURITY DEFINER AS $$ SELECT v FROM secret $$");
  run("CREATE FUNCTION peek_invoker() RETURNS int AS $$ SELECT v FROM secret $$");
  EXPECT_EQ(run("SELECT peek()", user).rows[0][0].as_int(), 42);
  EXPECT_EQ(fail("SELECT peek_invoker()", user).code, "42501");

  // The test writes the execute set straight into the catalog entry. Once it is present, a caller
  // outside it is refused, even though the body would run with the definer's rights.
  StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
  RoutineDef def = decode_routine_def(*tx.get_meta("routine/peek").value()).value();
  def.execute = std::set<std::string>{"reporting"};
  ASSERT_TRUE(tx.put_meta("routine/peek", encode_routine_def(def)));
  // The commit ends the write, so the calls below read the changed definition.
  ASSERT_TRUE(std::move(tx).commit());
  EXPECT_EQ(fail("SELECT peek()", user).message, "permission denied for function peek");
  EXPECT_EQ(run("SELECT peek()").rows[0][0].as_int(), 42);  // an admin is never refused
}

TEST_F(RoutineDefinitionTest, CallRunsProcedures) {
  run("CREATE TABLE log (v int)");
  // CALL returns no rows here, so the insert is checked by reading the table. In add_row(1 / 0)
  // the argument itself fails, which gives 22012. CALL and FROM each refuse the wrong kind with
  // 42809, while an unknown name gives 42883.
  script(R"(
statement ok
CREATE PROCEDURE add_row(x int) LANGUAGE sql AS $$ INSERT INTO log VALUES (x) $$

statement ok
CALL add_row(5)

query
SELECT v FROM log
----
5

statement error 42883 procedure nope does not exist
CALL nope()

statement ok
CREATE FUNCTION f(x int) RETURNS int AS $$ SELECT x $$

statement error 42809 f is not a procedure; call a function with SELECT f(…)
CALL f(1)

statement error 22012
CALL add_row(1 / 0)

statement error 42809 add_row does not return rows
SELECT * FROM add_row(1)
)");
  // The refusal names the kind of routine, so procedures have their own text beside the one for
  // functions.
  EXPECT_EQ(fail("CREATE PROCEDURE p() LANGUAGE sql AS $$ SELECT 1 $$", user).message,
            "creating procedures needs an admin key");
}

}  // namespace
}  // namespace tarvik::core::testing
