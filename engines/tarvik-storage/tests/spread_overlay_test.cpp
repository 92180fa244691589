#include "tarvik-storage/spread_overlay.hpp"

#include <gtest/gtest.h>

#include "fake_cluster.hpp"
#include "tarvik-storage/sequence_blocks.hpp"

using namespace tarvik;
using namespace tarvik::core::testing;

// A key read twice in one transaction is fetched and checked once: the second read answers
// what the first gave even when the member has changed since, so the transaction sees one
// state of the key and the commit's one check catches the change.
TEST(SpreadOverlay, AKeyReadAgainIsAnsweredFromTheFirstRead) {
  auto layout = std::make_shared<FakeLayout>();
  layout->slots = {1, 2};
  for (MemberId m : {1, 2}) layout->members_by_id[m] = std::make_shared<FakeMember>();
  auto& two = *layout->members_by_id[2];
  two.trees["data"]["a"] = "1";  // 'a' = 0x61: slot 1, member 2

  SpreadOverlay overlay(layout, std::make_shared<SequenceBlockCache>());
  EXPECT_EQ(*overlay.lookup("data", "a"), "1");
  EXPECT_EQ(*overlay.lookup("data", "c"), std::nullopt);  // absent keys are remembered too
  two.trees["data"]["a"] = "2";
  two.trees["data"]["c"] = "3";
  two.down = true;  // a second fetch would fail
  EXPECT_EQ(*overlay.lookup("data", "a"), "1");
  EXPECT_EQ(*overlay.lookup("data", "c"), std::nullopt);

  // Its own write wins while it stands; undone, the first read is what is left.
  const std::size_t before = overlay.mark();
  overlay.record("data", "a", std::string("mine"));
  EXPECT_EQ(*overlay.lookup("data", "a"), "mine");
  ASSERT_TRUE(overlay.undo_to(before));
  EXPECT_EQ(*overlay.lookup("data", "a"), "1");

  ASSERT_EQ(overlay.read_log().size(), 2u);
  two.down = false;
  for (const auto& r : overlay.read_log()) EXPECT_FALSE(check_holds(two, r.check));
}
