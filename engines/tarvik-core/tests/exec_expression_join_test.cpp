// A join on `=` of an expression over each side (`a.k = b.k + 0`, `a.k::text = b.s`,
// `lower(a.s) = lower(b.s)`) hashes the two sides' values instead of checking every pair. Its
// answers are those of the same condition written so that it is checked on every pair
// (wrapped in IS TRUE), and an operand that fails for some row fails the join as the checked
// pairs do.

#include <gtest/gtest.h>

#include "exec_dml_fixture.hpp"
#include "tarvik-core/exec/from.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using Rows = std::vector<std::vector<Value>>;

class ExpressionJoinTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    // k repeats and is null on every ninth row; n is numeric with halves; s is k as text.
    run("CREATE TABLE a (id int PRIMARY KEY, k int, n numeric, s text)");
    run("INSERT INTO a SELECT g, CASE WHEN g % 9 = 0 THEN NULL ELSE g % 120 END, (g % 50) / 2.0, (g % 80)::text "
        "FROM generate_series(1, 400) g");
    run("CREATE TABLE b (id int PRIMARY KEY, k int, n numeric, s text, z int)");
    run("INSERT INTO b SELECT g, CASE WHEN g % 11 = 0 THEN NULL ELSE g * 7 % 150 END, g % 30, "
        "CASE WHEN g % 13 = 0 THEN NULL ELSE (g % 90)::text END, g % 5 FROM generate_series(1, 300) g");
    run("CREATE TABLE e (id int PRIMARY KEY, k int)");
    // c's names are its own, so that unqualified names place themselves.
    run("CREATE TABLE c (cid int PRIMARY KEY, ck int, title text)");
    run("INSERT INTO c SELECT g, CASE WHEN g % 7 = 0 THEN NULL ELSE g % 90 END, (g % 60)::text "
        "FROM generate_series(1, 200) g");
  }
};

TEST_F(ExpressionJoinTest, AnswersAsEveryPairChecked) {
  struct Case {
    std::string condition;
    std::string from = "a JOIN b";
    bool hashed = true;
  };
  const Case cases[] = {
      {"a.k = b.k + 0"},
      {"a.k + 1 = b.k + 1"},
      {"b.k - 0 = a.k"},
      {"a.k::text = b.s"},
      {"a.s = b.k::text"},
      // int against numeric: 2 and 2.0 are one key.
      {"a.n = b.n * 1"},
      {"a.k = b.k + 0 AND a.s = b.s"},
      {"a.k = b.k + 0 AND a.id > b.id"},
      {"a.k = b.k + 0", "a LEFT JOIN b"},
      {"a.k::text = b.s", "a LEFT JOIN b"},
      // Built-in functions whose value depends on their arguments alone; a null from
      // coalesce's arguments is a key like any other.
      {"lower(a.s) = lower(b.s)"},
      {"upper(a.s) || 'X' = upper(b.s || 'x')"},
      {"coalesce(a.k, 0) = coalesce(b.k, 0)"},
      {"abs(a.k - 60) = b.k AND length(a.s) = length(b.s)"},
      {"lower(a.s) = b.s", "a LEFT JOIN b"},
      // Not one side against the other, or not the same on every evaluation: each pair.
      {"a.k + b.k = 100", "a JOIN b", false},
      {"a.k = b.k + a.id", "a JOIN b", false},
      {"a.k = floor(b.k + random() * 0)", "a JOIN b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition + " / " + c.from);
    const std::string select = "SELECT a.id, b.id FROM " + c.from + " ON ";
    const std::string order = " ORDER BY 1, 2";
    const std::uint64_t before = join_pairs_considered();
    auto got = run(select + c.condition + order).rows;
    const std::uint64_t pairs = join_pairs_considered() - before;
    auto checked = run(select + "(" + c.condition + ") IS TRUE" + order).rows;
    EXPECT_EQ(got, checked);
    EXPECT_FALSE(got.empty());
    if (c.hashed)
      EXPECT_LT(pairs, 400u * 300u / 10);
    else
      EXPECT_EQ(pairs, 400u * 300u);
  }
  // A condition of the WHERE clause over two tables of FROM is hashed the same way.
  for (const char* condition : {"a.k = b.k + 0", "lower(a.s) = lower(b.s)"}) {
    SCOPED_TRACE(condition);
    const std::uint64_t before = join_pairs_considered();
    auto got = run(std::string("SELECT a.id, b.id FROM a, b WHERE ") + condition + " ORDER BY 1, 2").rows;
    EXPECT_LT(join_pairs_considered() - before, 400u * 300u / 10);
    EXPECT_EQ(got, run(std::string("SELECT a.id, b.id FROM a JOIN b ON (") + condition + ") IS TRUE ORDER BY 1, 2").rows);
  }
  // A stored function may give another value each time it is called: every pair.
  run("CREATE FUNCTION same(x int) RETURNS int AS 'SELECT x' LANGUAGE sql");
  const std::string stored = "SELECT a.id, b.id FROM a JOIN b ON a.k = same(b.k) ORDER BY 1, 2";
  EXPECT_NE(explain(stored).find("Nested loop inner join"), std::string::npos) << explain(stored);
  EXPECT_EQ(run(stored).rows, run("SELECT a.id, b.id FROM a JOIN b ON (a.k = b.k) IS TRUE ORDER BY 1, 2").rows);
}

// A name the join's inputs hold once is placed on its side whether it is qualified or not, in
// the run and in EXPLAIN alike.
TEST_F(ExpressionJoinTest, UnqualifiedNamesArePlacedAmongTheInputs) {
  struct Case {
    std::string from;
    std::string condition;
    std::uint64_t all_pairs;  // 0: hashed
  };
  const Case cases[] = {
      {"a JOIN c", "a.k = ck + 0", 0},
      {"a JOIN c", "ck + 0 = k", 0},
      {"a JOIN c", "s || '' = title", 0},
      {"a JOIN c", "k = ck + 0 AND id > cid", 0},
      {"a LEFT JOIN c", "title = s || ''", 0},
      {"c JOIN a", "k::text = title", 0},
      {"a JOIN b ON a.id = b.id JOIN c", "z = ck - 1", 0},
      {"a JOIN c", "lower(s) = title", 0},
      // A volatile function, or a name over both sides, still checks every pair.
      {"a JOIN c", "s || left(gen_random_uuid()::text, 0) = title", 400u * 200u},
      {"a JOIN c", "k + cid = 100", 400u * 200u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " ON " + c.condition);
    const std::string select = "SELECT a.id, c.cid FROM " + c.from + " ON ";
    const std::string order = " ORDER BY 1, 2";
    const std::uint64_t before = join_pairs_considered();
    auto got = run(select + c.condition + order).rows;
    const std::uint64_t pairs = join_pairs_considered() - before;
    auto checked = run(select + "(" + c.condition + ") IS TRUE" + order).rows;
    EXPECT_EQ(got, checked);
    EXPECT_FALSE(got.empty());
    const std::string plan = explain(select + c.condition);
    if (c.all_pairs == 0) {
      EXPECT_LT(pairs, 400u * 200u / 10);
      EXPECT_NE(plan.find("Hash "), std::string::npos) << plan;
    } else {
      EXPECT_GE(pairs, c.all_pairs);
      EXPECT_NE(plan.find("Nested loop inner join"), std::string::npos) << plan;
    }
  }
  // A view's columns are placed as a table's are.
  run("CREATE VIEW vc AS SELECT cid, title FROM c");
  const std::uint64_t before = join_pairs_considered();
  const Rows viewed = run("SELECT count(*) FROM a JOIN vc ON s || '' = title").rows;
  EXPECT_LT(join_pairs_considered() - before, 400u * 200u / 10);
  EXPECT_EQ(viewed, run("SELECT count(*) FROM a JOIN c ON (s || '' = title) IS TRUE").rows);
  EXPECT_NE(explain("SELECT count(*) FROM a JOIN vc ON s || '' = title").find("Hash inner join"), std::string::npos);
  // A name both inputs hold is ambiguous, as it is anywhere else.
  EXPECT_EQ(fail("SELECT count(*) FROM a JOIN b ON k = b.z + 0").code, "42702");
}

TEST_F(ExpressionJoinTest, AnOperandThatFailsFailsAsTheCheckedPairsDo) {
  // 1 / b.z divides by zero on every fifth row of b.
  EXPECT_EQ(fail("SELECT count(*) FROM a JOIN b ON a.k = 100 / b.z").code, "22012");
  EXPECT_EQ(fail("SELECT count(*) FROM a LEFT JOIN b ON a.k = 100 / b.z").code, "22012");
  // With no row on the other side it is never evaluated.
  EXPECT_EQ(run("SELECT count(*) FROM e JOIN b ON e.k = 100 / b.z").rows, (Rows{{Value::integer(0)}}));
  EXPECT_EQ(run("SELECT count(*) FROM b JOIN e ON e.k = 100 / b.z").rows, (Rows{{Value::integer(0)}}));
}

}  // namespace
