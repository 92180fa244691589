// Groups, DISTINCT counts, sorts and hash joins whose keys are single words (ints, floats)
// take a path of their own: the answers must be those of the general path, including when a
// key of another kind arrives after the first words, for nulls, both zeros, NaN and the ends
// of the int range.

#include "exec_dml_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class WordKeysTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    script({"CREATE TABLE t (id int PRIMARY KEY, x int, f float8, s text)",
            "INSERT INTO t VALUES (1, 1, 1.5, 'a'), (2, NULL, -0.0, 'b'), (3, 3, 0.0, NULL), (4, 1, 'NaN', 'a'),"
            " (5, -7, -1e300, 'c'), (6, 3, 1e300, 'b'), (7, NULL, NULL, 'a'),"
            " (8, 9223372036854775807, 2.5, 'z'), (9, -9223372036854775808, -2.5, 'y')",
            "CREATE TABLE u (id int PRIMARY KEY, x int, f float8)",
            "INSERT INTO u VALUES (1, 1, 1.5), (2, 1, 0.0), (3, NULL, -0.0), (4, 3, 'NaN'), (5, 5, 2.5)"});
  }
};

TEST_F(WordKeysTest, GroupsAndDistinctCountsKeepTheirAnswersWhenOtherKindsFollowInts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Groups in the order their first rows come; the null group among them.
      {"SELECT x, count(*), min(id) FROM t GROUP BY x",
       "1,2,1;NULL,2,2;3,2,3;-7,1,5;9223372036854775807,1,8;-9223372036854775808,1,9"},
      {"SELECT count(*) FROM t WHERE id > 100", "0"},
      {"SELECT x, count(*) FROM t WHERE id > 100 GROUP BY x", ""},
      // A float equal to an int after the ints: the int's group, as by key text.
      {"SELECT k, count(*) FROM (SELECT x AS k FROM t UNION ALL SELECT CAST(1 AS float8)"
       " UNION ALL SELECT CAST(3.5 AS float8)) s GROUP BY k ORDER BY 1",
       "-9223372036854775808,1;-7,1;1,3;3,2;3.5,1;9223372036854775807,1;NULL,2"},
      {"SELECT count(DISTINCT x), count(DISTINCT f), count(DISTINCT s) FROM t", "5,7,5"},
      {"SELECT count(DISTINCT k) FROM (SELECT x AS k FROM t UNION ALL SELECT CAST(1 AS float8)"
       " UNION ALL SELECT CAST(3.5 AS float8)) s",
       "6"},
      {"SELECT s, count(DISTINCT x) FROM t GROUP BY s ORDER BY s", "a,1;b,1;c,1;y,1;z,1;NULL,1"},
      // A float column sums in double precision; ints alone stay exact.
      {"SELECT sum(f), avg(f) FROM t WHERE id IN (1, 2, 8, 9)", "1.5,0.375"},
      {"SELECT sum(x) FROM t WHERE id IN (1, 3, 8)", "9223372036854775811"},
      {"SELECT sum(v) FROM (SELECT x AS v FROM t WHERE id = 1 UNION ALL SELECT f FROM t WHERE id = 1) s", "2.5"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(sql), want) << sql;
}

TEST_F(WordKeysTest, SortsOnWordsOrderAsValuesDo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Both zeros tie and keep their order; NaN after every number; nulls last ascending,
      // first descending.
      {"SELECT id FROM t ORDER BY f", "5,9,2,3,1,8,6,4,7"},
      {"SELECT id FROM t ORDER BY f DESC", "7,4,6,8,1,2,3,9,5"},
      {"SELECT id FROM t ORDER BY f NULLS FIRST, id DESC", "7,5,9,3,2,1,8,6,4"},
      {"SELECT id FROM t ORDER BY x DESC NULLS LAST, id", "8,3,6,1,4,5,9,2,7"},
      {"SELECT id FROM t ORDER BY x, f DESC", "9,5,4,1,6,3,8,7,2"},
      {"SELECT id FROM t ORDER BY x LIMIT 3", "9,5,1"},
      {"SELECT id FROM t ORDER BY x DESC LIMIT 2 OFFSET 1", "7,8"},
      // An int key beside float ones in one position: the general comparison.
      {"SELECT k FROM (SELECT x AS k FROM t WHERE id < 4 UNION ALL SELECT CAST(2.5 AS float8)) s ORDER BY k",
       "1,2.5,3,NULL"},
  };
  for (const auto& [sql, want] : cases) {
    std::string got = rows(sql);
    for (char& c : got)
      if (c == ';') c = ',';
    EXPECT_EQ(got, want) << sql;
  }
}

TEST_F(WordKeysTest, JoinsOnWordsPairAsTheConditionDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT t.id, u.id FROM t JOIN u ON t.x = u.x", "1,1;1,2;3,4;4,1;4,2;6,4"},
      {"SELECT t.id, u.id FROM t LEFT JOIN u ON t.x = u.x AND u.id > 1",
       "1,2;2,NULL;3,4;4,2;5,NULL;6,4;7,NULL;8,NULL;9,NULL"},
      // Both zeros meet; NaN meets NaN, as = over floats says.
      {"SELECT t.id, u.id FROM t JOIN u ON t.f = u.f", "1,1;2,2;2,3;3,2;3,3;4,4;8,5"},
      // An int key meets a float one only of its value.
      {"SELECT t.id, u.id FROM t JOIN u ON t.x = u.f", ""},
      {"SELECT t.id, u.id FROM t JOIN u ON t.x = u.f + 0.5", "3,5;6,5"},
      {"SELECT count(*), sum(u.id) FROM t JOIN u ON t.x = u.x", "6,14"},
      {"SELECT u.x, count(*) FROM t JOIN u ON t.x = u.x GROUP BY u.x", "1,4;3,2"},
      {"SELECT t.id FROM t JOIN u ON t.x = u.x ORDER BY t.f DESC LIMIT 2", "4;4"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(sql), want) << sql;
  // The condition is still evaluated on every candidate pair, and its error reported.
  EXPECT_EQ(fail("SELECT t.id FROM t JOIN u ON t.x = u.x AND t.id / (u.id - 1) > 0").code, "22012");
  EXPECT_EQ(fail("SELECT * FROM t JOIN t ON t.x = t.x").code, "42712");
  EXPECT_EQ(fail("SELECT * FROM nosuch JOIN t ON t.x = nosuch.x").code, "42P01");
}

// Several keys, text keys and float keys find their groups and join partners in flat tables:
// each answer must be the one the general path gives, to the row order. A numeric key, which
// has no word of its own, sends a GROUP BY to the key texts; a key computed on one side sends a
// join to the nested loop.
TEST_F(WordKeysTest, SeveralAndTextKeysAnswerAsTheGeneralPath) {
  run("INSERT INTO t VALUES (10, 1, 1.5, 'a'), (11, 3, 'NaN', NULL), (12, NULL, 0.0, 'b'), (13, 1, -2.5, 'a\\0')");
  const std::vector<std::string> keys = {"s", "s, x", "x, s", "f", "f, s", "x, f", "s, f, x", "id % 3, s",
                                         "upper(s), x % 2", "s IS NULL, f"};
  for (const auto& k : keys) {
    const std::string q = "SELECT " + k + ", count(*), min(id), sum(x) FROM t GROUP BY " + k;
    EXPECT_EQ(rows(q), rows(q + ", CAST(0 AS numeric)")) << q;
    const std::string distinct = "SELECT count(*) FROM (SELECT DISTINCT " + k + " FROM t) d";
    EXPECT_EQ(rows("SELECT count(*) FROM (SELECT " + k + " FROM t GROUP BY " + k + ") g"), rows(distinct)) << k;
  }
  // A key that leaves ints for another kind part way: the groups found so far stay found.
  EXPECT_EQ(rows("SELECT k, count(*) FROM (SELECT x AS k FROM t UNION ALL SELECT CAST(1 AS float8) UNION ALL "
                 "SELECT CAST(1.5 AS float8) UNION ALL SELECT CAST(1.5 AS numeric)) s GROUP BY k ORDER BY 1"),
            "-9223372036854775808,1;-7,1;1,5;1.5,2;3,3;9223372036854775807,1;NULL,3");
  // Many groups of two keys: every pair of 97 and 89 values.
  EXPECT_EQ(rows("SELECT count(*), sum(c), min(c), max(c) FROM (SELECT g % 97, 'k' || (g % 89), count(*) AS c "
                 "FROM generate_series(1, 17266) g GROUP BY 1, 2) s"),
            "8633,17266,2,2");

  const std::vector<std::pair<std::string, std::string>> joins = {
      {"a.s = b.s", "a.s = b.s || ''"},
      {"a.s = b.s AND a.x = b.x", "a.s = b.s || '' AND a.x = b.x + 0"},
      {"a.x = b.x AND a.f = b.f", "a.x = b.x + 0 AND a.f = b.f + 0"},
      {"b.f = a.f AND b.s = a.s", "b.f = a.f + 0 AND b.s || '' = a.s"},
  };
  for (const auto& [hashed, looped] : joins) {
    for (const char* kind : {"JOIN", "LEFT JOIN"}) {
      const std::string plain = std::string("SELECT a.id, b.id FROM t a ") + kind + " t b ON ";
      EXPECT_EQ(rows(plain + hashed), rows(plain + looped)) << plain + hashed;
      EXPECT_EQ(rows("SELECT count(*) FROM t a " + std::string(kind) + " t b ON " + hashed + " JOIN u ON u.x = b.x"),
                rows("SELECT count(*) FROM t a " + std::string(kind) + " t b ON " + looped + " JOIN u ON u.x = b.x"))
          << hashed;
    }
  }
}

}  // namespace
