#include <gtest/gtest.h>

#include <limits>

#include "state_test_support.hpp"

using namespace tarvik::mesh;
using namespace tarvik::mesh::testing;

namespace {

using Slots = std::vector<std::uint64_t>;

Command move_start(std::string db, Slots slots, std::uint64_t from, std::uint64_t to) {
  return {Command::MoveStart{{std::move(db), std::move(slots), from, to, 777}}};
}
Command copy_start(std::string db, Slots slots, std::uint64_t from, std::uint64_t to) {
  return {Command::CopyStart{{std::move(db), std::move(slots), from, to, 888}}};
}

// Members 3, 5 and 7; "db" is homed on 3 with slots 3, 3, 5, 5.
struct StateSpread : ::testing::Test {
  ClusterState s = cluster_of({3, 5, 7});
  void SetUp() override { s.spread["db"] = layout(3, {3, 3, 5, 5}); }
  SpreadDb& db() { return s.spread.at("db"); }
  std::string apply(const Command& c) { return text_of(s.apply(c)); }
};

}  // namespace

TEST_F(StateSpread, SpreadAndUnspreadRefusals) {
  const SpreadDb carried = [] {
    SpreadDb d = layout(5, {5, 7});
    d.version = 9;  // installed exactly as carried
    d.copies = {7, 0};
    return d;
  }();
  struct Case {
    Command cmd;
    std::string outcome;
  };
  const Case cases[] = {
      {{Command::Spread{"db", carried}}, "database \"db\" is already spread"},
      {{Command::Spread{"x", layout(3, {})}}, "every slot needs a member"},
      {{Command::Spread{"x", layout(3, {3, 9})}}, "every slot needs a member"},
      {{Command::Spread{"x", layout(9, {3, 5})}}, "every slot needs a member"},
      {{Command::Unspread{"x"}}, "database \"x\" is not spread"},
      {{Command::Spread{"x", carried}}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(c.cmd), c.outcome);
  EXPECT_EQ(s.spread.at("x"), carried);
  EXPECT_EQ(s.spread.at("db"), layout(3, {3, 3, 5, 5}));

  // A running move does not hold back the removal.
  ASSERT_EQ(apply(move_start("db", {0}, 3, 7)), "ok");
  EXPECT_EQ(apply({Command::Unspread{"db"}}), "ok");
  EXPECT_FALSE(s.spread.contains("db"));
}

TEST_F(StateSpread, CommandsOnAMissingDatabase) {
  const Command named[] = {
      move_start("x", {}, 3, 5),       {Command::MoveFreeze{{"x"}}},  {Command::MoveComplete{{"x"}}},
      {Command::MoveAbandon{{"x"}}},   copy_start("x", {}, 3, 5),     {Command::CopyFreeze{{"x"}}},
      {Command::CopyComplete{{"x"}}},  {Command::CopyAbandon{{"x"}}},
  };
  for (const Command& c : named) EXPECT_EQ(apply(c), "no such spread database");
}

// Start, freeze (twice), complete: owners change once, at completion.
TEST_F(StateSpread, MoveThroughItsCourse) {
  ASSERT_EQ(apply(move_start("db", {1, 0}, 3, 7)), "ok");
  EXPECT_EQ(db().moving, (SlotMove{{1, 0}, 3, 7, 777}));
  EXPECT_EQ(db().slots, (Slots{3, 3, 5, 5}));
  EXPECT_EQ(apply(move_start("db", {2}, 5, 7)), "a move is already running");
  EXPECT_EQ(apply(copy_start("db", {2}, 5, 7)), "a move is already running");
  ASSERT_EQ(apply({Command::MoveFreeze{{"db"}}}), "ok");
  ASSERT_EQ(apply({Command::MoveFreeze{{"db"}}}), "ok");
  EXPECT_EQ(db().frozen, (Slots{1, 0}));
  EXPECT_EQ(db().version, 1u);
  ASSERT_EQ(apply({Command::MoveComplete{{"db"}}}), "ok");
  EXPECT_EQ(db().slots, (Slots{7, 7, 5, 5}));
  EXPECT_EQ(db().version, 2u);
  EXPECT_FALSE(db().moving);
  EXPECT_TRUE(db().frozen.empty());
  EXPECT_EQ(apply({Command::MoveFreeze{{"db"}}}), "no move is running");
  EXPECT_EQ(apply({Command::MoveComplete{{"db"}}}), "no move is running");

  // Without a freeze a move completes all the same; a source that is no member may give slots.
  db().slots[3] = 9;
  ASSERT_EQ(apply(move_start("db", {3}, 9, 5)), "ok");
  ASSERT_EQ(apply({Command::MoveComplete{{"db"}}}), "ok");
  EXPECT_EQ(db().slots, (Slots{7, 7, 5, 5}));
  EXPECT_EQ(db().version, 3u);
}

TEST_F(StateSpread, MoveStartRefusals) {
  const SpreadDb before = db();
  struct Case {
    Slots slots;
    std::uint64_t from, to;
  };
  const Case refused[] = {
      {{0}, 3, 9},     // the destination is no member
      {{4}, 3, 7},     // beyond the slot list
      {{0, 2}, 3, 7},  // slot 2 belongs to 5
      {{2}, 3, 7},
  };
  for (const Case& c : refused)
    EXPECT_EQ(apply(move_start("db", c.slots, c.from, c.to)), "those slots are not on that member");
  EXPECT_EQ(db(), before);
  // An empty slot list passes every check.
  EXPECT_EQ(apply(move_start("db", {}, 9, 7)), "ok");
}

// The destination becomes the owner and keeps no separate copy: its copies go at the start,
// with a version step of their own, and completion raises the version again.
TEST_F(StateSpread, MoveOntoACopyHolderDropsItsCopies) {
  db().copies = {7, 5, 7, 0};
  ASSERT_EQ(apply(move_start("db", {0, 1}, 3, 7)), "ok");
  EXPECT_EQ(db().copies, (Slots{0, 5, 7, 0}));
  EXPECT_EQ(db().version, 2u);
  ASSERT_EQ(apply({Command::MoveComplete{{"db"}}}), "ok");
  EXPECT_EQ(db().slots, (Slots{7, 7, 5, 5}));
  EXPECT_EQ(db().copies, (Slots{0, 5, 7, 0}));
  EXPECT_EQ(db().version, 3u);

  // No copy on the destination: the start leaves the version alone.
  ASSERT_EQ(apply(move_start("db", {2}, 5, 3)), "ok");
  EXPECT_EQ(db().version, 3u);
}

TEST_F(StateSpread, AbandonEndsOnlyTheRunningStep) {
  db().frozen = {2};  // left from a carried layout
  SpreadDb expected = db();
  expected.frozen.clear();
  EXPECT_EQ(apply({Command::MoveAbandon{{"db"}}}), "ok");
  EXPECT_EQ(db(), expected);

  ASSERT_EQ(apply(move_start("db", {0}, 3, 7)), "ok");
  ASSERT_EQ(apply({Command::MoveFreeze{{"db"}}}), "ok");
  EXPECT_EQ(apply({Command::MoveAbandon{{"db"}}}), "ok");
  EXPECT_EQ(db(), expected);

  ASSERT_EQ(apply(copy_start("db", {0}, 3, 7)), "ok");
  ASSERT_EQ(apply({Command::CopyFreeze{{"db"}}}), "ok");
  EXPECT_EQ(apply({Command::CopyAbandon{{"db"}}}), "ok");
  EXPECT_EQ(apply({Command::CopyAbandon{{"db"}}}), "ok");
  EXPECT_EQ(db(), expected);
}

TEST_F(StateSpread, CopyThroughItsCourse) {
  ASSERT_EQ(apply(copy_start("db", {2, 3}, 5, 7)), "ok");
  EXPECT_EQ(db().copying, (SlotMove{{2, 3}, 5, 7, 888}));
  EXPECT_EQ(apply(move_start("db", {0}, 3, 7)), "a move is already running");
  ASSERT_EQ(apply({Command::CopyFreeze{{"db"}}}), "ok");
  EXPECT_EQ(db().frozen, (Slots{2, 3}));
  EXPECT_EQ(db().version, 1u);
  // The first copy gives every slot an entry: zeros but the copied slots.
  ASSERT_EQ(apply({Command::CopyComplete{{"db"}}}), "ok");
  EXPECT_EQ(db().copies, (Slots{0, 0, 7, 7}));
  EXPECT_EQ(db().slots, (Slots{3, 3, 5, 5}));
  EXPECT_EQ(db().version, 2u);
  EXPECT_FALSE(db().copying);
  EXPECT_TRUE(db().frozen.empty());
  EXPECT_EQ(apply({Command::CopyFreeze{{"db"}}}), "no copy is running");
  EXPECT_EQ(apply({Command::CopyComplete{{"db"}}}), "no copy is running");

  // A second copy, unfrozen, adds to the list.
  ASSERT_EQ(apply(copy_start("db", {0}, 3, 5)), "ok");
  ASSERT_EQ(apply({Command::CopyComplete{{"db"}}}), "ok");
  EXPECT_EQ(db().copies, (Slots{5, 0, 7, 7}));
  EXPECT_EQ(db().version, 3u);
}

TEST_F(StateSpread, CopyStartRefusals) {
  db().copies = {0, 7, 0, 0};
  const SpreadDb before = db();
  struct Case {
    Slots slots;
    std::uint64_t from, to;
  };
  const Case refused[] = {
      {{0}, 3, 3},  // onto its own owner
      {{0}, 3, 9},  // the destination is no member
      {{4}, 3, 5},  // beyond the slot list
      {{2}, 3, 5},  // slot 2 belongs to 5
      {{0, 1}, 3, 5},  // slot 1 has a copy already
  };
  for (const Case& c : refused)
    EXPECT_EQ(apply(copy_start("db", c.slots, c.from, c.to)), "those slots are not on that member, or have a copy");
  EXPECT_EQ(db(), before);
}

TEST_F(StateSpread, DrainRefusals) {
  s.spread["b"] = layout(5, {5});
  s.spread["a"] = layout(5, {3});
  EXPECT_EQ(apply({Command::Drain{9}}), "no such member");
  EXPECT_EQ(apply({Command::Drain{5}}),
            "this server is the home of \"a\" (it runs its requests); moving a home comes in a later release");
  EXPECT_TRUE(s.draining.empty());

  // Two members, nothing draining: one may drain, then neither the other nor the same again.
  ClusterState two = cluster_of({3, 5});
  EXPECT_EQ(text_of(two.apply({Command::Drain{5}})), "ok");
  EXPECT_EQ(text_of(two.apply({Command::Drain{3}})), "the last server cannot hand its data to anyone");
  EXPECT_EQ(text_of(two.apply({Command::Drain{5}})), "the last server cannot hand its data to anyone");
  EXPECT_EQ(two.draining, (std::set<std::uint64_t>{5}));

  // A state read from elsewhere may name more draining ids than members; the count must not
  // wrap around into "plenty left".
  ClusterState odd = cluster_of({3});
  odd.draining = {5, 9};
  EXPECT_EQ(text_of(odd.apply({Command::Drain{3}})), "the last server cannot hand its data to anyone");
}

// A draining member gives up its copies at once, one version step per layout; the slots it owns
// stay with it.
TEST_F(StateSpread, DrainDropsTheMembersCopies) {
  db().copies = {7, 7, 3, 0};
  s.spread["other"] = layout(3, {3, 7});
  s.spread["other"].copies = {5, 0};
  const SpreadDb other = s.spread["other"];
  s.spread["plain"] = layout(3, {7});
  ASSERT_EQ(apply({Command::Drain{7}}), "ok");
  EXPECT_EQ(s.draining, (std::set<std::uint64_t>{7}));
  EXPECT_EQ(db().copies, (Slots{0, 0, 3, 0}));
  EXPECT_EQ(db().version, 2u);
  EXPECT_EQ(s.spread.at("other"), other);
  EXPECT_EQ(s.spread.at("plain").slots, (Slots{7}));
  EXPECT_EQ(s.spread.at("plain").version, 1u);
}

// The lost member's slots go to their copies, its copies go, the home moves off it and any
// transfer it takes part in ends; a slot of it without a copy stays.
TEST(StateSpreadPromote, HandsALostMembersSlotsToTheirCopies) {
  SpreadDb d = layout(9, {9, 3, 9, 5});
  d.copies = {5, 9, 0, 0};
  d.moving = SlotMove{{3}, 5, 9, 10};
  d.frozen = {3};
  ASSERT_TRUE(d.promote_copies(9));
  SpreadDb expected = layout(5, {5, 3, 9, 5});
  expected.copies = {0, 0, 0, 0};
  expected.version = 2;
  EXPECT_EQ(d, expected);

  // Nothing names the member: nothing changes, the version included.
  EXPECT_FALSE(d.promote_copies(11));
  EXPECT_EQ(d, expected);

  // An incomplete copy list is not used, and a home whose slot 0 is still lost stays.
  SpreadDb partial = layout(9, {9, 3});
  partial.copies = {5};
  partial.copying = SlotMove{{1}, 3, 7, 10};
  EXPECT_FALSE(partial.promote_copies(9));
  EXPECT_EQ(partial.home, 9u);
  EXPECT_TRUE(partial.promote_copies(7));  // ends the copy onto 7
  EXPECT_FALSE(partial.copying);
}

// Wrapping the layout version would make a new layout look like an old one, so a layout whose
// version is at its limit refuses further changes and stays as it was.
TEST_F(StateSpread, VersionAtItsLimitRefusesChanges) {
  db().version = std::numeric_limits<std::uint64_t>::max();
  db().copies = {7, 0, 0, 0};
  const SpreadDb before = db();
  const std::string refused = "the layout of database \"db\" cannot change any more";
  EXPECT_EQ(apply(move_start("db", {0}, 3, 7)), refused);
  EXPECT_EQ(apply({Command::Drain{7}}), refused);
  EXPECT_EQ(db(), before);
  EXPECT_TRUE(s.draining.empty());
  ASSERT_EQ(apply(move_start("db", {1}, 3, 7)), "ok");  // changes no copy, so no version step
  EXPECT_EQ(apply({Command::MoveComplete{{"db"}}}), refused);
  EXPECT_EQ(db().slots, before.slots);
  ASSERT_EQ(apply({Command::MoveAbandon{{"db"}}}), "ok");
  ASSERT_EQ(apply(copy_start("db", {2}, 5, 3)), "ok");
  EXPECT_EQ(apply({Command::CopyComplete{{"db"}}}), refused);
  EXPECT_EQ(db().copies, before.copies);
}

// A layout is installed as carried, running transfer included; a slot number beyond it is
// skipped when the transfer completes instead of writing past the lists.
TEST_F(StateSpread, CarriedTransferBeyondTheSlotsCompletes) {
  SpreadDb carried = layout(3, {3, 5});
  carried.moving = SlotMove{{7, 1}, 5, 3, 1};
  ASSERT_EQ(apply({Command::Spread{"c", carried}}), "ok");
  ASSERT_EQ(apply({Command::MoveComplete{{"c"}}}), "ok");
  EXPECT_EQ(s.spread.at("c").slots, (Slots{3, 3}));

  s.spread.at("c").copying = SlotMove{{1, 9}, 3, 5, 2};
  ASSERT_EQ(apply({Command::CopyComplete{{"c"}}}), "ok");
  EXPECT_EQ(s.spread.at("c").copies, (Slots{0, 5}));
  EXPECT_EQ(s.spread.at("c").version, 3u);
}
