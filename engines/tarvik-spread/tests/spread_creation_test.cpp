/*
 * Checks the first slot layouts of a new database and which members may take part in one.
 */
#include "tarvik-spread/spread_creation.hpp"

#include <gtest/gtest.h>

#include "tarvik-spread/slot_layout.hpp"

namespace tarvik::spread {
namespace {

TEST(SpreadCreation, FirstLayouts) {
  const auto db = new_database_layout(5, {3, 5, 9}, 1234);
  EXPECT_EQ(db.home, 5u);
  EXPECT_EQ(db.version, 1u);
  EXPECT_EQ(db.created_ms, 1234u);
  ASSERT_EQ(db.slots.size(), kSlotCount);
  // Slot 0 goes to the home member, 5; each other slot s shown takes the entry at s % 3 of {3, 5,
  // 9}, so slot 3 gets member 3.
  EXPECT_EQ((std::vector<MemberId>(db.slots.begin(), db.slots.begin() + 5)), (std::vector<MemberId>{5, 5, 9, 3, 5}));
  EXPECT_TRUE(db.copies.empty());
  EXPECT_TRUE(db.frozen.empty());
  EXPECT_EQ(owner_count(db), 3u);

  const auto here = in_place_layout(7, 0);
  EXPECT_EQ(owner_count(here), 1u);
  EXPECT_EQ(here.slots.front(), 7u);
  EXPECT_EQ(here.home, 7u);

  mesh::ClusterState state;
  for (MemberId id : {4, 2, 8}) state.members[id].id = id;
  // A draining member is left out.
  state.draining.insert(4);
  EXPECT_EQ(eligible_member_ids(state), (std::vector<MemberId>{2, 8}));
}

}  // namespace
}  // namespace tarvik::spread
