#include "tarvik-spread/slot_layout.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "spread_test_support.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

TEST(SlotPlacement, SlotIsByteOneOfTheKeysDigestForDataOnly) {
  struct Case {
    std::string tree;
    std::string key;
    int slot;
  } cases[] = {
      {"data", "", 176},          {"data", "a", 151},           {"data", "r1", 243},
      {"data", std::string("\x00\x01", 2), 19}, {"data", kSlot255Key, 255}, {"data", kSlot0Key, 0},
      {"catalog", "r1", 0},       {"meta", "a", 0},             {"dat", "a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(slot_of(c.tree, c.key), c.slot) << c.tree << "/" << c.key;
}

TEST(SlotPlacement, InstalledLayoutAnswersReadsAndWrites) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));

  // No layout yet: everything is served and accepted.
  EXPECT_EQ(share->slot_state("data", kSlot1Key), 1);
  EXPECT_TRUE(share->accepts_write("data", kSlot1Key));
  EXPECT_TRUE(share->check_layout_version(99));

  // Slot 0 owned, 1 owned and frozen, 2 only copied, 255 copied and frozen; nothing else.
  share->install_layout(4, slots_with(0, {0, 1}), slots_with(0, {2, 255}), slots_with(0, {1, 255}));
  struct Case {
    const std::string& key;
    int read;
    bool write;
  } cases[] = {
      {kSlot0Key, 1, true}, {kSlot1Key, 1, false}, {kSlot2Key, 0, true}, {kSlot255Key, 0, false}, {"a", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share->slot_state("data", c.key), c.read) << c.key;
    EXPECT_EQ(share->accepts_write("data", c.key), c.write) << c.key;
  }
  // Other trees are never refused on placement grounds.
  EXPECT_EQ(share->slot_state("catalog", "a"), 1);
  EXPECT_TRUE(share->accepts_write("catalog", "a"));

  // Arrays shorter than the slot: not owned, not copied, not frozen.
  share->install_layout(5, {1, 1}, {0, 0, 1}, {});
  EXPECT_EQ(share->slot_state("data", kSlot1Key), 1);
  EXPECT_TRUE(share->accepts_write("data", kSlot2Key));
  EXPECT_EQ(share->slot_state("data", kSlot255Key), 0);
  EXPECT_FALSE(share->accepts_write("data", kSlot255Key));
}

TEST(SlotPlacement, LayoutVersionCheckWaitsForABehindMemberOnly) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  share->install_layout(6, slots_with(1), slots_with(0), slots_with(0));
  EXPECT_TRUE(share->check_layout_version(std::nullopt));
  EXPECT_TRUE(share->check_layout_version(6));

  // Behind: the install that arrives in time lets the check pass.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    share->install_layout(7, slots_with(1), slots_with(0), slots_with(0));
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(share->check_layout_version(7));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  later.join();

  // Ahead: refused at once, naming the installed version first.
  share->install_layout(8, slots_with(1), slots_with(0), slots_with(0));
  const auto t1 = std::chrono::steady_clock::now();
  auto ahead = share->check_layout_version(7);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(1));
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error(), (SqlError{"40001", "the database's layout changed (version 8 here, 7 asked); run again"}));

  // Still behind after the 5 s grace.
  auto behind = share->check_layout_version(9);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message, "the database's layout changed (version 8 here, 9 asked); run again");
}

}  // namespace
}  // namespace tarvik::spread
