#include <gtest/gtest.h>

#include "fake_cluster.hpp"

using namespace tarvik;
using namespace tarvik::core::testing;

TEST(DistSpreadPlan, WritesGoToOwnersAndCopyHoldersReadsToTheirMembers) {
  FakeLayout layout;
  layout.slots = {1, 2};   // even first bytes on 1, odd on 2
  layout.copies = {0, 3};  // slot 1 is copied to member 3
  for (MemberId m : {1, 2, 3}) layout.members_by_id[m] = std::make_shared<FakeMember>();

  std::vector<SpreadRead> reads = {
      {2, KeyCheck{"data", "a", std::nullopt}},
      {1, RangeCheck{"meta", Bound::unbounded(), Bound::unbounded(), std::nullopt}},
      {2, KeyCheck{"data", "c", std::nullopt}},
  };
  SpreadWriteSet writes;
  writes["data"]["a"] = "1";        // 'a' = 0x61: slot 1, owner 2, copy 3
  writes["data"]["b"] = std::nullopt;  // 'b' = 0x62: slot 0, owner 1
  writes["meta"]["seq"] = "7";      // other trees live on slot 0's owner
  CommitPlan plan = build_spread_commit_plan(layout, reads, writes);

  auto member_reads = [&](MemberId m) {
    for (auto& [id, checks] : plan.reads)
      if (id == m) return checks.size();
    return std::size_t{0};
  };
  EXPECT_EQ(member_reads(2), 2u);
  EXPECT_EQ(member_reads(1), 1u);
  std::map<MemberId, std::vector<SpreadWrite>> w(plan.writes.begin(), plan.writes.end());
  ASSERT_EQ(w[2].size(), 1u);
  EXPECT_EQ(w[2][0], (SpreadWrite{"data", "a", "1"}));
  ASSERT_EQ(w[3].size(), 1u);
  EXPECT_EQ(w[3][0].key, "a");
  ASSERT_EQ(w[1].size(), 2u);
  EXPECT_EQ(w[1][0], (SpreadWrite{"data", "b", std::nullopt}));
  EXPECT_EQ(w[1][1].tree, "meta");
}

TEST(DistSpreadPlan, CommitWithoutAClusterAnswers08006) {
  FakeLayout layout;
  layout.slots = {1};
  auto r = commit_spread_transaction(layout, CommitPlan{});
  EXPECT_EQ(r.error().code, "08006");
  set_spread_commit([](const ShardReader&, const CommitPlan& p) -> std::expected<SpreadCommit, SqlError> {
    return p.writes.empty() ? SpreadCommit::Refused : SpreadCommit::Committed;
  });
  EXPECT_EQ(commit_spread_transaction(layout, CommitPlan{}).value(), SpreadCommit::Refused);
  set_spread_commit(nullptr);
}

// What a transaction that writes nothing is asked to confirm: every read but a last read of
// one key, which was current when made and before which the others are checked again.
TEST(DistSpreadPlan, AReadOnlyTransactionIsNotAskedAboutItsLastKeyRead) {
  FakeLayout layout;
  layout.slots = {1, 2};
  const Check key_a = KeyCheck{"data", "a", std::nullopt};
  const Check key_b = KeyCheck{"data", "b", std::nullopt};
  const Check range = RangeCheck{"data", Bound::unbounded(), Bound::unbounded(), std::nullopt};
  struct Case {
    const char* what;
    std::vector<SpreadRead> reads;
    bool writes;
    std::map<MemberId, std::size_t> checked;
  };
  const Case cases[] = {
      {"one key read", {{2, key_a}}, false, {}},
      {"catalog at home, then a row elsewhere", {{1, key_b}, {2, key_a}}, false, {{1, 1}}},
      {"a row elsewhere, then the catalog at home", {{2, key_a}, {1, key_b}}, false, {{2, 1}}},
      {"two keys on one member", {{2, key_a}, {2, key_a}}, false, {{2, 1}}},
      {"a range last", {{1, key_b}, {2, range}}, false, {{1, 1}, {2, 1}}},
      {"with a write", {{1, key_b}, {2, key_a}}, true, {{1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SpreadWriteSet writes;
    if (c.writes) writes["data"]["b"] = "1";
    writes["meta"];  // a tree with no writes in it is no write
    const CommitPlan plan = build_spread_commit_plan(layout, c.reads, writes);
    std::map<MemberId, std::size_t> checked;
    for (const auto& [m, checks] : plan.reads) checked[m] += checks.size();
    EXPECT_EQ(checked, c.checked) << c.what;
  }
}
