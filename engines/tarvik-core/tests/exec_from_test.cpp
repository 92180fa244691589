// Joins of row sets, and the condition that JOIN ... USING stands for.

#include <gtest/gtest.h>

#include "storage_test_util.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/storage/storage_tx.hpp"

using namespace tarvik::core;
namespace sql = tarvik::sql;
using tarvik::core::testing::TempDir;
using tarvik::core::testing::fresh_store;

namespace {

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::real(v); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value N() { return Value::null(); }

RowSet rows(std::string table, std::vector<std::string> columns, std::vector<std::vector<Value>> data) {
  RowSet out;
  for (auto& c : columns) out.columns.push_back(ScopeColumn{table, std::move(c)});
  out.types.resize(out.columns.size());
  out.rows = std::move(data);
  return out;
}

class ExecFromJoin : public ::testing::Test {
 protected:
  ExecFromJoin()
      : store(fresh_store(dir)), tx(StorageTx::snapshot(store.begin_read(), nullptr)), ctx(tx, Principal{}, {}, 0) {}

  SqlResult<RowSet> join(RowSet l, RowSet r, std::string_view on, JoinKind kind = JoinKind::Inner) {
    if (on.empty()) return execute_join(ctx, std::move(l), std::move(r), nullptr, kind);
    sql::Expr cond = parse_expr_text(on).value();
    return execute_join(ctx, std::move(l), std::move(r), &cond, kind);
  }

  TempDir dir;
  vellistor::Store store;
  StorageTx tx;
  ExecContext ctx;
};

TEST_F(ExecFromJoin, HashAndNestedLoopKeepTheSameRowsInTheSameOrder) {
  RowSet a = rows("a", {"id", "x", "z"}, {{I(1), I(1), I(9)}, {I(2), I(2), I(1)}, {I(3), I(1), I(7)}, {I(4), N(), I(9)}});
  RowSet b = rows("b", {"y", "w"}, {{F(1.0), T("p")}, {I(2), T("q")}, {I(1), T("r")}, {N(), T("s")}});
  struct Case {
    std::string on;
    std::vector<std::pair<std::int64_t, std::string>> expected;  // (a.id, b.w)
  } cases[] = {
      // int against float hashes as numbers; left order, then right order within each.
      {"a.x = b.y", {{1, "p"}, {1, "r"}, {2, "q"}, {3, "p"}, {3, "r"}}},
      {"b.y = a.x AND a.z > 5", {{1, "p"}, {1, "r"}, {3, "p"}, {3, "r"}}},
      {"a.x = b.y OR a.id = 4", {{1, "p"}, {1, "r"}, {2, "q"}, {3, "p"}, {3, "r"}, {4, "p"}, {4, "q"}, {4, "r"}, {4, "s"}}},
  };
  for (const auto& c : cases) {
    auto r = join(a, b, c.on);
    ASSERT_TRUE(r) << c.on << ": " << r.error().message;
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& row : r->rows) got.emplace_back(row[0].as_int(), row[4].as_text());
    EXPECT_EQ(got, c.expected) << c.on;
    EXPECT_EQ(r->columns.size(), 5u);
  }
}

TEST_F(ExecFromJoin, MixedOrUnhashableValuesFallBackToTheNestedLoop) {
  // Text against int: the condition's own comparison decides (text '1' casts to 1).
  RowSet a = rows("a", {"k"}, {{T("1")}, {T("2")}});
  RowSet b = rows("b", {"k"}, {{I(2)}, {I(1)}});
  auto r = join(a, b, "a.k = b.k");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][1], I(1));
  EXPECT_EQ(r->rows[1][1], I(2));

  RowSet ja = rows("a", {"j"}, {{Value::json(parse_json_value("{\"a\":1}").value())}});
  RowSet jb = rows("b", {"j"}, {{Value::json(parse_json_value("{\"a\":1}").value())}});
  auto j = join(ja, jb, "a.j = b.j");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->rows.size(), 1u);
}

TEST_F(ExecFromJoin, LeftJoinPadsUnmatchedRowsAndNullsNeverMatch) {
  RowSet a = rows("a", {"id"}, {{I(1)}, {N()}, {I(2)}});
  RowSet b = rows("b", {"a_id", "v"}, {{I(2), T("two")}, {N(), T("null")}});
  auto r = join(a, b, "a.id = b.a_id", JoinKind::Left);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::vector<Value>> expected = {{I(1), N(), N()}, {N(), N(), N()}, {I(2), I(2), T("two")}};
  EXPECT_EQ(r->rows, expected);

  auto empty = join(a, rows("b", {"v"}, {}), "", JoinKind::Left);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows.size(), 3u);
  auto cross = join(a, rows("b", {"v"}, {{I(1)}, {I(2)}}), "");
  EXPECT_EQ(cross->rows.size(), 6u);
}

TEST_F(ExecFromJoin, ErrorsOfTheJoin) {
  RowSet a = rows("t", {"id"}, {{I(1)}});
  EXPECT_EQ(join(a, a, "true").error().message, "table name \"t\" specified more than once");
  RowSet b = rows("u", {"id"}, {{I(1)}});
  EXPECT_EQ(join(a, b, "id = 1").error().code, "42702");
  EXPECT_EQ(join(a, b, "t.id = u.nope").error().code, "42703");
  EXPECT_EQ(join(a, rows("u", {"s"}, {{T("x")}}), "t.id + u.s = 1").error().code, "22P02");
  // A side without columns shares no qualifier.
  RowSet none;
  none.rows.emplace_back();
  EXPECT_TRUE(join(none, a, ""));
}

TEST_F(ExecFromJoin, UsingNamesStayWholeIdentifiers) {
  // Quotes inside a name (and a table name with a dot) must not change the condition's shape.
  std::vector<sql::Ident> cols = {sql::Ident{"we\"ird", true}, sql::Ident{"id", false}};
  auto cond = using_join_condition(cols, "my\"t.x", "u");
  ASSERT_TRUE(cond);
  RowSet l = rows("my\"t.x", {"we\"ird", "id"}, {{I(1), I(1)}, {I(1), I(2)}});
  RowSet r = rows("u", {"id", "we\"ird"}, {{I(2), I(1)}, {I(1), I(1)}});
  auto j = execute_join(ctx, std::move(l), std::move(r), &*cond, JoinKind::Inner);
  ASSERT_TRUE(j) << j.error().message;
  ASSERT_EQ(j->rows.size(), 2u);
  EXPECT_EQ(j->rows[0], (std::vector<Value>{I(1), I(1), I(1), I(1)}));
  EXPECT_EQ(j->rows[1], (std::vector<Value>{I(1), I(2), I(2), I(1)}));
}

}  // namespace
