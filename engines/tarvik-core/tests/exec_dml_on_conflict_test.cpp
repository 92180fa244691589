// INSERT ... ON CONFLICT DO NOTHING and DO UPDATE.

#include "ddl_test_util.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class OnConflict : public DdlTest {
 protected:
  void SetUp() override {
    DdlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY, k text UNIQUE, v text, n int, a int, b int, UNIQUE (a, b))");
    run("INSERT INTO t VALUES (1, 'one', 'x', 1, 1, 2), (2, 'two', NULL, 2, 3, 4)");
  }
  std::string rows(const std::string& sql) {
    std::string out;
    for (const auto& row : run(sql).rows) {
      if (!out.empty()) out += "; ";
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + (row[i].is_null() ? "NULL" : row[i].to_text());
    }
    return out;
  }
  std::string all() { return rows("SELECT id, k, v, n FROM t ORDER BY id"); }
};

TEST_F(OnConflict, DoNothingSkipsRowsMeetingAnyKey) {
  auto r = run("INSERT INTO t (id, k) VALUES (1, 'new'), (3, 'one'), (4, 'four'), (4, 'again') ON CONFLICT DO NOTHING "
               "RETURNING id");
  EXPECT_EQ(r.row_count, 1);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].to_text(), "4");
  // A target that no key covers is not examined for DO NOTHING.
  EXPECT_EQ(run("INSERT INTO t (id, k) VALUES (1, 'z') ON CONFLICT (v) DO NOTHING").row_count, 0);
  EXPECT_EQ(all(), "1,one,x,1; 2,two,NULL,2; 4,four,NULL,NULL");
}

TEST_F(OnConflict, DoUpdateWithExcludedAndCondition) {
  auto r = run("INSERT INTO t (id, k, v) VALUES (1, 'one', 'y'), (2, 'two', 'z'), (5, 'five', 'w') "
               "ON CONFLICT (id) DO UPDATE SET v = excluded.v, n = t.n + 10 WHERE t.v IS NOT NULL RETURNING id, v");
  EXPECT_EQ(r.row_count, 2);  // 1 updated, 2 left alone by the condition, 5 inserted
  EXPECT_EQ(all(), "1,one,y,11; 2,two,NULL,2; 5,five,w,NULL");
  // Right-hand sides read the stored row, not values set earlier in the list; an alias
  // names the stored row.
  run("INSERT INTO t AS cur (id, a, b) VALUES (1, 0, 0) ON CONFLICT (id) DO UPDATE SET a = cur.b, b = cur.a");
  EXPECT_EQ(rows("SELECT a, b FROM t WHERE id = 1"), "2,1");
  // The target may list a unique set in any order, or name the primary key's constraint.
  run("INSERT INTO t (id, a, b) VALUES (9, 3, 4) ON CONFLICT (b, a) DO UPDATE SET v = 'ab'");
  run("INSERT INTO t (id) VALUES (5) ON CONFLICT ON CONSTRAINT t_pkey DO UPDATE SET v = 'pk'");
  run("INSERT INTO t (id, k) VALUES (7, 'five') ON CONFLICT ON CONSTRAINT t_k_key DO UPDATE SET n = 0");
  EXPECT_EQ(all(), "1,one,y,11; 2,two,ab,2; 5,five,pk,0");
}

TEST_F(OnConflict, Refusals) {
  struct Case {
    std::string sql, code, message;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t (id) VALUES (1) ON CONFLICT DO UPDATE SET v = '1'", "42601",
       "ON CONFLICT DO UPDATE needs the conflict columns, as in ON CONFLICT (id)"},
      {"INSERT INTO t (id) VALUES (100) ON CONFLICT (v) DO UPDATE SET v = '1'", "42P10",
       "there is no unique or exclusion constraint matching the ON CONFLICT target"},
      {"INSERT INTO t (id) VALUES (100) ON CONFLICT (lower(k)) DO UPDATE SET v = '1'", "42P10", ""},
      {"INSERT INTO t (id) VALUES (100) ON CONFLICT ON CONSTRAINT nope DO UPDATE SET v = '1'", "42704",
       "constraint \"nope\" does not exist"},
      {"INSERT INTO t (id, k) VALUES (3, 'one') ON CONFLICT (id) DO UPDATE SET v = '1'", "23505",
       "duplicate key value violates a unique constraint on (k)"},
      {"INSERT INTO t (id, v) VALUES (3, 'a'), (3, 'b') ON CONFLICT (id) DO UPDATE SET v = excluded.v", "21000",
       "ON CONFLICT DO UPDATE command cannot affect row a second time"},
      {"INSERT INTO t (id, v) VALUES (1, 'a'), (1, 'b') ON CONFLICT (id) DO UPDATE SET v = excluded.v", "21000", ""},
      {"INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET zz = 1", "42703", ""},
  };
  for (const auto& c : cases) {
    auto e = fail(c.sql);
    EXPECT_EQ(e.code, c.code) << c.sql << ": " << e.message;
    if (!c.message.empty()) EXPECT_EQ(e.message, c.message) << c.sql;
  }
  EXPECT_EQ(all(), "1,one,x,1; 2,two,NULL,2");  // nothing of a failed statement stays
}

// A table with only its primary key and plain indexes puts a new row in the same descent
// that looks for its key; a row that meets a stored one is still a conflict.
TEST_F(OnConflict, ATableWithOnlyAKeyMeetsItsStoredRows) {
  run("CREATE TABLE k (id int PRIMARY KEY, v text, n int)");
  run("CREATE INDEX k_v ON k (v)");
  run("INSERT INTO k VALUES (1, 'a', 1), (2, 'b', 2)");
  auto r = run("INSERT INTO k VALUES (2, 'B', 20), (3, 'c', 3) ON CONFLICT (id) DO UPDATE SET v = excluded.v, "
               "n = k.n + excluded.n RETURNING id, n");
  EXPECT_EQ(r.row_count, 2u);
  EXPECT_EQ(run("INSERT INTO k VALUES (1, 'z', 0), (4, 'd', 4) ON CONFLICT DO NOTHING").row_count, 1u);
  EXPECT_EQ(rows("SELECT id, v, n FROM k ORDER BY id"), "1,a,1; 2,B,22; 3,c,3; 4,d,4");
  // The index follows the updated row and leaves no entry for the dropped one.
  EXPECT_EQ(rows("SELECT id FROM k WHERE v = 'B'"), "2");
  EXPECT_EQ(rows("SELECT id FROM k WHERE v = 'b'"), "");
  EXPECT_EQ(rows("SELECT id FROM k WHERE v = 'z'"), "");
  EXPECT_EQ(fail("INSERT INTO k VALUES (5, 'e', 5), (5, 'f', 6) ON CONFLICT (id) DO UPDATE SET v = excluded.v").code,
            "21000");
  EXPECT_EQ(fail("INSERT INTO k VALUES (1, 'y', 0)").message, "duplicate key value violates unique constraint \"k_pkey\"");
  EXPECT_EQ(rows("SELECT count(*) FROM k"), "4");
}

TEST_F(OnConflict, UpdateNeedsTheUpdatePrivilege) {
  change_table("t", [](TableDef& d) {
    d.rls_enabled = false;
    d.grants["app"] = {Privilege::Select, Privilege::Insert};
  });
  EXPECT_EQ(run("INSERT INTO t (id) VALUES (1), (6) ON CONFLICT DO NOTHING", user).row_count, 1);
  expect_error("INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 'u'", "42501",
               "permission denied for table t", &user);
  change_table("t", [](TableDef& d) { d.grants["app"].insert(Privilege::Update); });
  EXPECT_EQ(run("INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 'u'", user).row_count, 1);
  EXPECT_EQ(rows("SELECT v FROM t WHERE id = 1"), "u");
  // Without SELECT, an upsert may not hand back the stored row it updated; a plain INSERT
  // still returns the caller's own row.
  change_table("t", [](TableDef& d) { d.grants["app"] = {Privilege::Insert, Privilege::Update}; });
  expect_error("INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET id = excluded.id RETURNING v", "42501",
               "permission denied for table t", &user);
  EXPECT_EQ(run("INSERT INTO t (id) VALUES (8) RETURNING id", user).rows.size(), 1u);
}

TEST_F(OnConflict, ExplainSaysWhatHappensToAConflict) {
  auto has = [&](const std::string& sql, const std::string& want) {
    for (const auto& row : run("EXPLAIN " + sql).rows)
      if (row.at(0).to_text().find(want) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("INSERT INTO t (id) VALUES (1) ON CONFLICT DO NOTHING", "On conflict: skip rows that hit a key"));
  EXPECT_TRUE(has("INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 'a'",
                  "On conflict: update the stored row"));
  EXPECT_FALSE(has("INSERT INTO t (id) VALUES (1) ON CONFLICT (id) DO UPDATE SET v = 'a'", "skip rows"));
}

}  // namespace
