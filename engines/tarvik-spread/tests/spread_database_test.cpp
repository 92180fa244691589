// The engine's handle of a spread database over real shares: statements run on the home
// member, rows land on the members that own their slots, and the distributed commit keeps
// concurrent transfers consistent.

#include <gtest/gtest.h>

#include <thread>

#include "member_world.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "tarvik-spread/shard_reader.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

class SpreadDatabaseOverShares : public ::testing::Test {
 protected:
  void SetUp() override {
    for (MemberId id : {1, 2, 3}) world.add(id);
    std::vector<MemberId> slots(kSlotCount);
    for (std::size_t s = 0; s < kSlotCount; ++s) slots[s] = 1 + s % 3;
    for (MemberId id : {1, 2, 3}) {
      std::vector<std::uint8_t> owned(kSlotCount);
      for (std::size_t s = 0; s < kSlotCount; ++s) owned[s] = slots[s] == id;
      world.at(id).share->install_layout(1, owned, {}, {});
    }
    reader = std::make_shared<SpreadShardReader>("s", 1, slots, std::vector<MemberId>{}, 1, world.at(1).share, world.link());
    install_distributed_commit();
    db = core::SpreadDatabase::make(reader, nullptr, core::sql_statement_engine());
    admin.role = "admin";
    admin.admin = true;
  }
  void TearDown() override { set_spread_commit(nullptr); }

  std::expected<StatementResult, SqlError> sql(const std::string& text) { return db->run_sql(admin, text); }
  std::int64_t one_int(const std::string& text) {
    auto r = sql(text);
    EXPECT_TRUE(r) << text << ": " << r.error().message;
    return r ? r->rows.at(0).at(0).as_int() : -1;
  }

  MemberWorld world;
  std::shared_ptr<SpreadShardReader> reader;
  std::shared_ptr<core::SpreadDatabase> db;
  Principal admin;
};

TEST_F(SpreadDatabaseOverShares, RowsLiveWithTheirSlotsOwners) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v text)"));
  std::string insert = "INSERT INTO t (id, v) VALUES ";
  for (int i = 0; i < 300; ++i) insert += (i ? ",(" : "(") + std::to_string(i) + ",'v" + std::to_string(i) + "')";
  ASSERT_TRUE(sql(insert));
  EXPECT_EQ(one_int("SELECT count(*) FROM t"), 300);
  EXPECT_EQ(sql("SELECT v FROM t WHERE id = 123")->rows.at(0).at(0).as_text(), "v123");
  ASSERT_TRUE(sql("UPDATE t SET v = 'changed' WHERE id < 10"));
  EXPECT_EQ(one_int("SELECT count(*) FROM t WHERE v = 'changed'"), 10);

  // Every member holds rows, and only rows of its own slots.
  for (MemberId m : {1, 2, 3}) {
    auto counts = *world.at(m).share->key_counts();
    std::uint64_t mine = 0, others = 0;
    for (std::size_t s = 0; s < kSlotCount; ++s) (1 + s % 3 == m ? mine : others) += counts[s];
    EXPECT_GT(mine, 0u) << m;
    EXPECT_EQ(others, 0u) << m;
    EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
  }
}

TEST_F(SpreadDatabaseOverShares, ConcurrentTransfersKeepTheTotal) {
  ASSERT_TRUE(sql("CREATE TABLE acct (id int PRIMARY KEY, bal int)"));
  std::string insert = "INSERT INTO acct (id, bal) VALUES ";
  for (int i = 0; i < 20; ++i) insert += (i ? ",(" : "(") + std::to_string(i) + ",100)";
  ASSERT_TRUE(sql(insert));

  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        const int from = (w * 7 + i) % 20, to = (w * 3 + i * 5 + 1) % 20;
        if (from == to) continue;
        auto r = db->run_statements(admin, {{"UPDATE acct SET bal = bal - 1 WHERE id = " + std::to_string(from), {}},
                                            {"UPDATE acct SET bal = bal + 1 WHERE id = " + std::to_string(to), {}}});
        if (r) ++done;
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_GT(done.load(), 0);
  EXPECT_EQ(one_int("SELECT sum(bal) FROM acct"), 2000);
  EXPECT_EQ(one_int("SELECT count(*) FROM acct"), 20);
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
}

}  // namespace
}  // namespace tarvik::spread
