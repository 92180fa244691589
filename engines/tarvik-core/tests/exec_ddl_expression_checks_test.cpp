// What a definition's expressions may hold, checked when the definition is written: a
// subquery would be read only when the table's texts are compiled, never when the tables it
// reads change, and a result that is not a truth value (or not the column's type) would fail
// every later write instead of the statement that wrote it.

#include "sql_script.hpp"

namespace tarvik::core::testing {
namespace {

using ExprChecks = SqlScriptTest;

// A CHECK is judged by the type of its expression, not by its value: a + 1 and coalesce(d, 1) are
// refused as int, while NULL and the literal 'true' are accepted because they can be read as
// booleans. The same rules hold for CREATE TABLE and for ALTER TABLE ... ADD CONSTRAINT.
TEST_F(ExprChecks, ChecksHoldNoSubqueryAndGiveTruthValues) {
  // The refused statements reuse the name t, so the later CREATE TABLE t succeeds only if none of
  // them left a table behind. Literals are converted when the definition is written, hence 22P02
  // for a > 'x'. Arithmetic on columns is not run then, so d / 0 > a is accepted. The INSERT gives
  // only a, so b, c and d are NULL and the check on d does not fail it.
  script(R"(
statement ok
CREATE TABLE u (x int)

statement error 0A000 cannot use subquery in check constraint
CREATE TABLE t (a int CHECK (a IN (SELECT x FROM u)))

statement error 0A000 cannot use subquery in check constraint
CREATE TABLE t (a int, CHECK (EXISTS (SELECT 1 FROM u WHERE x = a)))

statement error 0A000 cannot use subquery in check constraint
CREATE TABLE t (a int, CONSTRAINT c CHECK (a < (SELECT 5)))

statement error 42804 argument of CHECK must be type boolean, not type int
CREATE TABLE t (a int CHECK (a + 1))

statement error 42804 argument of CHECK must be type boolean, not type text
CREATE TABLE t (a text, CHECK (a))

statement error 42804 argument of CHECK must be type boolean, not type int
CREATE TABLE t (a int CHECK (1))

statement error 22P02
CREATE TABLE t (a int CHECK (a > 'x'))

statement error 22P02
CREATE TABLE t (a int CHECK (a > 'x'::int))

statement error 22007 invalid date: "soon"
CREATE TABLE t (a int, b date, CHECK (a > 0 AND b BETWEEN '2024-01-01' AND 'soon'))

statement ok
CREATE TABLE t (a int CHECK (a > 0), b text CHECK (NULL), c int CHECK ('true'), d int CHECK (d / 0 > a))

statement ok
INSERT INTO t (a) VALUES (1)

statement error 0A000 cannot use subquery in check constraint
ALTER TABLE t ADD CONSTRAINT s CHECK (a IN (SELECT x FROM u))

statement error 42804 argument of CHECK must be type boolean, not type int
ALTER TABLE t ADD CONSTRAINT n CHECK (a * 2)

statement error 42804 argument of CHECK must be type boolean, not type int
ALTER TABLE t ADD CONSTRAINT n CHECK (coalesce(d, 1))

statement error 22P02
ALTER TABLE t ADD CONSTRAINT n CHECK (a IN (1, 'two'))

statement ok
ALTER TABLE t ADD CONSTRAINT ok CHECK (CASE WHEN a > 0 THEN true ELSE a < 0 END)

query
SELECT a FROM t
----
1
)");
}

// A default has to fit its column when it is written. The literal '12' is converted for an int
// column and 5 for a text column, but true or now() is refused for an int column because its type
// does not match. An enum column also compares the literal with its labels, so 'zz' is refused and
// 'it''s' is accepted.
TEST_F(ExprChecks, DefaultsHoldNoSubqueryAndFitTheirColumn) {
  // The default 1 / 0 of column e passes because its type is right and it is not evaluated at
  // definition time. The INSERT into t therefore supplies e itself, since using that default would
  // divide by zero. The final row 12|1|5 also shows that the refused SET DEFAULT statements left
  // the first default of a in place: 12 comes from '12' and 5 from the default of d.
  script(R"(
statement ok
CREATE TABLE u (x int)

statement error 0A000 cannot use subquery in DEFAULT expression
CREATE TABLE t (a int DEFAULT (SELECT max(x) FROM u), b int)

statement error 0A000 cannot use subquery in DEFAULT expression
CREATE TABLE t (a bool DEFAULT EXISTS (SELECT 1 FROM u), b int)

statement error 22P02
CREATE TABLE t (a int DEFAULT 'abc', b int)

statement error 42804 column "a" is of type int but default expression is of type bool
CREATE TABLE t (a int DEFAULT true, b int)

statement error 42804 column "a" is of type int but default expression is of type timestamp
CREATE TABLE t (a int DEFAULT now(), b int)

statement ok
CREATE TABLE t (a int DEFAULT '12', b int, c float DEFAULT random(), d text DEFAULT 5, e int DEFAULT 1 / 0)

statement error 0A000 cannot use subquery in DEFAULT expression
ALTER TABLE t ALTER COLUMN a SET DEFAULT (SELECT 1)

statement error 22P02
ALTER TABLE t ALTER COLUMN a SET DEFAULT 'x'

statement error 22P02
ALTER TABLE t ALTER COLUMN a SET DEFAULT 'x'::int

statement error 0A000 cannot use subquery in DEFAULT expression
ALTER TABLE t ADD COLUMN f int DEFAULT (SELECT 1)

statement error 42804 column "f" is of type bool but default expression is of type int
ALTER TABLE t ADD COLUMN f bool DEFAULT 1

statement ok
CREATE TYPE mood AS ENUM ('calm', 'it''s')

statement error 22P02 invalid input value for enum mood: "zz"
CREATE TABLE m (a mood DEFAULT 'zz')

statement ok
CREATE TABLE m (a mood DEFAULT 'it''s', b int)

statement ok
INSERT INTO m (b) VALUES (1)

statement ok
INSERT INTO t (b, e) VALUES (1, 0)

query
SELECT a, b, d FROM t
----
12|1|5
)");
}

// Index predicates and both policy clauses follow the boolean rule that CHECK has. The error names
// WHERE for an index and POLICY for either clause, USING or WITH CHECK.
TEST_F(ExprChecks, IndexPredicatesAndPoliciesGiveTruthValues) {
  // Whether a literal is accepted depends on the column it is compared with: b > 'x' is fine for
  // text, while a > 'x' gives 22P02 for int. An indexed expression is checked for bad literals as
  // well, as (a + 'x'::int) shows. The names i and p are free for the final statements because the
  // refused ones stored nothing.
  script(R"(
statement ok
CREATE TABLE t (a int, b text)

statement error 42804 argument of WHERE must be type boolean, not type int
CREATE INDEX i ON t (a) WHERE a + 1

statement error 42804 argument of WHERE must be type boolean, not type text
CREATE UNIQUE INDEX i ON t (a) WHERE b

statement error 42804 argument of POLICY must be type boolean, not type int
CREATE POLICY p ON t USING (a + 1)

statement error 42804 argument of POLICY must be type boolean, not type text
CREATE POLICY p ON t FOR INSERT WITH CHECK (b)

statement error 22P02
CREATE INDEX i ON t (a) WHERE a > 'x'

statement error 22P02
CREATE INDEX i ON t ((a + 'x'::int))

statement error 22P02
CREATE POLICY p ON t USING (a = 'x')

statement ok
CREATE INDEX i ON t (a) WHERE a > '0' AND b > 'x'

statement ok
CREATE POLICY p ON t USING (a > 0) WITH CHECK (b IS NOT NULL)

statement ok
INSERT INTO t VALUES (1, 'x')
)");
}

// Definitions written before these checks existed stay readable and writable.
TEST_F(ExprChecks, StoredDefinitionsOfTheOldFormStillLoad) {
  run("CREATE TABLE u (x int)");
  run("INSERT INTO u VALUES (1)");
  run("CREATE TABLE t (a int, b int)");
  // The definition is edited in place because the DDL path would now refuse both texts with 0A000.
  change_table("t", [](TableDef& def) {
    def.checks.push_back(CheckDef{"t_check", "a IN (SELECT x FROM u)"});
    def.columns[1].default_sql = "(SELECT max(x) FROM u)";
  });
  // Column b is left out, so its old default runs and gives max(x) = 1. The old check passes
  // because 1 is in u; the 2 below is not, hence 23514.
  run("INSERT INTO t (a) VALUES (1)");
  EXPECT_EQ(fail("INSERT INTO t (a) VALUES (2)").code, "23514");
  auto rows = run("SELECT a, b FROM t").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].as_int(), 1);
  // The old check can be dropped, and a new constraint added beside the old default.
  run("ALTER TABLE t DROP CONSTRAINT t_check");
  // The stored row has a = 1, so the new check holds for it.
  run("ALTER TABLE t ADD CONSTRAINT c CHECK (a > 0)");
  // The value 2 failed under the old check and is accepted now; b is still filled by the old
  // subquery default.
  run("INSERT INTO t (a) VALUES (2)");
}

}  // namespace
}  // namespace tarvik::core::testing
