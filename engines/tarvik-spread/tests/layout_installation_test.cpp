#include "tarvik-spread/layout_installation.hpp"

#include <gtest/gtest.h>

#include "spread_test_support.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;
namespace fs = std::filesystem;

mesh::SpreadDb layout_of(MemberId owner, std::uint64_t version) {
  mesh::SpreadDb db;
  db.home = owner;
  db.version = version;
  db.slots.assign(kSlotCount, owner);
  return db;
}

class LayoutInstallation : public ::testing::Test {
 protected:
  void SetUp() override { shares.set_directory(dir.file("spread")); }
  TempDir dir;
  SpreadStores shares;
  const MemberId me = 7;
};

TEST_F(LayoutInstallation, InstallsEachSharesSlots) {
  apply_spread_layouts({}, 1, me, shares);
  EXPECT_TRUE(shares.open_names().empty());

  mesh::ClusterState state;
  auto mine = layout_of(2, 3);
  mine.slots[1] = me;
  mine.slots[5] = me;
  mine.copies.assign(kSlotCount, 0);
  mine.copies[9] = me;
  mine.frozen = {5, 300};
  state.spread["mine"] = mine;
  auto no_copies = layout_of(me, 1);
  state.spread["nocopies"] = no_copies;
  state.spread["theirs"] = layout_of(2, 4);
  apply_spread_layouts(state, 10, me, shares);

  EXPECT_EQ(shares.open_names(), (std::vector<std::string>{"mine", "nocopies"}));
  auto l = *shares.find("mine")->layout();
  EXPECT_EQ(l.version, 3u);
  EXPECT_EQ(l.owned, slots_with(0, {1, 5}));
  EXPECT_EQ(l.copy, slots_with(0, {9}));
  EXPECT_EQ(l.frozen, slots_with(0, {5}));  // 300 is past the table
  EXPECT_EQ(shares.find("nocopies")->layout()->copy, slots_with(0));

  // Every slot moved away: the open share serves nothing under the new version.
  auto moved = mine;
  moved.slots.assign(kSlotCount, 2);
  moved.copies.clear();
  moved.frozen.clear();
  moved.version = 4;
  state.spread["mine"] = moved;
  apply_spread_layouts(state, 11, me, shares);
  l = *shares.find("mine")->layout();
  EXPECT_EQ(l.version, 4u);
  EXPECT_EQ(l.owned, slots_with(0));
  EXPECT_EQ(l.frozen, slots_with(0));
}

TEST_F(LayoutInstallation, ASlowerPassNeverPutsBackAnOlderLayout) {
  mesh::ClusterState before, frozen;
  before.spread["s"] = layout_of(me, 2);
  frozen = before;
  frozen.spread["s"].frozen = {0, 1};  // same version: freezing does not change it
  apply_spread_layouts(frozen, 21, me, shares);
  apply_spread_layouts(before, 20, me, shares);
  EXPECT_EQ(shares.find("s")->layout()->frozen, slots_with(0, {0, 1}));

  // Nor does it close a share of a database it has not heard of yet.
  apply_spread_layouts(mesh::ClusterState{}, 19, me, shares);
  EXPECT_NE(shares.find("s"), nullptr);
}

TEST_F(LayoutInstallation, ADroppedDatabasesShareIsClosedAndMovedAside) {
  mesh::ClusterState state;
  state.spread["s"] = layout_of(me, 1);
  apply_spread_layouts(state, 5, me, shares);
  ASSERT_TRUE(*shares.find("s")->commit_one(std::nullopt, {}, {{"data", "k", std::string("old")}}));
  // A share opened by a request before its database's layout arrived stays.
  ASSERT_TRUE(shares.open("early"));

  apply_spread_layouts(mesh::ClusterState{}, 6, me, shares);
  EXPECT_EQ(shares.open_names(), std::vector<std::string>{"early"});
  EXPECT_FALSE(fs::exists(dir.file("spread/s.vell")));

  // Created again under the same name: it starts empty.
  state.spread["s"] = layout_of(me, 1);
  apply_spread_layouts(state, 7, me, shares);
  EXPECT_EQ(*shares.find("s")->get(std::nullopt, "data", "k"), std::nullopt);
}

TEST_F(LayoutInstallation, ADatabaseDroppedAndMadeAgainBetweenTwoPassesStartsEmpty) {
  mesh::ClusterState state;
  state.spread["s"] = layout_of(me, 1);
  state.spread["s"].created_ms = 1000;
  apply_spread_layouts(state, 5, me, shares);
  ASSERT_TRUE(*shares.find("s")->commit_one(std::nullopt, {}, {{"data", "k", std::string("old")}}));

  // This member never saw the state without "s": only the creation time tells.
  state.spread["s"].created_ms = 2000;
  apply_spread_layouts(state, 9, me, shares);
  EXPECT_EQ(*shares.find("s")->get(std::nullopt, "data", "k"), std::nullopt);
  bool moved_aside = false;
  for (const auto& e : fs::directory_iterator(dir.file("spread")))
    moved_aside = moved_aside || e.path().filename().string().starts_with("s.vell.dropped-");
  EXPECT_TRUE(moved_aside);

  // The same layout seen again keeps its rows.
  ASSERT_TRUE(*shares.find("s")->commit_one(std::nullopt, {}, {{"data", "k", std::string("new")}}));
  apply_spread_layouts(state, 10, me, shares);
  EXPECT_EQ(*shares.find("s")->get(std::nullopt, "data", "k"), std::optional<std::string>("new"));
}

// A restarted member has seen no pass before its first: only the file tells whose it is. The
// same database keeps its rows, one made again while the member was down starts empty, and a
// file written before any layout (a database moving in) is taken as it is.
TEST_F(LayoutInstallation, ARestartedMemberTellsAnOldDatabasesFileFromTheNewOnes) {
  auto write_then_restart = [&](const std::string& name, std::uint64_t created) {
    mesh::ClusterState state;
    state.spread[name] = layout_of(me, 1);
    state.spread[name].created_ms = created;
    SpreadStores before;
    before.set_directory(dir.file("spread"));
    apply_spread_layouts(state, 5, me, before);
    ASSERT_TRUE(*before.find(name)->commit_one(std::nullopt, {}, {{"data", "k", std::string("old")}}));
  };
  struct Case {
    std::string name;
    std::uint64_t written_for, created_now;
    std::optional<std::string> row;
  };
  const Case cases[] = {{"same", 1000, 1000, "old"}, {"remade", 1000, 2000, std::nullopt}};
  mesh::ClusterState now;
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(write_then_restart(c.name, c.written_for));
    now.spread[c.name] = layout_of(me, 1);
    now.spread[c.name].created_ms = c.created_now;
  }
  {
    // Written before its first layout: no origin yet.
    auto early = SpreadStore::open(dir.file("spread/moved.vell")).value();
    auto w = early->store().begin_write().value();
    ASSERT_TRUE(w.insert("data", "k", "old"));
    ASSERT_TRUE(w.commit());
  }
  now.spread["moved"] = layout_of(me, 1);
  now.spread["moved"].created_ms = 3000;

  {
    SpreadStores restarted;
    restarted.set_directory(dir.file("spread"));
    apply_spread_layouts(now, 40, me, restarted);
    for (const auto& c : cases) {
      ASSERT_NE(restarted.find(c.name), nullptr) << c.name;
      EXPECT_EQ(*restarted.find(c.name)->get(std::nullopt, "data", "k"), c.row) << c.name;
    }
    ASSERT_NE(restarted.find("moved"), nullptr);
    EXPECT_EQ(*restarted.find("moved")->get(std::nullopt, "data", "k"), std::optional<std::string>("old"));
  }
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.file("spread")))
    if (e.path().filename().string().find(".dropped-") != std::string::npos)
      aside.push_back(e.path().filename().string().substr(0, e.path().filename().string().find(".dropped-")));
  EXPECT_EQ(aside, std::vector<std::string>{"remade.vell"});

  // Once given its layout, the moved-in file knows its database too.
  SpreadStores again;
  again.set_directory(dir.file("spread"));
  now.spread["moved"].created_ms = 4000;
  apply_spread_layouts(now, 41, me, again);
  ASSERT_NE(again.find("moved"), nullptr);
  EXPECT_EQ(*again.find("moved")->get(std::nullopt, "data", "k"), std::nullopt);
}

// A move-in's copy set aside belongs to an attempt whose refusal is known; a late layout opens
// the file at the share path (the copy of the attempt that was recorded), never one set aside.
TEST_F(LayoutInstallation, ALateMoveInLayoutOpensTheCopyAtTheSharePathOnly) {
  fs::create_directories(dir.file("spread"));
  auto write = [&](const std::string& file, const std::string& value) {
    auto copy = open_share(dir.file("spread/" + file));
    ASSERT_TRUE(copy);
    auto txn = copy->store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->insert("data", "k", value));
    ASSERT_TRUE(txn->commit());
  };
  ASSERT_NO_FATAL_FAILURE(write("s.vell.old-5001", "refused attempt"));
  ASSERT_NO_FATAL_FAILURE(write("s.vell", "recorded attempt"));
  ASSERT_NO_FATAL_FAILURE(write("t.vell.old-5001", "refused attempt"));
  mesh::ClusterState state;
  for (const char* name : {"s", "t"}) {
    state.spread[name] = layout_of(me, 1);
    state.spread[name].created_ms = 5'000'123;
  }
  apply_spread_layouts(state, 3, me, shares);
  EXPECT_EQ(*shares.find("s")->get(std::nullopt, "data", "k"), std::optional<std::string>("recorded attempt"));
  EXPECT_EQ(*shares.find("t")->get(std::nullopt, "data", "k"), std::nullopt);
  EXPECT_TRUE(fs::exists(dir.file("spread/s.vell.old-5001")));
  EXPECT_TRUE(fs::exists(dir.file("spread/t.vell.old-5001")));
}

}  // namespace
}  // namespace tarvik::spread
