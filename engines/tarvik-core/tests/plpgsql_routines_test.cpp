// PL/pgSQL routines run end to end: declarations, control flow, embedded and dynamic SQL,
// exception blocks, RAISE, diagnostics, set-returning functions and DO blocks.

#include "sql_script.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::core::testing {
namespace {

using PlpgsqlTest = SqlScriptTest;

// Most routines here are created without error and fail only when called, so a bad default, a zero
// step, a null bound or a missing RETURN is a run-time error with its own SQLSTATE. The cases run
// in order in one database, and each SELECT relies on the function created just before it.
TEST_F(PlpgsqlTest, DeclarationsAndControlFlow) {
  // fact(0) loops over 1..0, which runs no pass and leaves r at 1. REVERSE counts down from the
  // first bound, so 3..1 gives 321 and 1..3 gives nothing. In labels, each outer pass adds 2 until
  // the fourth reaches n = 7 and leaves both loops; the block adds 100 and WHILE counts the last
  // 3. pick(NULL) takes ELSE because NULL equals no WHEN value. edge ends on the largest 64-bit
  // integer, so the loop must stop without stepping past it. In params, $1 still reads the passed
  // 1 after a := 10.
  script(R"(
statement ok
CREATE FUNCTION fact(n int) RETURNS int LANGUAGE plpgsql AS $$ DECLARE r int := 1; BEGIN FOR i IN 1..n LOOP r := r * i; END LOOP; RETURN r; END $$

query
SELECT fact(5), fact(0)
----
120|1

statement ok
CREATE FUNCTION steps() RETURNS text LANGUAGE plpgsql AS $$ DECLARE s text := ''; BEGIN FOR i IN REVERSE 3..1 LOOP s := s || i; END LOOP; FOR i IN 1..10 BY 4 LOOP s := s || '-' || i; END LOOP; FOR i IN REVERSE 1..3 LOOP s := s || 'never'; END LOOP; RETURN s; END $$

query
SELECT steps()
----
321-1-5-9

statement ok
CREATE FUNCTION labels() RETURNS int LANGUAGE plpgsql AS $$ DECLARE n int := 0; BEGIN <<outer>> FOR i IN 1..5 LOOP FOR j IN 1..5 LOOP n := n + 1; EXIT outer WHEN n = 7; CONTINUE outer WHEN j = 2; END LOOP; END LOOP; <<blk>> BEGIN n := n + 100; EXIT blk; n := 0; END; WHILE n < 110 LOOP n := n + 1; END LOOP; RETURN n; END $$

query
SELECT labels()
----
110

statement ok
CREATE FUNCTION pick(x int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN CASE x WHEN 1, 5 THEN RETURN 'one or five'; WHEN 2 THEN RETURN 'two'; ELSE RETURN 'other'; END CASE; END $$

query
SELECT pick(5), pick(2), pick(9), pick(NULL)
----
one or five|two|other|other

statement ok
CREATE FUNCTION nocase(x int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN CASE WHEN x > 0 THEN RETURN 'pos'; END CASE; END $$

statement error 20000 case not found
SELECT nocase(-1)

statement ok
CREATE FUNCTION scopes() RETURNS text LANGUAGE plpgsql AS $$ DECLARE x text := 'outer'; y text; BEGIN DECLARE x text := 'inner'; BEGIN y := x; END; RETURN y || ',' || x; END $$

query
SELECT scopes()
----
inner,outer

statement ok
CREATE FUNCTION bad_default() RETURNS int LANGUAGE plpgsql AS $$ DECLARE x int := 'abc'; BEGIN RETURN x; END $$

statement error 22P02
SELECT bad_default()

statement ok
CREATE FUNCTION null_default() RETURNS int LANGUAGE plpgsql AS $$ DECLARE x int NOT NULL := NULL; BEGIN RETURN x; END $$

statement error 23502 variable "x" declared NOT NULL cannot default to null
SELECT null_default()

statement ok
CREATE FUNCTION constant_change() RETURNS int LANGUAGE plpgsql AS $$ DECLARE c CONSTANT int := 1; BEGIN c := 2; RETURN c; END $$

statement error 42601 variable "c" is declared CONSTANT
SELECT constant_change()

statement ok
CREATE FUNCTION zero_step() RETURNS int LANGUAGE plpgsql AS $$ BEGIN FOR i IN 1..10 BY 0 LOOP END LOOP; RETURN 1; END $$

statement error 22023 BY value of FOR loop must be greater than zero
SELECT zero_step()

statement ok
CREATE FUNCTION null_bound() RETURNS int LANGUAGE plpgsql AS $$ BEGIN FOR i IN 1..NULL LOOP END LOOP; RETURN 1; END $$

statement error 23502 lower and upper bounds of a FOR loop cannot be null
SELECT null_bound()

statement ok
CREATE FUNCTION edge() RETURNS int LANGUAGE plpgsql AS $$ DECLARE n int := 0; BEGIN FOR i IN 9223372036854775806..9223372036854775807 LOOP n := n + 1; END LOOP; RETURN n; END $$

query
SELECT edge()
----
2

statement ok
CREATE FUNCTION no_return() RETURNS int LANGUAGE plpgsql AS $$ BEGIN NULL; END $$

statement error 2F005 control reached end of function no_return without RETURN
SELECT no_return()

statement ok
CREATE FUNCTION out_arg(a int, OUT r int) LANGUAGE plpgsql AS $$ BEGIN r := a * 2; END $$

query
SELECT out_arg(21)
----
42

statement ok
CREATE FUNCTION params(a int, b int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN a := 10; RETURN $1 || ',' || a || ',' || b; END $$

query
SELECT params(1, 2)
----
1,10,2

statement ok
CREATE FUNCTION rounds() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1.5; END $$

query
SELECT rounds()
----
2

statement ok
CREATE FUNCTION asserts(x int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN ASSERT x > 0, 'x must be positive'; ASSERT x < 100; RETURN x; END $$

statement error P0004 x must be positive
SELECT asserts(-1)

statement error P0004 assertion failed
SELECT asserts(200)
)");
}

// An expression is compiled once for the statement and kept by the arrangement of the
// variables it saw: the same text under other variables, in other calls or in a call nested
// inside its own evaluation must not take a form compiled for something else.
TEST_F(PlpgsqlTest, PreparedExpressionsFollowTheVariables) {
  // Calling a function twice in one SELECT makes the second call meet whatever the first one kept.
  // In shadow, x is 1, then 'a', then 5 and 6, then 1 again, giving 1a561. In fields, k = 1
  // selects a before b and other values select b before a, so a form that found fields by position
  // would return 3-4 instead of 4-3. reshape_loop swaps the order on each pass: 1 and 10, 2 and
  // 20, 3 and 10. rfact evaluates its own expression inside itself, and after the replacement
  // rfact(6) must be 7, not 720.
  script(R"(
statement ok
CREATE FUNCTION shadow() RETURNS text LANGUAGE plpgsql AS $$ DECLARE x int := 1; o text := ''; BEGIN o := o || x; DECLARE x text := 'a'; BEGIN o := o || x; END; FOR x IN 5..6 LOOP o := o || x; END LOOP; o := o || x; RETURN o; END $$

query
SELECT shadow(), shadow()
----
1a561|1a561

statement ok
CREATE FUNCTION fields(k int) RETURNS text LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN IF k = 1 THEN SELECT 1 AS a, 2 AS b INTO r; ELSE SELECT 3 AS b, 4 AS a INTO r; END IF; RETURN r.a || '-' || r.b; END $$

query
SELECT fields(g) FROM generate_series(1, 3) AS g ORDER BY g
----
1-2
4-3
4-3

statement ok
CREATE FUNCTION reshape() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN SELECT 1 AS a INTO r; BEGIN SELECT 2 AS b, 3 AS c INTO r; END; RETURN r.b || '-' || r.c; END $$

query
SELECT reshape(), reshape()
----
2-3|2-3

statement ok
CREATE FUNCTION reshape_loop() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r record; o text := ''; BEGIN FOR i IN 1..3 LOOP IF i % 2 = 1 THEN SELECT i AS a, 10 AS b INTO r; ELSE SELECT 20 AS b, i AS a INTO r; END IF; o := o || r.a || r.b || ';'; END LOOP; RETURN o; END $$

query
SELECT reshape_loop(), reshape_loop()
----
110;220;310;|110;220;310;

statement ok
CREATE FUNCTION loop_record() RETURNS text LANGUAGE plpgsql AS $$ DECLARE o text := ''; BEGIN FOR i IN 1..2 LOOP FOR q IN SELECT i * 10 AS v LOOP o := o || q.v || ','; END LOOP; o := o || i || ';'; END LOOP; RETURN o; END $$

query
SELECT loop_record(), loop_record()
----
10,1;20,2;|10,1;20,2;

statement ok
CREATE FUNCTION caught() RETURNS text LANGUAGE plpgsql AS $$ DECLARE o text := ''; BEGIN FOR i IN 1..2 LOOP BEGIN PERFORM 1 / (i - i); EXCEPTION WHEN division_by_zero THEN o := o || sqlstate || i; END; o := o || '/'; END LOOP; RETURN o; END $$

query
SELECT caught(), caught()
----
220121/220122/|220121/220122/

statement ok
CREATE FUNCTION rfact(n int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN IF n <= 1 THEN RETURN 1; END IF; RETURN n * rfact(n - 1); END $$

query
SELECT rfact(6), rfact(1)
----
720|1

statement ok
CREATE OR REPLACE FUNCTION rfact(n int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN n + 1; END $$

query
SELECT rfact(6)
----
7

query
SELECT 7 / 2, -7 % 3, 7 % -3
----
3|-1|1

statement error 22012
SELECT 1 % (1 - 1)
)");
}

// The cases share t and build on each other: bump(2) leaves v = 21 in row 2, and grows deletes the
// rows it added. A case that changes t has to leave what later ones count on, such as the three
// rows behind the ROW_COUNT of 3 in counts.
TEST_F(PlpgsqlTest, EmbeddedSql) {
  // The column names return as variable names in the routines. In logs the inserted v is the
  // innermost variable of that name, while in pairs the output columns id and name match columns
  // of t, and its query goes through EXECUTE, where the routine's variables are not visible;
  // dyn_no_vars shows that with 42703.
  run("CREATE TABLE t (id int PRIMARY KEY, v int, name text)");
  // Three rows let one condition, id >= k, cover the outcomes of INTO STRICT: k = 3 finds one row,
  // k = 4 finds none (P0002) and k = 1 finds three (P0003).
  run("INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c')");
  // logs reads count(*) at its start: the first call goes from 0 to 4, and the second, in the same
  // SELECT, sees those rows and goes from 4 to 8. The first counts has one column for the targets
  // y and n, so n becomes NULL and the whole `||` chain with it. In rec, s is filled by column
  // name: name and id arrive out of the table's order, s.v stays NULL and shows as '-'. After its
  // loop, r keeps the last row, id 3, while found is false from the second loop, which had no
  // rows.
  script(R"(
statement ok
CREATE TABLE log (n int PRIMARY KEY, v text)

statement ok
CREATE FUNCTION logs(tag text) RETURNS int LANGUAGE plpgsql AS $$ DECLARE v text := tag; n int := (SELECT count(*) FROM log); BEGIN FOR i IN 1..2 LOOP n := n + 1; INSERT INTO log VALUES (n, v); DECLARE v text := tag || i; BEGIN n := n + 1; INSERT INTO log VALUES (n, v); END; END LOOP; RETURN n; END $$

query
SELECT logs('a'), logs('b')
----
4|8

query
SELECT n, v FROM log ORDER BY n
----
1|a
2|a1
3|a
4|a2
5|b
6|b1
7|b
8|b2

statement ok
CREATE FUNCTION bump(k int) RETURNS int LANGUAGE plpgsql AS $$ DECLARE n int; BEGIN UPDATE t SET v = v + 1 WHERE id = k OR id = 99; GET DIAGNOSTICS n = ROW_COUNT; RETURN n; END $$

query
SELECT bump(2)
----
1

query
SELECT v FROM t WHERE id = 2
----
21

statement ok
CREATE FUNCTION counts() RETURNS text LANGUAGE plpgsql AS $$ DECLARE n int; x int; y int; f1 bool; f2 bool; BEGIN UPDATE t SET v = v; GET DIAGNOSTICS n = ROW_COUNT; f1 := found; PERFORM 1 FROM t WHERE id = 99; f2 := found; SELECT v, id INTO x FROM t WHERE id = 1; SELECT v INTO y, n FROM t WHERE id = 3; RETURN n || ',' || f1 || ',' || f2 || ',' || x || ',' || y || ',' || coalesce(n::text, 'null'); END $$

query
SELECT counts()
----
NULL

statement ok
CREATE OR REPLACE FUNCTION counts() RETURNS text LANGUAGE plpgsql AS $$ DECLARE n int; x int; y int; f1 bool; f2 bool; BEGIN UPDATE t SET v = v; GET DIAGNOSTICS n = ROW_COUNT; f1 := found; PERFORM 1 FROM t WHERE id = 99; f2 := found; SELECT v, id INTO x FROM t WHERE id = 1; SELECT v INTO y FROM t WHERE id = 3; RETURN n || ',' || f1 || ',' || f2 || ',' || x || ',' || y; END $$

query
SELECT counts()
----
3,true,false,10,30

statement ok
CREATE FUNCTION strict_into(k int) RETURNS int LANGUAGE plpgsql AS $$ DECLARE x int; BEGIN SELECT v INTO STRICT x FROM t WHERE id >= k; RETURN x; END $$

query
SELECT strict_into(3)
----
30

statement error P0002 query returned no rows
SELECT strict_into(4)

statement error P0003 query returned more than one row
SELECT strict_into(1)

statement ok
CREATE FUNCTION rec() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r record; s t%ROWTYPE; BEGIN SELECT * INTO r FROM t WHERE id = 1; SELECT name, id INTO s FROM t WHERE id = 2; RETURN r.name || r.v || ',' || s.name || s.id || coalesce(s.v::text, '-'); END $$

query
SELECT rec()
----
a10,b2-

statement ok
CREATE FUNCTION loop_rows() RETURNS text LANGUAGE plpgsql AS $$ DECLARE out text := ''; BEGIN FOR r IN SELECT id, name FROM t ORDER BY id LOOP out := out || r.name; END LOOP; FOR r2 IN SELECT id FROM t WHERE id > 100 LOOP out := 'never'; END LOOP; RETURN out || ',' || r.id || ',' || found; END $$

query
SELECT loop_rows()
----
abc,3,false

statement ok
CREATE FUNCTION dyn(k int) RETURNS text LANGUAGE plpgsql AS $$ DECLARE x text; n int; BEGIN EXECUTE 'SELECT name FROM t WHERE id = $1' INTO x USING k; EXECUTE 'SELECT $1 + 1' INTO n USING 5; RETURN x || n; END $$

query
SELECT dyn(3)
----
c6

statement ok
CREATE FUNCTION dyn_empty() RETURNS int LANGUAGE plpgsql AS $$ BEGIN EXECUTE ''; RETURN 1; END $$

statement error 42601 EXECUTE runs one statement
SELECT dyn_empty()

statement ok
CREATE FUNCTION dyn_no_vars() RETURNS int LANGUAGE plpgsql AS $$ DECLARE k int := 1; n int; BEGIN EXECUTE 'SELECT k' INTO n; RETURN n; END $$

statement error 42703
SELECT dyn_no_vars()

statement ok
CREATE FUNCTION injected(s text) RETURNS int LANGUAGE plpgsql AS $$ DECLARE n int; BEGIN SELECT count(*) INTO n FROM t WHERE name = s; RETURN n; END $$

query
SELECT injected('a'' OR ''1''=''1'), injected('a')
----
0|1

statement ok
CREATE FUNCTION evens(n int) RETURNS SETOF int LANGUAGE plpgsql AS $$ BEGIN FOR i IN 1..n LOOP CONTINUE WHEN i % 2 = 1; RETURN NEXT i; END LOOP; RETURN QUERY SELECT 100; END $$

query
SELECT * FROM evens(5)
----
2
4
100

statement ok
CREATE FUNCTION pairs() RETURNS TABLE (id int, name text) LANGUAGE plpgsql AS $$ BEGIN id := 7; name := 'x'; RETURN NEXT; RETURN QUERY EXECUTE 'SELECT id, name FROM t WHERE id = $1' USING 2; END $$

query
SELECT * FROM pairs()
----
7|x
2|b

statement ok
CREATE FUNCTION wrong_shape() RETURNS SETOF int LANGUAGE plpgsql AS $$ BEGIN RETURN QUERY SELECT 1, 2; END $$

statement error 42804 structure of query does not match function result type (2 columns, not 1)
SELECT * FROM wrong_shape()

statement ok
CREATE FUNCTION grows() RETURNS text LANGUAGE plpgsql AS $$ DECLARE s text := ''; BEGIN FOR i IN 1..2 LOOP INSERT INTO t VALUES (100 + i, 0, 'g'); s := s || (SELECT count(*) FROM t WHERE name = 'g'); END LOOP; DELETE FROM t WHERE name = 'g'; RETURN s; END $$

query
SELECT grows()
----
12

statement ok
CREATE FUNCTION not_a_set() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN NEXT 1; END $$

statement error 42601 RETURN NEXT is for set-returning functions
SELECT not_a_set()
)");
}

// A misspelled field must be an error and not a NULL. In guard, a NULL would make `new.nmae IS
// NULL` true and raise 'name missing' for a row that has a name. The functions are still created
// without error, because the field is looked up when the expression runs.
TEST_F(PlpgsqlTest, RecordFieldsOutsideTheRecordAreRefused) {
  // Row 1 goes in before the trigger exists, so the later cases have a row to read. The three
  // failing cases cover a trigger's new, a %ROWTYPE variable and a record filled by a query. known
  // holds the dotted names that must keep working: r.name gives a, the doc key gives v, q.n gives
  // 5, j.a reads a json key and gives 1, and t.name in the subquery is a table column, with no row
  // 9, so '-' follows: av51-.
  script(R"(
statement ok
CREATE TABLE t (id int PRIMARY KEY, name text, doc json)

statement ok
INSERT INTO t VALUES (1, 'a', '{"k": "v"}')

statement ok
CREATE FUNCTION guard() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF new.nmae IS NULL THEN RAISE EXCEPTION 'name missing'; END IF; RETURN new; END $$

statement ok
CREATE TRIGGER g BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION guard()

statement error 42703 record "new" has no field "nmae"
INSERT INTO t VALUES (2, 'b', NULL)

statement ok
CREATE FUNCTION typed() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r t%ROWTYPE; BEGIN r.id := 1; RETURN r.nmae; END $$

statement error 42703 record "r" has no field "nmae"
SELECT typed()

statement ok
CREATE FUNCTION fetched() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r record; v text; BEGIN SELECT id, name INTO r FROM t; v := r.nope; RETURN v; END $$

statement error 42703 record "r" has no field "nope"
SELECT fetched()

statement ok
CREATE FUNCTION known() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r t%ROWTYPE; q record; j json := '{"a": 1}'; BEGIN SELECT * INTO r FROM t WHERE id = 1; SELECT 5 AS n INTO q; RETURN r.name || (r.doc ->> 'k') || q.n || j.a || coalesce((SELECT t.name FROM t WHERE t.id = 9), '-'); END $$

query
SELECT known()
----
av51-
)");
}

// A block with handlers undoes its table changes when it catches an error, but its variables keep
// their values: undo returns x as 2 while the row it inserted is gone and t counts 0.
TEST_F(PlpgsqlTest, ExceptionsRaiseAndDiagnostics) {
  // The primary key gives classes(3) its error: inserting 5 twice raises 23505. The table must
  // also start empty for the count of 0 after undo.
  run("CREATE TABLE t (id int PRIMARY KEY)");
  // Handlers are tried in order. The unknown name no_such_condition matches nothing,
  // data_exception stands for its class and catches both 22012 and 22P02, and a failed ASSERT
  // (P0004) gets past even WHEN others. In raises, ERRCODE takes a condition name (23505 for
  // unique_violation), and an unknown one falls back to P0001. `%%` prints one percent sign and a
  // NULL parameter prints <NULL>, so k = 6 gives "a%b <NULL>". Too few parameters are refused, but
  // an extra one is dropped. The bare RAISE in reraise passes on the caught error, which the outer
  // block still matches by name.
  script(R"(
statement ok
CREATE FUNCTION undo() RETURNS text LANGUAGE plpgsql AS $$ DECLARE x int := 1; BEGIN BEGIN INSERT INTO t VALUES (1); x := 2; PERFORM 1 / 0; EXCEPTION WHEN division_by_zero THEN RETURN sqlstate || ':' || sqlerrm || ':' || x; END; END $$

query
SELECT undo()
----
22012:division by zero:2

query
SELECT count(*) FROM t
----
0

statement ok
CREATE FUNCTION classes(k int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN IF k = 1 THEN PERFORM 1 / 0; ELSIF k = 2 THEN PERFORM 'x'::int; ELSIF k = 3 THEN INSERT INTO t VALUES (5), (5); ELSE ASSERT false; END IF; RETURN 'none'; EXCEPTION WHEN no_such_condition THEN RETURN 'never'; WHEN data_exception THEN RETURN 'data ' || sqlstate; WHEN SQLSTATE '23505' THEN RETURN 'dup'; WHEN others THEN RETURN 'others'; END $$

query
SELECT classes(1), classes(2), classes(3)
----
data 22012|data 22P02|dup

statement error P0004
SELECT classes(4)

statement ok
CREATE FUNCTION raises(k int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN CASE k WHEN 1 THEN RAISE division_by_zero; WHEN 2 THEN RAISE SQLSTATE '12345'; WHEN 3 THEN RAISE EXCEPTION 'x' USING ERRCODE = 'unique_violation', HINT = 'h'; WHEN 4 THEN RAISE EXCEPTION 'x' USING ERRCODE = 'nonsense'; WHEN 5 THEN RAISE '% %', 1; WHEN 6 THEN RAISE 'a%%b %', NULL; WHEN 7 THEN RAISE data_exception; WHEN 8 THEN RAISE; WHEN 9 THEN RAISE SQLSTATE 'ab12!'; ELSE RAISE '%', 1, 2; END CASE; END $$

statement error 22012 division_by_zero
SELECT raises(1)

statement error 12345 12345
SELECT raises(2)

statement error 23505 x
SELECT raises(3)

statement error P0001 x
SELECT raises(4)

statement error 42601 too few parameters specified for RAISE
SELECT raises(5)

statement error P0001 a%b <NULL>
SELECT raises(6)

statement error 42704 unrecognized exception condition "data_exception"
SELECT raises(7)

statement error 42601 RAISE without parameters cannot be used outside an exception handler
SELECT raises(8)

statement error 42602
SELECT raises(9)

statement error P0001 1
SELECT raises(10)

statement ok
CREATE FUNCTION reraise() RETURNS text LANGUAGE plpgsql AS $$ DECLARE s text; m text; BEGIN BEGIN BEGIN PERFORM 1 / 0; EXCEPTION WHEN others THEN GET STACKED DIAGNOSTICS s = RETURNED_SQLSTATE, m = MESSAGE_TEXT; RAISE; END; EXCEPTION WHEN division_by_zero THEN RETURN 'again ' || s || ' ' || m; END; END $$

query
SELECT reraise()
----
again 22012 division by zero

statement ok
CREATE FUNCTION outside() RETURNS text LANGUAGE plpgsql AS $$ DECLARE s text := 'set'; BEGIN GET DIAGNOSTICS s = RETURNED_SQLSTATE; RETURN coalesce(s, 'null'); END $$

query
SELECT outside()
----
null

statement ok
CREATE FUNCTION notice() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE 'x=%', 1; BEGIN RAISE NOTICE 'dropped'; PERFORM 1 / 0; EXCEPTION WHEN others THEN NULL; END; RETURN 1; END $$

query
SELECT notice()
----
1
)");
}

// A DO block is one statement: the failing one inserts id 9 before dividing by zero, and the count
// of 0 shows that the insert went with it.
TEST_F(PlpgsqlTest, DoBlocksAndProcedures) {
  // Created with the fixture's default rights, so that the plain user at the end meets a table it
  // may not write.
  run("CREATE TABLE t (id int PRIMARY KEY, v text)");
  // The first block fills ids 1 to 3, so put uses the free key 4. A trigger function is refused
  // when PERFORM calls it, although creating it succeeded.
  script(R"(
statement ok
DO $$ BEGIN FOR i IN 1..3 LOOP INSERT INTO t VALUES (i, 'r' || i); END LOOP; END $$

query
SELECT count(*) FROM t
----
3

statement error 0A000
DO LANGUAGE sql $$ SELECT 1 $$

statement error 22012
DO $$ BEGIN INSERT INTO t VALUES (9, 'x'); PERFORM 1 / 0; END $$

query
SELECT count(*) FROM t WHERE id = 9
----
0

statement ok
CREATE PROCEDURE put(k int, s text) LANGUAGE plpgsql AS $$ BEGIN INSERT INTO t VALUES (k, s); END $$

statement ok
CALL put(4, 'four')

query
SELECT v FROM t WHERE id = 4
----
four

statement ok
CREATE FUNCTION trig() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$

statement error 0A000 trigger functions can only be called as triggers
DO $$ BEGIN PERFORM trig(); END $$
)");
  // DO runs with the caller's own rights: no admin key needed, and no table it may not write.
  run("DO $$ BEGIN PERFORM 1; END $$", user);
  // The same user's DO with PERFORM 1 has just succeeded, so 42501 (insufficient privilege) comes
  // from the INSERT inside the block and not from DO itself.
  EXPECT_EQ(fail("DO $$ BEGIN INSERT INTO t VALUES (10, 'user'); END $$", user).code, "42501");
}

// A CALL inside a routine hands each INOUT argument back to the variable passed in its place;
// an output that has no variable to go to is refused before the procedure runs.
TEST_F(PlpgsqlTest, CallWritesInoutArgumentsBackToVariables) {
  // outputs(1) follows each value back: bump(v) uses the default step and makes 1 into 2, bump(w)
  // makes 2 into 3, mix(4, b, c) sets b to 4 * 10 + 1 = 41 and c to x!, and twice takes r.f from 5
  // to 6 and then 16. Called outside a routine, CALL twice(1) returns its output as a row, 12. The
  // refused arguments are an expression, a literal, NULL, an omitted default and $1, which is not
  // writable although the name a would be. A parameter without a name is reported by its position,
  // and a CONSTANT has its own message.
  script(R"(
statement ok
CREATE PROCEDURE bump(INOUT x int, step int DEFAULT 1) LANGUAGE plpgsql AS $$ BEGIN x := x + step; END $$

statement ok
CREATE PROCEDURE mix(IN a int, INOUT b int, INOUT c text) LANGUAGE plpgsql AS $$ BEGIN b := a * 10 + b; c := c || '!'; END $$

statement ok
CREATE PROCEDURE twice(INOUT y int) LANGUAGE plpgsql AS $$ BEGIN CALL bump(y); CALL bump(y, 10); END $$

statement ok
CREATE FUNCTION outputs(a int) RETURNS text LANGUAGE plpgsql AS $$ DECLARE v int := a; w numeric := 2; b int := 1; c text := 'x'; r record; BEGIN CALL bump(v); CALL bump(w); CALL mix(4, b, c); SELECT 5 AS f INTO r; CALL twice(r.f); RETURN v || ',' || w || ',' || b || c || ',' || r.f; END $$

query
SELECT outputs(1)
----
2,3,41x!,16

query
CALL twice(1)
----
12

statement ok
CREATE PROCEDURE keep(INOUT int) LANGUAGE plpgsql AS $$ BEGIN NULL; END $$

statement ok
CREATE PROCEDURE dflt(INOUT x int DEFAULT 3) LANGUAGE plpgsql AS $$ BEGIN x := x + 1; END $$

statement error 42601 procedure parameter "x" is an output parameter but corresponding argument is not writable
DO $$ DECLARE v int := 1; BEGIN CALL bump(v + 1); END $$

statement error 42601 procedure parameter "x" is an output parameter but corresponding argument is not writable
DO $$ BEGIN CALL bump(7); END $$

statement error 42601 procedure parameter "x" is an output parameter but corresponding argument is not writable
DO $$ BEGIN CALL bump(NULL); END $$

statement error 42601 procedure parameter "x" is an output parameter but corresponding argument is not writable
DO $$ BEGIN CALL dflt(); END $$

statement error 42601 procedure parameter 1 is an output parameter but corresponding argument is not writable
DO $$ BEGIN CALL keep(5); END $$

statement ok
CREATE FUNCTION by_position(a int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN CALL bump($1); RETURN a; END $$

statement error 42601 procedure parameter "x" is an output parameter but corresponding argument is not writable
SELECT by_position(1)

statement error 42601 variable "k" is declared CONSTANT
DO $$ DECLARE k CONSTANT int := 1; BEGIN CALL bump(k); END $$
)");
}

// A loop that runs no SQL still stops when its statement is cancelled or times out, at once
// rather than after its run limit.
TEST_F(PlpgsqlTest, LoopsStopWhenTheStatementIsInterrupted) {
  // Done before the interrupt is set, so that only the DO blocks meet the pending stop.
  run("CREATE TABLE t (id int PRIMARY KEY)");
  StatementInterrupt stop;
  // Requested before any loop starts, so the test needs no second thread and no timing.
  stop.request();
  // Declared after `stop`, so it is destroyed first and never outlives the interrupt it points to.
  const InterruptScope scope(&stop);
  // One body for each loop form. The last puts an INSERT ahead of two nested loops whose labelled
  // EXIT never fires, which gives the final count something to check.
  for (const char* body : {"LOOP END LOOP;", "WHILE true LOOP END LOOP;", "FOR i IN 1..200000000 LOOP END LOOP;",
                           "INSERT INTO t VALUES (1); <<l>> LOOP LOOP EXIT l WHEN false; END LOOP; END LOOP;"}) {
    // The handler catches others and returns. If it could catch the cancellation, the block would
    // end without an error and the interrupt would be lost.
    auto e = fail(std::string("DO $$ BEGIN ") + body + " EXCEPTION WHEN others THEN RETURN; END $$");
    // 57014 is the SQLSTATE for a cancelled query.
    EXPECT_EQ(e.code, "57014") << body;
    EXPECT_EQ(e.message, "canceling statement due to user request") << body;
  }
  // The scope is still open, so without this the SELECT below would be cancelled too.
  stop.clear();
  // No row may remain from the INSERT in the last body.
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_int(), 0);
}

// A value wrapped in itself level by level in a loop used to run its thread out of stack once
// it was copied (the server died); every wrapping builtin stops at the nesting bound instead.
TEST_F(PlpgsqlTest, JsonWrappedInALoopStopsAtTheNestingBound) {
  // j starts as '[]', which is one level already, and the loop starts at 2, so n is the depth
  // reached: wrap(1000) adds 999 levels and lands on the bound, and wrap(1001) goes one past it.
  // Each value of `how` goes through a different builtin, with any name other than the first three
  // taking json_object_agg. Turning the result into text for length() also walks the deepest value
  // allowed.
  script(R"(
statement ok
CREATE FUNCTION wrap(n int, how text) RETURNS int LANGUAGE plpgsql AS $$ DECLARE j jsonb := '[]'; BEGIN FOR i IN 2..n LOOP IF how = 'array' THEN j := jsonb_build_array(1, j); ELSIF how = 'object' THEN j := json_build_object('k', j); ELSIF how = 'agg' THEN SELECT json_agg(x) INTO j FROM (SELECT j AS x) s; ELSE SELECT json_object_agg('k', x) INTO j FROM (SELECT j AS x) s; END IF; END LOOP; RETURN length(j::text); END $$

query
SELECT wrap(1000, 'array') > 0, wrap(1000, 'object') > 0, wrap(1000, 'agg') > 0, wrap(1000, 'object_agg') > 0
----
true|true|true|true

statement error 54001 a json value may nest at most 1000 levels of arrays and objects
SELECT wrap(1001, 'array')

statement error 54001 a json value may nest at most 1000 levels of arrays and objects
SELECT wrap(1001, 'object')

statement error 54001 a json value may nest at most 1000 levels of arrays and objects
SELECT wrap(1001, 'agg')

statement error 54001 a json value may nest at most 1000 levels of arrays and objects
SELECT wrap(1001, 'object_agg')
)");
}

// The builtins are used as tables in FROM. A NULL bound or a NULL array gives no rows, while a
// zero step or a json value of the wrong kind is an error.
TEST_F(PlpgsqlTest, SetReturningBuiltins) {
  // Month steps add to the previous value: January 31 becomes February 29, and the day stays 29 in
  // March and April. Dates with an integer step count days, so 1 to 5 January by 2 gives three
  // rows. json_each returns keys in sorted order, a before b, and keeps the quotes of a json
  // string, while the _text forms drop them and turn a json null into NULL. The user's
  // generate_series(int, int) comes last because from then on a call with two integers gets it,
  // and 42, in place of the builtin.
  script(R"(
query
SELECT * FROM generate_series(5, 1, -2)
----
5
3
1

query
SELECT * FROM generate_series(1, 2, 0.5)
----
1
1.5
2

query
SELECT count(*) FROM generate_series(NULL, 3)
----
0

statement error 22023 step size cannot equal zero
SELECT * FROM generate_series(1, 5, 0)

query
SELECT * FROM generate_series(9223372036854775806, 9223372036854775807)
----
9223372036854775806
9223372036854775807

query
SELECT * FROM generate_series('2024-01-31 00:00:00', '2024-04-30 00:00:00', '1 month')
----
2024-01-31T00:00:00Z
2024-02-29T00:00:00Z
2024-03-29T00:00:00Z
2024-04-29T00:00:00Z

query
SELECT count(*) FROM generate_series(DATE '2024-01-01', DATE '2024-01-05', 2)
----
3

query
SELECT * FROM generate_series('2024-01-03', '2024-01-01', '-1 day')
----
2024-01-03T00:00:00Z
2024-01-02T00:00:00Z
2024-01-01T00:00:00Z

statement error 22P02 unknown interval unit "fortnight"
SELECT * FROM generate_series('2024-01-03', '2024-01-01', '1 fortnight')

statement error 22P02 invalid interval "1 2 3"; use forms like '1 day' or '6 hours'
SELECT * FROM generate_series('2024-01-03', '2024-01-01', '1 2 3')

query
SELECT key, value FROM json_each('{"b": 1, "a": "x"}')
----
a|"x"
b|1

query
SELECT * FROM jsonb_each_text('{"a": "x", "b": null}')
----
a|x
b|NULL

query
SELECT * FROM json_array_elements_text('[1, "two", null]')
----
1
two
NULL

query
SELECT count(*) FROM json_array_elements(NULL)
----
0

statement error 22023 cannot extract elements from a non-array
SELECT * FROM json_array_elements('5')

statement error 22023 cannot call json_object_keys on a non-object
SELECT * FROM json_object_keys('[1]')

statement ok
CREATE FUNCTION generate_series(a int, b int) RETURNS int AS $$ SELECT 42 $$

query
SELECT * FROM generate_series(1, 3)
----
42
)");
}

}  // namespace
}  // namespace tarvik::core::testing
