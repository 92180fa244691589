#include "tarvik-spread/takeover.hpp"

#include <gtest/gtest.h>

#include "tarvik-spread/slot_layout.hpp"

namespace tarvik::spread {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

mesh::ClusterStatus status_of(mesh::MemberId me, std::optional<mesh::MemberId> leader,
                              std::vector<std::pair<mesh::MemberId, bool>> members) {
  mesh::ClusterStatus s;
  s.me = me;
  s.leader = leader;
  for (auto [id, online] : members) {
    mesh::MemberStatus m;
    m.member.id = id;
    m.online = online;
    s.members.push_back(m);
  }
  return s;
}

// Member 2 owns every slot, member 3 holds every copy; member 4 holds nothing; member 5 is only
// the home of a database owned by member 1.
mesh::ClusterState layouts() {
  mesh::ClusterState state;
  mesh::SpreadDb a;
  a.home = 1;
  a.version = 1;
  a.slots.assign(kSlotCount, 2);
  a.copies.assign(kSlotCount, 3);
  state.spread["a"] = a;
  mesh::SpreadDb b;
  b.home = 5;
  b.version = 1;
  b.slots.assign(kSlotCount, 1);
  state.spread["b"] = b;
  return state;
}

TEST(Takeover, TheLeaderPromotesMembersLostForThreeSeconds) {
  const auto state = layouts();
  std::vector<mesh::MemberId> proposed;
  std::vector<std::string> warnings;
  auto propose = [&](mesh::MemberId id) -> mesh::Outcome {
    proposed.push_back(id);
    if (id == 5) return std::unexpected(std::string("the leader changed; try again"));
    return {};
  };
  auto warn = [&](const std::string& w) { warnings.push_back(w); };
  DownSince down;
  const auto t0 = Clock::now();

  // A follower keeps nothing and proposes nothing.
  takeover_pass(status_of(1, 9, {{1, true}, {2, false}}), state, down, t0, propose, warn);
  EXPECT_TRUE(down.empty());
  // Nor does a leader with a membership change under way.
  auto changing = status_of(1, 1, {{1, true}, {2, false}});
  changing.change_pending = true;
  takeover_pass(changing, state, down, t0, propose, warn);
  EXPECT_TRUE(down.empty());

  const auto lost = status_of(1, 1, {{1, true}, {2, false}, {3, true}, {4, false}, {5, false}});
  takeover_pass(lost, state, down, t0, propose, warn);
  EXPECT_EQ(down.size(), 3u);
  EXPECT_TRUE(proposed.empty());
  takeover_pass(lost, state, down, t0 + 2900ms, propose, warn);
  EXPECT_TRUE(proposed.empty());
  takeover_pass(lost, state, down, t0 + 3s, propose, warn);
  // Member 4 would change nothing; member 5 is a home, which moves.
  EXPECT_EQ(proposed, (std::vector<mesh::MemberId>{2, 5}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"cluster: 2 stopped answering; its copies take over",
                                                "cluster: 5 stopped answering; its copies take over",
                                                "cluster: taking over from 5 failed: the leader changed; try again"}));

  // A member that answers again starts from zero.
  takeover_pass(status_of(1, 1, {{1, true}, {2, true}, {5, false}}), state, down, t0 + 4s, propose, warn);
  EXPECT_FALSE(down.contains(2));
  EXPECT_TRUE(down.contains(5));
}

TEST(Takeover, PromotionIsProposedOnlyWhileItChangesSomething) {
  auto state = layouts();
  EXPECT_TRUE(promotion_changes(state, 2));
  EXPECT_TRUE(promotion_changes(state, 3));  // its copies are forgotten
  EXPECT_FALSE(promotion_changes(state, 4));
  state.spread["a"].promote_copies(2);
  EXPECT_FALSE(promotion_changes(state, 2));
}

// Every request of a database runs on its home: promoting a lost home that keeps slot 0 (it has
// no copy) serves nothing more, only leaves copies to make again once it is back.
TEST(Takeover, ALostHomeThatKeepsItsDatabaseIsLeftAlone) {
  mesh::ClusterState state;
  mesh::SpreadDb kept;  // home 6 with slot 0 uncopied; its other slots copied on 7
  kept.home = 6;
  kept.version = 1;
  kept.slots.assign(kSlotCount, 6);
  kept.copies.assign(kSlotCount, 7);
  kept.copies[0] = 0;
  state.spread["kept"] = kept;
  mesh::SpreadDb owned = kept;  // 8 is the home; 6 owns its slots 1-255, copied on 7
  owned.home = 8;
  owned.slots[0] = 8;
  mesh::SpreadDb moves = kept;  // slot 0 copied too: the home moves to 7
  moves.copies[0] = 7;

  EXPECT_TRUE(promotion_changes(state, 6));
  EXPECT_FALSE(promotion_helps(state, 6));
  EXPECT_TRUE(promotion_helps(state, 7));  // a lost copy holder holds up writes

  auto with = [&](const char* name, const mesh::SpreadDb& db) {
    mesh::ClusterState s = state;
    s.spread[name] = db;
    return s;
  };
  EXPECT_TRUE(promotion_helps(with("owned", owned), 6));
  EXPECT_TRUE(promotion_helps(with("moves", moves), 6));

  std::vector<mesh::MemberId> proposed;
  DownSince down;
  const auto t0 = Clock::now();
  const auto lost = status_of(1, 1, {{1, true}, {6, false}, {7, true}});
  auto propose = [&](mesh::MemberId id) -> mesh::Outcome {
    proposed.push_back(id);
    return {};
  };
  takeover_pass(lost, state, down, t0, propose, nullptr);
  takeover_pass(lost, state, down, t0 + 10s, propose, nullptr);
  EXPECT_TRUE(proposed.empty());
  takeover_pass(lost, with("owned", owned), down, t0 + 11s, propose, nullptr);
  EXPECT_EQ(proposed, std::vector<mesh::MemberId>{6});
}

}  // namespace
}  // namespace tarvik::spread
