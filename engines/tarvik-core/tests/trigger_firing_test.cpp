// CREATE / DROP TRIGGER and the firing of BEFORE, AFTER and statement triggers.

#include "routine/triggers.hpp"
#include "sql_script.hpp"

namespace tarvik::core::testing {
namespace {

using TriggerTest = SqlScriptTest;

// The steps share one table and build on each other, so their order matters: the refused CREATEs
// must leave the name a free for the first one that succeeds, and that trigger must exist for the
// duplicate, replace and drop steps after it.
TEST_F(TriggerTest, CreateAndDropChecks) {
  run("CREATE TABLE t (id int PRIMARY KEY, x int)");
  run("CREATE FUNCTION tf() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; END $$");
  // A function that exists but returns void separates the wrong return type (42P13) from a
  // function that is not found (42883).
  run("CREATE FUNCTION vf() RETURNS void LANGUAGE plpgsql AS $$ BEGIN END $$");
  // WHEN conditions are checked when the trigger is created, not when it first fires: unknown
  // columns, a non-boolean result and the literal 'x' compared with an int all fail at CREATE. OLD
  // is refused for a trigger on INSERT alone but accepted on INSERT OR UPDATE. IF EXISTS forgives
  // a missing trigger, yet a missing table is still an error.
  script(R"(
statement error 42883 function nope() does not exist
CREATE TRIGGER a BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION nope()

statement error 42P13 function vf must return type trigger
CREATE TRIGGER a BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION vf()

statement error 42809 "t" is a table; tables cannot have INSTEAD OF triggers
CREATE TRIGGER a INSTEAD OF INSERT ON t FOR EACH ROW EXECUTE FUNCTION tf()

statement error 42P01
CREATE TRIGGER a BEFORE INSERT ON missing FOR EACH ROW EXECUTE FUNCTION tf()

statement error 42703 column "nope" of relation "t" does not exist
CREATE TRIGGER a BEFORE UPDATE OF nope ON t FOR EACH ROW EXECUTE FUNCTION tf()

statement error 42601 statement triggers cannot have WHEN conditions
CREATE TRIGGER a AFTER INSERT ON t FOR EACH STATEMENT WHEN (true) EXECUTE FUNCTION tf()

statement error 42P10 INSERT trigger's WHEN condition cannot reference OLD values
CREATE TRIGGER a BEFORE INSERT ON t FOR EACH ROW WHEN (OLD.x > 0) EXECUTE FUNCTION tf()

statement error 42P10 DELETE trigger's WHEN condition cannot reference NEW values
CREATE TRIGGER a BEFORE DELETE ON t FOR EACH ROW WHEN (new.x IS NULL) EXECUTE FUNCTION tf()

statement error 42703
CREATE TRIGGER a BEFORE INSERT ON t FOR EACH ROW WHEN (new.nosuch > 0) EXECUTE FUNCTION tf()

statement error 42804 argument of WHEN must be type boolean, not type int
CREATE TRIGGER a BEFORE INSERT ON t FOR EACH ROW WHEN (new.x + 1) EXECUTE FUNCTION tf()

statement error 22P02
CREATE TRIGGER a BEFORE UPDATE ON t FOR EACH ROW WHEN (old.x > 'x') EXECUTE FUNCTION tf()

statement ok
CREATE TRIGGER a BEFORE INSERT OR UPDATE ON t FOR EACH ROW WHEN (OLD.x > 0) EXECUTE FUNCTION tf()

statement error 42710 trigger "a" for relation "t" already exists
CREATE TRIGGER a BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION tf()

statement ok
CREATE OR REPLACE TRIGGER a BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION tf()

statement error 0A000 INSTEAD OF triggers must be FOR EACH ROW
CREATE TRIGGER b INSTEAD OF INSERT ON t EXECUTE FUNCTION tf()

statement ok
DROP TRIGGER a ON t

statement error 42704 trigger "a" for table "t" does not exist
DROP TRIGGER a ON t

statement ok
DROP TRIGGER IF EXISTS a ON t

statement error 42P01
DROP TRIGGER IF EXISTS a ON missing
)");
  // The table and the function exist and the name c is free, so the lack of an admin key is the
  // one thing left to refuse.
  EXPECT_EQ(fail("CREATE TRIGGER c BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION tf()", user).message,
            "creating triggers needs an admin key");
}

// Covers what a BEFORE row trigger may hand back: a changed row, NULL to cancel the row, or no
// RETURN at all, which is an error.
TEST_F(TriggerTest, BeforeRowTriggersChangeOrCancelRows) {
  // NOT NULL and the CHECK are there to show that constraints judge the row the triggers leave
  // behind, not the row the statement supplied.
  run("CREATE TABLE t (id int PRIMARY KEY, x int NOT NULL, note text, CHECK (x < 100))");
  // Triggers of one event run in name order, each seeing the row left by the one before: for (1,
  // 5), a_set doubles x to 10 and writes the note, then b_check appends "then 10". The row with x
  // = -1 is cancelled, so it is neither stored nor returned. An x of 60 would pass the CHECK but
  // is doubled to 120 and fails. Replacing b_check changes what the existing trigger runs, without
  // creating the trigger again. The later UPDATE turns 20 into 40 and its note has no "then" part,
  // as b_check fires on INSERT alone.
  script(R"(
statement ok
CREATE FUNCTION a_set() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.x < 0 THEN RETURN NULL; END IF; NEW.x := NEW.x * 2; NEW.note := tg_op || ' ' || tg_when || ' ' || tg_level || ' ' || tg_name || ' ' || tg_table_name; RETURN NEW; END $$

statement ok
CREATE FUNCTION b_check() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.note := NEW.note || ' then ' || NEW.x; RETURN NEW; END $$

statement ok
CREATE TRIGGER a_set BEFORE INSERT OR UPDATE ON t FOR EACH ROW EXECUTE FUNCTION a_set()

statement ok
CREATE TRIGGER b_check BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION b_check()

query
INSERT INTO t VALUES (1, 5, NULL), (2, -1, NULL) RETURNING id
----
1

query
SELECT id, x, note FROM t
----
1|10|INSERT BEFORE ROW a_set t then 10

statement error 23514
INSERT INTO t VALUES (3, 60, NULL)

statement ok
CREATE OR REPLACE FUNCTION b_check() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.x := NULL; RETURN NEW; END $$

statement error 23502
INSERT INTO t VALUES (4, 1, NULL)

statement ok
CREATE OR REPLACE FUNCTION b_check() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.x := 'abc'; RETURN NEW; END $$

statement error 22P02
INSERT INTO t VALUES (4, 1, NULL)

statement ok
UPDATE t SET x = 20 WHERE id = 1

query
SELECT x, note FROM t
----
40|UPDATE BEFORE ROW a_set t

statement ok
CREATE FUNCTION keep_none() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF OLD.id = 1 THEN RETURN NULL; END IF; RETURN OLD; END $$

statement ok
CREATE TRIGGER guard BEFORE DELETE ON t FOR EACH ROW EXECUTE FUNCTION keep_none()

query
DELETE FROM t RETURNING id
----

query
SELECT count(*) FROM t
----
1

statement ok
CREATE FUNCTION no_ret() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NULL; END $$

statement ok
CREATE TRIGGER z BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION no_ret()

statement error 2F005 control reached end of trigger procedure without RETURN
UPDATE t SET x = 1
)");
}

// Checks the firing order of statement and row triggers, the trigger variables, and the two
// filters on updates, UPDATE OF and WHEN.
TEST_F(TriggerTest, AfterTriggersStatementTriggersAndConditions) {
  run("CREATE TABLE t (id int PRIMARY KEY, a int, b int)");
  run("CREATE TABLE audit (n int, what text)");
  run("CREATE TABLE seq (n int PRIMARY KEY)");
  // The counter needs this row: log_it adds 1 with an UPDATE, which would touch nothing in an
  // empty table and leave k NULL.
  run("INSERT INTO seq VALUES (0)");
  // log_it numbers its audit rows from seq, so ORDER BY n shows the firing order: the BEFORE
  // statement trigger, both AFTER row firings, then the AFTER statement trigger. s_after has no
  // FOR EACH clause and so fires per statement. tg_argv counts from 0, which makes tg_argv[1] the
  // 'y'. Of the three updates, b = 5 fires cond (5 > 1) but not cols; a = a fires cols, because a
  // is named in SET though its value stays the same; b = 0 fires neither, since b goes down in
  // both rows.
  script(R"(
statement ok
CREATE FUNCTION log_it() RETURNS trigger LANGUAGE plpgsql AS $$ DECLARE k int; BEGIN UPDATE seq SET n = n + 1; SELECT n INTO k FROM seq; INSERT INTO audit VALUES (k, tg_name || ':' || tg_op || ':' || tg_level || ':' || coalesce(NEW.id::text, OLD.id::text, '-') || ':' || tg_nargs || ':' || coalesce(tg_argv[1], '-')); RETURN NULL; END $$

statement ok
CREATE TRIGGER r_after AFTER INSERT OR DELETE ON t FOR EACH ROW EXECUTE FUNCTION log_it('x', 'y')

statement ok
CREATE TRIGGER s_after AFTER INSERT ON t EXECUTE FUNCTION log_it()

statement ok
CREATE TRIGGER s_before BEFORE INSERT ON t FOR EACH STATEMENT EXECUTE FUNCTION log_it()

statement ok
CREATE TRIGGER cols AFTER UPDATE OF a ON t FOR EACH ROW EXECUTE FUNCTION log_it()

statement ok
CREATE TRIGGER cond AFTER UPDATE ON t FOR EACH ROW WHEN (new.b > old.b) EXECUTE FUNCTION log_it()

statement ok
INSERT INTO t VALUES (1, 1, 1), (2, 2, 2)

query
SELECT n, what FROM audit ORDER BY n
----
1|s_before:INSERT:STATEMENT:-:0:-
2|r_after:INSERT:ROW:1:2:y
3|r_after:INSERT:ROW:2:2:y
4|s_after:INSERT:STATEMENT:-:0:-

statement ok
DELETE FROM audit

statement ok
UPDATE t SET b = 5 WHERE id = 1

statement ok
UPDATE t SET a = a WHERE id = 2

statement ok
UPDATE t SET b = 0

query
SELECT what FROM audit ORDER BY n
----
cond:UPDATE:ROW:1:0:-
cols:UPDATE:ROW:2:0:-

statement ok
DELETE FROM audit

statement ok
DO $$ BEGIN DELETE FROM t WHERE id = 2; END $$

query
SELECT what FROM audit
----
r_after:DELETE:ROW:2:2:y
)");
}

// NEW is made from the table's columns as they are when the statement runs, also when one
// trigger function serves tables of different shapes within one statement.
TEST_F(TriggerTest, RowShapeFollowsTheTable) {
  // An insert into t fires stamp, which inserts id + 100 into u and so fires the same function
  // again for a table with note in another position. Dropping note and adding it back after pad
  // moves the column and clears rows 1 and 2, hence their NULLs. The DO block inserts row 4 with
  // pad present and row 5 after it is dropped, so the row shape must also change within one outer
  // statement. The rows in u keep their notes throughout.
  script(R"(
statement ok
CREATE TABLE t (id int PRIMARY KEY, note text)

statement ok
CREATE TABLE u (note text, id int PRIMARY KEY, n int)

statement ok
CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.note := tg_table_name || ' ' || NEW.id; IF tg_table_name = 't' THEN INSERT INTO u (id) VALUES (NEW.id + 100); END IF; RETURN NEW; END $$

statement ok
CREATE TRIGGER stamp BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION stamp()

statement ok
CREATE TRIGGER stamp BEFORE INSERT ON u FOR EACH ROW EXECUTE FUNCTION stamp()

statement ok
INSERT INTO t VALUES (1, NULL), (2, NULL)

statement ok
ALTER TABLE t DROP COLUMN note

statement ok
ALTER TABLE t ADD COLUMN pad int

statement ok
ALTER TABLE t ADD COLUMN note text

statement ok
INSERT INTO t (id) VALUES (3)

statement ok
DO $$ BEGIN INSERT INTO t (id) VALUES (4); ALTER TABLE t DROP COLUMN pad; INSERT INTO t (id) VALUES (5); END $$

query
SELECT id, note FROM t ORDER BY id
----
1|NULL
2|NULL
3|t 3
4|t 4
5|t 5

query
SELECT id, note, n FROM u ORDER BY id
----
101|u 101|NULL
102|u 102|NULL
103|u 103|NULL
104|u 104|NULL
105|u 105|NULL
)");
}

// A statement writes rows in the layout its table had when it began: a trigger or a function
// it runs may not change that table's columns, indexes or rows under it, only other tables.
TEST_F(TriggerTest, TablesBeingWrittenKeepTheirLayout) {
  // Layout changes are tried from an expression in VALUES, from a WHERE clause, and from BEFORE
  // and AFTER triggers; change_u picks ALTER, CREATE INDEX or TRUNCATE by the operation that fired
  // it. The row 1|1|one read afterwards shows that the refused statements, the DELETE included,
  // left nothing behind. b_change has to be dropped before the next INSERT, which it would
  // otherwise fail. The closing SELECT drop_a() succeeds because no statement is writing u at that
  // point.
  script(R"(
statement ok
CREATE TABLE u (id int PRIMARY KEY, a int, b text)

statement ok
CREATE TABLE other (id int PRIMARY KEY, a int)

statement ok
INSERT INTO u VALUES (1, 1, 'one')

statement ok
CREATE FUNCTION drop_a() RETURNS int LANGUAGE plpgsql AS $$ BEGIN ALTER TABLE u DROP COLUMN a; RETURN 7; END $$

statement ok
CREATE FUNCTION change_u() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF tg_op = 'INSERT' THEN ALTER TABLE u DROP COLUMN a; ELSIF tg_op = 'UPDATE' THEN CREATE INDEX u_b ON u (b); ELSE TRUNCATE u; END IF; RETURN NULL; END $$

statement ok
CREATE FUNCTION change_other() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN ALTER TABLE other ADD COLUMN c int; RETURN NEW; END $$

statement error 55006 cannot ALTER TABLE "u" because it is being used by active queries in this session
INSERT INTO u VALUES (2, drop_a(), 'two')

statement error 55006 cannot ALTER TABLE "u" because it is being used by active queries in this session
UPDATE u SET b = 'x' WHERE a = drop_a()

statement ok
CREATE TRIGGER b_change BEFORE INSERT OR UPDATE ON u FOR EACH ROW EXECUTE FUNCTION change_u()

statement ok
CREATE TRIGGER a_change AFTER DELETE ON u FOR EACH ROW EXECUTE FUNCTION change_u()

statement error 55006 cannot ALTER TABLE "u" because it is being used by active queries in this session
INSERT INTO u VALUES (2, 2, 'two')

statement error 55006 cannot CREATE INDEX on "u" because it is being used by active queries in this session
UPDATE u SET b = 'uno'

statement error 55006 cannot TRUNCATE "u" because it is being used by active queries in this session
DELETE FROM u

query
SELECT id, a, b FROM u
----
1|1|one

statement ok
CREATE TRIGGER b_other BEFORE INSERT ON u FOR EACH ROW EXECUTE FUNCTION change_other()

statement ok
DROP TRIGGER b_change ON u

statement ok
INSERT INTO u VALUES (2, 2, 'two')

query
SELECT id, a, b FROM u ORDER BY id
----
1|1|one
2|2|two

statement ok
SELECT drop_a()

query
SELECT * FROM u ORDER BY id
----
1|one
2|two
)");
  // The table began with two columns, and the one successful INSERT into u fired change_other
  // once, adding c. A second firing would try to add c again.
  EXPECT_EQ(run("SELECT * FROM other").columns.size(), 3u);
}

// A WHEN condition is evaluated for each row of a statement, over the columns the table has
// when the statement runs.
TEST_F(TriggerTest, ConditionsSeeEachRowAndTheTableAsItIs) {
  // Each INSERT supplies four rows, so the condition has to be evaluated afresh per row: 2 and 4
  // are marked, 1 and 3 are not. Dropping note and adding it again moves k from second place to
  // first; a condition still bound to the old positions would read note in place of k. The drop
  // also clears the earlier marks, so the last query looks at k > 4 alone.
  script(R"(
statement ok
CREATE TABLE w (note text, k int PRIMARY KEY)

statement ok
CREATE FUNCTION mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.note := 'even'; RETURN NEW; END $$

statement ok
CREATE TRIGGER mark BEFORE INSERT ON w FOR EACH ROW WHEN (NEW.k % 2 = 0) EXECUTE FUNCTION mark()

statement ok
INSERT INTO w (k) SELECT g FROM generate_series(1, 4) AS g

query
SELECT k, note FROM w ORDER BY k
----
1|NULL
2|even
3|NULL
4|even

statement ok
ALTER TABLE w DROP COLUMN note

statement ok
ALTER TABLE w ADD COLUMN note text

statement ok
INSERT INTO w (k) SELECT g FROM generate_series(5, 8) AS g

query
SELECT k, note FROM w WHERE k > 4 ORDER BY k
----
5|NULL
6|even
7|NULL
8|even
)");
}

// A trigger that writes rows its own statement chose but has not reached yet: the
// statement takes those rows as they are then, so a deleted row stays deleted and no index
// entry is left over from values a row no longer holds.
TEST_F(TriggerTest, RowsWrittenByATriggerAreTakenAsTheyAreNow) {
  // The UPDATE chooses rows 1, 2 and 3. While row 1 is handled, meddle sets v of row 2 to 200 and
  // deletes row 3, so the statement returns 11|1 and 12|200 and no row 13. The nested writes fire
  // the trigger again, but with old.id 2 or 3 it does nothing more. The DELETE repeats this and
  // returns 1 and 2. A trigger that changes the very row being handled is an error instead
  // (27000). The last trigger is limited to UPDATE OF id so that its own update of v does not fire
  // it again.
  script(R"(
statement ok
CREATE TABLE t (id int PRIMARY KEY, v int)

statement ok
CREATE INDEX t_v ON t (v)

statement ok
INSERT INTO t VALUES (1, 1), (2, 2), (3, 3), (4, 4)

statement ok
CREATE FUNCTION meddle() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF old.id = 1 THEN UPDATE t SET v = 200 WHERE id = 2; DELETE FROM t WHERE id = 3; END IF; IF tg_op = 'DELETE' THEN RETURN old; END IF; RETURN new; END $$

statement ok
CREATE TRIGGER m BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION meddle()

query
UPDATE t SET id = id + 10 WHERE id < 4 RETURNING id, v
----
11|1
12|200

query
SELECT id, v FROM t ORDER BY id
----
4|4
11|1
12|200

query
SELECT id FROM t WHERE v = 200
----
12

statement ok
DROP TRIGGER m ON t

statement ok
INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)

statement ok
CREATE TRIGGER d BEFORE DELETE ON t FOR EACH ROW EXECUTE FUNCTION meddle()

query
DELETE FROM t WHERE id < 4 RETURNING id
----
1
2

statement ok
CREATE FUNCTION itself() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE t SET v = v + 1000 WHERE id = old.id; IF tg_op = 'DELETE' THEN RETURN old; END IF; RETURN new; END $$

statement ok
CREATE TRIGGER i BEFORE DELETE ON t FOR EACH ROW EXECUTE FUNCTION itself()

statement error 27000 tuple to be deleted was already modified by an operation triggered by the current command
DELETE FROM t WHERE id = 4

statement ok
DROP TRIGGER i ON t

statement ok
CREATE TRIGGER i BEFORE UPDATE OF id ON t FOR EACH ROW EXECUTE FUNCTION itself()

statement error 27000 tuple to be updated was already modified by an operation triggered by the current command
UPDATE t SET id = 5 WHERE id = 4
)");
  // Query results alone could miss a stale index entry, so the stored data is also checked as a
  // whole.
  auto report = db->verify();
  ASSERT_TRUE(report) << report.error().message;
  // The streamed message is evaluated when the expectation fails, which means issues is not empty
  // and front() is valid.
  EXPECT_TRUE(report->issues.empty()) << report->issues.front().detail;
  // Rows 4, 11 and 12 are left: 1, 2 and 3 were deleted, and both statements on row 4 failed.
  EXPECT_EQ(run("SELECT count(*) FROM t WHERE v > 0").rows.at(0).at(0).to_text(), "3");
}

// The trigger's own UPDATE fires it again with no condition to end the chain, so the engine's
// nesting limit has to stop it with 54001.
TEST_F(TriggerTest, NestingIsBounded) {
  run("CREATE TABLE t (id int PRIMARY KEY, n int)");
  // A row trigger needs a row to fire for; with an empty table the UPDATE would simply succeed.
  run("INSERT INTO t VALUES (1, 0)");
  run("CREATE FUNCTION again() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN UPDATE t SET n = n + 1; RETURN NULL; END $$");
  run("CREATE TRIGGER again AFTER UPDATE ON t FOR EACH ROW EXECUTE FUNCTION again()");
  EXPECT_EQ(fail("UPDATE t SET n = 1").code, "54001");
  // The error undoes the outermost update as well as the nested ones, so n is back at 0, not at 1
  // or at the depth reached.
  EXPECT_EQ(run("SELECT n FROM t").rows[0][0].as_int(), 0);
}

}  // namespace
}  // namespace tarvik::core::testing

namespace tarvik::core::testing {
namespace {

TEST_F(TriggerTest, DisabledTriggersDoNotFire) {
  run("CREATE TABLE t (id int PRIMARY KEY, x int)");
  run("CREATE FUNCTION cancel() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$");
  run("CREATE TRIGGER a_cancel BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION cancel()");
  // The trigger cancels this insert, which leaves id 1 free for the same insert once the trigger
  // is disabled.
  run("INSERT INTO t VALUES (1, 1)");
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_int(), 0);
  // Edits the table definition directly instead of through SQL. A failed ASSERT inside the lambda
  // leaves just the lambda, and the test carries on after it.
  change_table("t", [](TableDef& d) { ASSERT_TRUE(set_trigger_enabled(d, "a_cancel", false)); });
  run("INSERT INTO t VALUES (1, 1)");
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_int(), 1);
  // An unknown trigger name is an error, while "all" is accepted in place of a name and switches
  // a_cancel back on.
  change_table("t", [](TableDef& d) {
    EXPECT_EQ(set_trigger_enabled(d, "nope", true).error().message, "trigger \"nope\" for table \"t\" does not exist");
    ASSERT_TRUE(set_trigger_enabled(d, "all", true));
  });
  run("INSERT INTO t VALUES (2, 2)");
  // Still 1: the trigger is enabled again and cancelled the row with id 2.
  EXPECT_EQ(run("SELECT count(*) FROM t").rows[0][0].as_int(), 1);
}

}  // namespace
}  // namespace tarvik::core::testing

namespace tarvik::core::testing {
namespace {

TEST_F(TriggerTest, TruncateFiresStatementTriggersAndUpsertFiresUpdateTriggers) {
  run("CREATE TABLE t (id int PRIMARY KEY, x int)");
  run("CREATE TABLE audit (n int PRIMARY KEY, what text)");
  // Writes one audit row per firing, numbered by the rows already there plus one; the aggregate
  // without GROUP BY yields a row even while audit is empty, so numbering starts at 1. The
  // subquery counts t as it stands at that moment, which tells a firing before the change from one
  // after it.
  run("CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO audit SELECT count(*) + 1, tg_when || ' ' || tg_op || ' ' || (SELECT count(*) FROM t) FROM audit; RETURN NULL; END $$");
  // Without a FOR EACH clause this is a statement trigger, so it fires once for the TRUNCATE
  // however many rows t holds.
  run("CREATE TRIGGER a BEFORE TRUNCATE ON t EXECUTE FUNCTION note()");
  run("CREATE TRIGGER b AFTER TRUNCATE ON t EXECUTE FUNCTION note()");
  run("INSERT INTO t VALUES (1, 1), (2, 2)");
  run("TRUNCATE t");
  auto r = run("SELECT what FROM audit ORDER BY n");
  ASSERT_EQ(r.rows.size(), 2u);
  // Both rows are still visible to the BEFORE trigger; the AFTER trigger finds the table empty.
  EXPECT_EQ(r.rows[0][0].to_text(), "BEFORE TRUNCATE 2");
  EXPECT_EQ(r.rows[1][0].to_text(), "AFTER TRUNCATE 0");

  // The update of a conflicting row is an update: its BEFORE row trigger runs, and its NULL
  // cancels the change.
  run("INSERT INTO t VALUES (1, 1)");
  // Reuses note() as a row trigger, where its RETURN NULL now matters: on a BEFORE row trigger it
  // drops the change.
  run("CREATE TRIGGER c BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION note()");
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET x = 5").row_count, 0u);
  EXPECT_EQ(run("SELECT x FROM t").rows.at(0)[0].to_text(), "1");
  // The newest audit row proves that the trigger ran, so the unchanged x comes from its NULL and
  // not from a skipped update. The 1 is the single row in t.
  EXPECT_EQ(run("SELECT what FROM audit ORDER BY n DESC LIMIT 1").rows.at(0)[0].to_text(), "BEFORE UPDATE 1");
  // With DO NOTHING the conflict on id 1 is passed over without an error.
  run("INSERT INTO t VALUES (1, 1) ON CONFLICT (id) DO NOTHING");
}

}  // namespace
}  // namespace tarvik::core::testing
