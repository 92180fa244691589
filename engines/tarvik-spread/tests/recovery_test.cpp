#include "tarvik-spread/recovery.hpp"

#include <gtest/gtest.h>

#include "member_world.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;
using std::chrono::milliseconds;

Write put(const std::string& key, std::string value) { return {"data", key, std::move(value)}; }

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    for (MemberId id : {1, 2, 3}) world.add(id);
    // Slot 0 on member 1, the primary; the others reach members 2 and 3.
    std::vector<MemberId> slots(kSlotCount, 3);
    slots[0] = 1;
    slots[1] = 2;
    reader = std::make_shared<SpreadShardReader>("s", 1, slots, std::vector<MemberId>{}, 1, world.at(1).share, world.link());
  }
  std::optional<std::string> decision(TxId id) {
    return *world.at(1).share->store().begin_read().get("_decisions", txid_key(id));
  }
  MemberWorld world;
  std::shared_ptr<SpreadShardReader> reader;
};

TEST_F(Recovery, FinishesFromThePrimarysDecision) {
  auto& two = *world.at(2).share;
  auto& three = *world.at(3).share;
  // Never decided: recovery records the abort. Decided commit, commit lost: it commits.
  ASSERT_TRUE(*two.prepare(std::nullopt, 10, 1, {}, {put("a", "1")}));
  ASSERT_TRUE(*three.prepare(std::nullopt, 11, 1, {}, {put("b", "2")}));
  ASSERT_TRUE(*world.at(1).share->decide(11, true));
  // The primary is this member itself.
  ASSERT_TRUE(*world.at(1).share->prepare(std::nullopt, 12, 1, {}, {put("c", "3")}));

  EXPECT_EQ(*finish_stale_transactions(*reader, {1, 2, 3}, std::chrono::hours(1)), 0u);
  EXPECT_EQ(two.pending().size(), 1u);

  EXPECT_EQ(*finish_stale_transactions(*reader, {1, 2, 3}, milliseconds(0)), 3u);
  EXPECT_EQ(decision(10), "abort");
  EXPECT_EQ(decision(12), "abort");
  EXPECT_EQ(*two.get(std::nullopt, "data", "a"), std::nullopt);
  EXPECT_EQ(*three.get(std::nullopt, "data", "b"), "2");
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty());
}

TEST_F(Recovery, AnUnansweringPrimaryStopsThePass) {
  std::vector<MemberId> slots(kSlotCount, 2);
  slots[1] = 1;
  SpreadShardReader on_three("s", 1, slots, {}, 3, world.at(3).share, world.link());
  auto& three = *world.at(3).share;
  ASSERT_TRUE(*three.prepare(std::nullopt, 20, 2, {}, {put("a", "1")}));
  ASSERT_TRUE(*three.prepare(std::nullopt, 21, 1, {}, {put("b", "1")}));
  world.at(2).online = false;
  auto r = finish_stale_transactions(on_three, {3}, milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SqlError{"08006", "a server holding part of \"s\" is not answering"}));
  EXPECT_EQ(three.pending().size(), 2u);  // the later entry waits for the next pass as well
  world.at(2).online = true;
  EXPECT_EQ(*finish_stale_transactions(on_three, {3}, milliseconds(0)), 2u);
}

TEST_F(Recovery, PassVisitsEveryDatabaseWithAPartHereCopiesIncluded) {
  TempDir dir;
  SpreadStores shares;
  shares.set_directory(dir.file("spread"));
  const MemberId me = 5;
  mesh::ClusterState state;
  mesh::SpreadDb copied;
  copied.home = 1;
  copied.version = 1;
  copied.slots.assign(kSlotCount, 1);
  copied.copies.assign(kSlotCount, me);
  mesh::SpreadDb elsewhere = copied;
  elsewhere.copies.assign(kSlotCount, 2);
  state.spread["s"] = copied;
  state.spread["t"] = elsewhere;

  auto share = *shares.open("s");
  ASSERT_TRUE(*share->prepare(std::nullopt, 30, 1, {}, {put("a", "1")}));
  auto untouched = *shares.open("t");
  ASSERT_TRUE(*untouched->prepare(std::nullopt, 31, 1, {}, {put("a", "1")}));

  std::vector<std::string> warnings;
  recover_stale_spread_transactions(state, me, world.link(), shares, [&](const std::string& w) { warnings.push_back(w); },
                                    milliseconds(0));
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(share->pending().empty());
  EXPECT_EQ(decision(30), "abort");
  EXPECT_EQ(untouched->pending().size(), 1u);

  // A failure names the database and goes on with the next one.
  ASSERT_TRUE(*share->prepare(std::nullopt, 32, 1, {}, {put("a", "1")}));
  world.at(1).online = false;
  recover_stale_spread_transactions(state, me, world.link(), shares, [&](const std::string& w) { warnings.push_back(w); },
                                    milliseconds(0));
  EXPECT_EQ(warnings, std::vector<std::string>{"spread s: finishing stale transactions: a server holding part of \"s\" is not answering"});
}

// Entries read back at a restart lost the coordinator's process that could finish them: the
// first pass settles them at the default cutoff. Entries of this process wait for it.
TEST_F(Recovery, EntriesReadBackAtARestartAreSettledAtTheFirstPass) {
  TempDir dir;
  const MemberId me = 2;
  mesh::ClusterState state;
  mesh::SpreadDb layout;
  layout.home = 1;
  layout.version = 1;
  layout.slots.assign(kSlotCount, me);
  layout.slots[0] = 1;
  state.spread["s"] = layout;
  auto pass = [&](SpreadStores& shares) {
    std::vector<std::string> warnings;
    recover_stale_spread_transactions(state, me, world.link(), shares,
                                      [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  };
  {
    SpreadStores shares;
    shares.set_directory(dir.file("spread"));
    ASSERT_TRUE(*(*shares.open("s"))->prepare(std::nullopt, 40, 1, {}, {put("a", "1")}));
    ASSERT_TRUE(*world.at(1).share->decide(40, true));
    pass(shares);
    EXPECT_EQ((*shares.open("s"))->pending().size(), 1u);
  }
  SpreadStores shares;
  shares.set_directory(dir.file("spread"));
  auto share = *shares.open("s");
  ASSERT_TRUE(*share->prepare(std::nullopt, 41, 1, {}, {put("b", "1")}));
  pass(shares);
  ASSERT_EQ(share->pending().size(), 1u);
  EXPECT_EQ(share->pending()[0].txid, 41u);
  EXPECT_EQ(*share->get(std::nullopt, "data", "a"), "1");  // decided commit before the restart
}

TEST(StaleCutoff, AHomeThatRestartedLeavesItsEarlierEntriesStale) {
  using std::chrono::seconds;
  struct Case {
    std::optional<milliseconds> home_up;
    milliseconds expected;
  };
  for (const Case& c : {Case{std::nullopt, seconds(30)}, Case{seconds(0), seconds(3)}, Case{seconds(5), seconds(8)},
                        Case{seconds(27), seconds(30)}, Case{std::chrono::hours(1), seconds(30)}})
    EXPECT_EQ(stale_cutoff(seconds(30), c.home_up), c.expected)
        << (c.home_up ? std::to_string(c.home_up->count()) : "unknown");
}

// A member is back once seen online after being seen offline; the cutoff of its databases then
// runs from its return (plus the pass it may have been seen late), as after a restart.
TEST(StaleCutoff, AHomeBackFromACutLeavesItsEarlierEntriesStale) {
  using std::chrono::seconds;
  ReturnTimes r;
  r.observe(7, true, 1'000);
  EXPECT_EQ(r.back_for(7, 2'000), std::nullopt);  // never seen away: nothing came back
  r.observe(7, false, 10'000);
  EXPECT_EQ(r.back_for(7, 11'000), std::nullopt);
  r.observe(7, true, 25'000);
  r.observe(7, true, 28'000);  // still online: the return stays where it was first seen
  ASSERT_EQ(r.back_for(7, 29'000), milliseconds(4'000));
  EXPECT_EQ(stale_cutoff(seconds(30), *r.back_for(7, 29'000) + kReturnSeenLate), seconds(10));
  EXPECT_EQ(r.back_for(8, 29'000), std::nullopt);
  r.observe(7, false, 40'000);
  EXPECT_EQ(r.back_for(7, 41'000), std::nullopt);
}

}  // namespace
}  // namespace tarvik::spread
