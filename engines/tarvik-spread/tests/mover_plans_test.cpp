/*
 * Checks the planners that choose the next batch of slots to copy or to hand over. Each plan names
 * its slots, a giver and a receiver, and is worked out from the layout alone; the balance test
 * applies plan after plan to the layout until none is left.
 */
#include "tarvik-spread/mover_plans.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "tarvik-spread/slot_layout.hpp"

namespace tarvik::spread {
namespace {

mesh::SpreadDb all_on(MemberId owner) {
  mesh::SpreadDb db;
  db.home = owner;
  db.version = 1;
  db.slots.assign(kSlotCount, owner);
  return db;
}

// Both ends are included, so range(1, 32) yields 32 numbers. The first must not be past the last,
// as their unsigned difference would wrap.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Counting starts at slot 1 because slot 0 never moves. A member that owns no other slot is
// missing from the result rather than listed with 0.
std::map<MemberId, std::size_t> owned_counts(const mesh::SpreadDb& db) {
  std::map<MemberId, std::size_t> out;
  for (std::size_t s = 1; s < db.slots.size(); ++s) ++out[db.slots[s]];
  return out;
}

TEST(MoverPlans, CopiesGoInStepsOfThirtyTwoToTheLiveMemberHoldingFewest) {
  auto db = all_on(3);
  EXPECT_EQ(plan_copy(db, {3}, {3}), std::nullopt) << "one live member has nobody to copy to";
  EXPECT_EQ(plan_copy(db, {3, 7}, {3, 7}), (SlotPlan{range(1, 32), 3, 7}));

  // Copies held by 7 already: the next batch goes to 9, which holds none; slot 0 never.
  db.copies.assign(kSlotCount, 0);
  for (auto s : range(1, 32)) db.copies[s] = 7;
  EXPECT_EQ(plan_copy(db, {3, 7, 9}, {3, 7, 9}), (SlotPlan{range(33, 64), 3, 9}));

  // A slot whose owner is offline waits; the others still get copies.
  auto split = all_on(3);
  for (std::size_t s = 1; s < 100; ++s) split.slots[s] = 5;
  EXPECT_EQ(plan_copy(split, {3, 7}, {3, 7}), (SlotPlan{range(100, 131), 3, 7}));

  // Every slot copied: nothing to do.
  db.copies.assign(kSlotCount, 7);
  // A 0 here means no copy, and slot 0 lacking one still calls for no plan.
  db.copies[0] = 0;
  EXPECT_EQ(plan_copy(db, {3, 7, 9}, {3, 7, 9}), std::nullopt);
}

TEST(MoverPlans, BalanceReachesTheTargetsOfEveryEligibleMember) {
  struct Case {
    std::vector<MemberId> eligible;
    std::map<MemberId, std::size_t> expected;
  };
  // The 255 movable slots are shared evenly and the first members take the remainder: with four,
  // 255 = 4 * 63 + 3 gives 64, 64, 64 and 63.
  const Case cases[] = {
      {{3, 7}, {{3, 128}, {7, 127}}},
      {{3, 7, 9}, {{3, 85}, {7, 85}, {9, 85}}},
      {{1, 3, 7, 9}, {{1, 64}, {3, 64}, {7, 64}, {9, 63}}},
      // 3 drains: its target is 0, slot 0 stays with it.
      {{7, 9}, {{7, 128}, {9, 127}}},
  };
  for (const auto& c : cases) {
    auto db = all_on(3);
    int steps = 0;
    while (auto plan = plan_balance(db, c.eligible)) {
      ASSERT_LE(plan->slots.size(), kSlotsPerStep);
      // Stops a planner that keeps passing slots back and forth, which would otherwise loop
      // forever.
      ASSERT_LT(++steps, 50);
      for (auto s : plan->slots) {
        ASSERT_NE(s, 0u);
        ASSERT_EQ(db.slots[s], plan->from);
        db.slots[s] = plan->to;
      }
    }
    EXPECT_EQ(owned_counts(db), c.expected) << c.eligible.size() << " eligible";
    EXPECT_EQ(db.slots[0], 3u);
  }
}

TEST(MoverPlans, BalancePrefersSlotsTheReceiverHoldsNoCopyOf) {
  auto db = all_on(3);
  db.copies.assign(kSlotCount, 0);
  for (auto s : range(1, 10)) db.copies[s] = 7;
  // Slots 1 to 10 are passed over because 7 holds their copies, so the batch of 32 runs from 11 to
  // 42.
  EXPECT_EQ(plan_balance(db, {3, 7}), (SlotPlan{range(11, 42), 3, 7}));
  // Only copied slots left to give: they go all the same.
  for (auto s : range(1, 255)) db.copies[s] = 7;
  EXPECT_EQ(plan_balance(db, {3, 7}), (SlotPlan{range(1, 32), 3, 7}));
  EXPECT_EQ(plan_balance(db, {}), std::nullopt);
}

}  // namespace
}  // namespace tarvik::spread
