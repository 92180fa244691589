#include <gtest/gtest.h>

#include <map>
#include <random>

#include "state_test_support.hpp"

using namespace tarvik::mesh;
using namespace tarvik::mesh::testing;

namespace {

const std::string kInvitationGone =
    "this invitation was used already, or has expired; make a new one in the Wardhall";

struct Step {
  Command cmd;
  std::string outcome;
};

// Applies each command as a proposal of its own (a fresh rid) and checks its outcome text.
void run(ClusterState& s, const std::vector<Step>& steps) {
  static std::uint64_t next_rid = 1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    EXPECT_EQ(text_of(s.apply_proposal({next_rid++, steps[i].cmd})), steps[i].outcome);
  }
}

Command join(std::string token, Member m, std::uint64_t now) { return {Command::Join{token, m, now}}; }
Command invite(std::string token, std::uint64_t created, std::uint64_t expires) {
  return {Command::Invite{token, created, expires}};
}

}  // namespace

// The life of a cluster from creation through joins, refused joins, an update and a leave.
TEST(StateMembership, CourseOfACluster) {
  ClusterState s;
  Ca ca{"CA-PEM", "KEY-PEM", "ca"};
  run(s, {
             {{Command::Init{"c1", ca, member(3)}}, "ok"},
             {{Command::Init{"c2", ca, member(5)}}, "the cluster already exists"},
             {invite("t1", 100, 200), "ok"},
             {join("t1", member(5), 150), "ok"},
             {join("t1", member(7), 150), kInvitationGone},  // the first join used it
             {invite("t2", 160, 300), "ok"},
             {join("t2", member(5, "elsewhere:1"), 170), "a member already has this id"},
             {join("t2", member(7, "10.0.0.3:7901"), 170),
              "a member already uses 10.0.0.3:7901; give this server another address (--mesh-public host:port), or remove that member first"},
             {join("t2", member(7), 170), "ok"},
             // Member 3's address is refused as at a join; a member keeping its own is not.
             {{Command::Update{7, "10.0.0.3:7901", std::nullopt, "2.0"}},
              "a member already uses 10.0.0.3:7901; give this server another address (--mesh-public host:port), or remove that member first"},
             {{Command::Update{3, "10.0.0.3:7901", "https://10.0.0.3:7901", "1.0"}}, "ok"},
             {{Command::Update{7, "10.9.9.9:1", std::nullopt, "2.0"}}, "ok"},
             {{Command::Update{9, "x:1", std::nullopt, "2.0"}}, "no such member"},
             {{Command::Leave{5}}, "ok"},
             {{Command::Leave{5}}, "no such member"},
         });
  EXPECT_EQ(s.cluster_id, "c1");
  EXPECT_EQ(s.ca, ca);
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members.at(3), member(3));
  EXPECT_TRUE(s.invites.empty());
  EXPECT_EQ(s.revoked, (std::map<std::string, std::uint64_t>{{"cert-5", 5}}));

  // Update changes the address, API address and version only; an absent API address clears it.
  Member updated = member(7);
  updated.mesh_addr = "10.9.9.9:1";
  updated.api_url.reset();
  updated.version = "2.0";
  EXPECT_EQ(s.members.at(7), updated);

  // A member that left keeps its id taken for good.
  run(s, {{invite("t3", 400, 500), "ok"}, {join("t3", member(5, "new:1"), 410), "a member already has this id"}});
  EXPECT_TRUE(s.invites.contains("t3"));
  EXPECT_EQ(s.member_by_cert("cert-7"), &s.members.at(7));
  EXPECT_EQ(s.member_by_cert("cert-5"), nullptr);
}

// The test for a created cluster is its id: a cluster whose member list is empty is still one.
TEST(StateMembership, InitRefusedOnceTheClusterHasAnId) {
  ClusterState s;
  s.cluster_id = "c1";
  EXPECT_EQ(text_of(s.apply({Command::Init{"c2", {}, member(3)}})), "the cluster already exists");
  EXPECT_TRUE(s.members.empty());
  EXPECT_EQ(s.cluster_id, "c1");
}

TEST(StateMembership, InvitationExpiry) {
  ClusterState s = cluster_of({3});
  run(s, {
             {invite("old", 10, 100), "ok"},
             {invite("live", 10, 1000), "ok"},
             {invite("live", 20, 2000), "ok"},  // replaces its times
         });
  EXPECT_EQ(s.invites.at("live"), (Invite{20, 2000}));

  // A join refused for its id still drops what has expired and keeps the invitation it named.
  run(s, {{join("live", member(3, "other:1"), 100), "a member already has this id"}});
  EXPECT_EQ(s.invites.size(), 1u);
  EXPECT_TRUE(s.invites.contains("live"));

  // At the expiry time itself the invitation is dead, and gone afterwards.
  run(s, {{join("live", member(5), 2000), kInvitationGone}});
  EXPECT_TRUE(s.invites.empty());
  EXPECT_FALSE(s.members.contains(5));

  // A later invitation drops the ones that expired by its creation time.
  run(s, {{invite("a", 3000, 3500), "ok"}, {invite("b", 3500, 4000), "ok"}});
  EXPECT_EQ(s.invites.size(), 1u);
  EXPECT_TRUE(s.invites.contains("b"));
}

TEST(StateMembership, LeaveRefusals) {
  {
    ClusterState s = cluster_of({3});
    run(s, {{{Command::Leave{3}}, "the last server of a cluster cannot leave it"},
            {{Command::Leave{5}}, "no such member"}});
    EXPECT_EQ(s.members.size(), 1u);
    EXPECT_TRUE(s.revoked.empty());
  }
  // Home, slot owner and copy holder all hold data; the names come in name order.
  ClusterState s = cluster_of({3, 5, 7});
  s.spread["b"] = layout(3, {5, 3});
  s.spread["a"] = layout(5, {7, 7});
  s.spread["a"].copies = {0, 5};
  s.spread["c"] = layout(3, {3, 3});  // 5 is only the destination of its running move
  s.spread["c"].moving = SlotMove{{0}, 3, 5, 10};
  s.spread["d"] = layout(5, {5});
  s.spread["d"].home = 3;
  run(s, {{{Command::Leave{5}}, "this server still holds data of a, b, d; it leaves once that has moved"}});
  EXPECT_TRUE(s.members.contains(5));
  EXPECT_EQ(s.databases_holding(7), (std::vector<std::string>{"a"}));
}

TEST(StateMembership, LeaveOfAMoveDestinationEndsItsDrain) {
  ClusterState s = cluster_of({3, 5});
  s.spread["a"] = layout(3, {3, 3});
  s.spread["a"].moving = SlotMove{{1}, 3, 5, 10};
  s.draining = {5};
  run(s, {{{Command::Leave{5}}, "ok"}});
  EXPECT_FALSE(s.members.contains(5));
  EXPECT_TRUE(s.draining.empty());
  EXPECT_EQ(s.revoked.at("cert-5"), 5u);
}

TEST(StateMembership, PromoteChangesOnlyLayoutsNamingTheLostMember) {
  ClusterState s = cluster_of({3, 5});
  s.spread["a"] = layout(3, {9, 3});
  s.spread["a"].copies = {5, 0};
  s.spread["b"] = layout(3, {3, 5});
  const ClusterState before = s;
  run(s, {{{Command::Promote{9}}, "ok"}});  // 9 is no member
  EXPECT_EQ(s.spread.at("a").slots, (std::vector<std::uint64_t>{5, 3}));
  EXPECT_EQ(s.spread.at("a").version, 2u);
  EXPECT_EQ(s.spread.at("b"), before.spread.at("b"));
  EXPECT_EQ(s.members, before.members);
}

// A resent proposal answers its first outcome and changes nothing; the memory is the last 1000.
TEST(StateMembership, RecentOutcomesAnswerRepeatedRequestIds) {
  ClusterState s = cluster_of({3});
  EXPECT_EQ(text_of(s.apply_proposal({42, invite("t", 0, 100)})), "ok");
  EXPECT_EQ(text_of(s.apply_proposal({43, {Command::Leave{9}}})), "no such member");
  s.invites.clear();
  EXPECT_EQ(text_of(s.apply_proposal({42, invite("t", 0, 100)})), "ok");
  EXPECT_TRUE(s.invites.empty());  // not applied again
  // The recorded failure comes back even though the command would now succeed.
  s.members.emplace(9, member(9));
  EXPECT_EQ(text_of(s.apply_proposal({43, {Command::Leave{9}}})), "no such member");
  EXPECT_TRUE(s.members.contains(9));
  EXPECT_EQ(s.recent.size(), 2u);

  for (std::uint64_t rid = 1000; rid < 1999; ++rid) s.apply_proposal({rid, {Command::Promote{1}}});
  ASSERT_EQ(s.recent.size(), 1000u);
  EXPECT_EQ(s.recent.front().rid, 43u);  // 42 fell out, 43 is the oldest kept
  EXPECT_EQ(text_of(s.apply_proposal({43, {Command::Leave{9}}})), "no such member");
  EXPECT_TRUE(s.members.contains(9));
  EXPECT_EQ(text_of(s.apply_proposal({42, invite("t", 0, 100)})), "ok");
  EXPECT_TRUE(s.invites.contains("t"));  // applied again once forgotten
  EXPECT_EQ(s.recent.size(), 1000u);
  EXPECT_EQ(s.recent.back(), (RecentOutcome{42, {}}));
}

// Applying an invitation looks for expired ones only once one may have expired. Fed times
// out of order (leaders' clocks differ), tokens made again with earlier expiries, and joins,
// the state keeps exactly the invitations that a look at every one of them each time keeps.
TEST(StateMembership, InvitationsExpireAsIfAllWereLookedAtEachTime) {
  std::mt19937_64 rng(11);
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  ClusterState s = cluster_of({3});
  std::map<std::string, Invite> model;
  auto expire = [&](std::uint64_t now) { std::erase_if(model, [&](const auto& kv) { return kv.second.expires_ms <= now; }); };
  for (std::uint64_t i = 0; i < 3000; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const std::uint64_t now = i * 10 + pick(400);  // now and then earlier than a step before
    const std::string token = "t" + std::to_string(pick(40));
    if (pick(4) == 0) {
      expire(now);
      const bool open = model.erase(token) > 0;
      ASSERT_EQ(text_of(s.apply_proposal({i + 1, join(token, member(100 + i), now)})), open ? "ok" : kInvitationGone);
    } else {
      const std::uint64_t expires = now + 1 + pick(pick(8) == 0 ? 3000 : 120);
      expire(now);
      model.insert_or_assign(token, Invite{now, expires});
      ASSERT_EQ(text_of(s.apply_proposal({i + 1, invite(token, now, expires)})), "ok");
    }
    ASSERT_EQ(s.invites, model);
  }
}

// Two members fed the same mixed proposals, resends included, end equal with equal outcomes,
// and the commands keep the state's invariants throughout. The proposals are drawn with an eye
// on the first member's state so that most of them pass their checks.
TEST(StateMembership, SameProposalsGiveEqualStatesAndOutcomes) {
  std::mt19937_64 rng(7);
  ClusterState one, two;
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  auto id = [&] {
    if (pick(4) == 0 || one.members.empty()) return 2 * pick(6) + 1;
    return std::next(one.members.begin(), static_cast<long>(pick(one.members.size())))->first;
  };
  // A transfer of some slots of the owner of a random slot, now and then of a wrong one.
  auto transfer = [&](const std::string& db, std::uint64_t t) {
    Command::SlotTransfer x{db, {}, id(), id(), t};
    auto it = one.spread.find(db);
    if (it == one.spread.end() || pick(8) == 0) {
      x.slots = {pick(5)};
      return x;
    }
    const std::vector<std::uint64_t>& owners = it->second.slots;
    x.from = owners[pick(owners.size())];
    for (std::uint64_t s = 0; s < owners.size(); ++s)
      if (owners[s] == x.from && pick(2)) x.slots.push_back(s);
    return x;
  };

  std::vector<std::uint64_t> rids;
  std::size_t successes = 0;
  std::uint64_t top_version = 0;
  auto apply_both = [&](const Proposal& p) {
    Outcome a = one.apply_proposal(p);
    ASSERT_EQ(a, two.apply_proposal(p));
    rids.push_back(p.rid);
    successes += a.has_value();
  };
  apply_both({1, {Command::Init{"c", {}, member(1)}}});
  for (std::uint64_t i = 0; i < 4000; ++i) {
    std::string db = pick(2) ? "a" : "b";
    std::uint64_t t = i * 10;
    Command c;
    switch (pick(15)) {
      case 0: c = invite("t" + std::to_string(pick(3)), t, t + pick(50)); break;
      case 1: case 2: c = join("t" + std::to_string(pick(3)), member(2 * pick(6) + 1), t); break;
      case 3: c = {Command::Leave{id()}}; break;
      case 4: c = {Command::Update{id(), "h:" + std::to_string(pick(9)), std::nullopt, "2"}}; break;
      case 5: {
        std::vector<std::uint64_t> owners(4);
        for (auto& o : owners) o = id();
        c = {Command::Spread{db, layout(id(), owners)}};
        break;
      }
      case 6: c = pick(5) ? Command{Command::MoveFreeze{{db}}} : Command{Command::Unspread{db}}; break;
      case 7: c = {Command::MoveStart{transfer(db, t)}}; break;
      case 8: c = pick(4) ? Command{Command::MoveComplete{{db}}} : Command{Command::MoveAbandon{{db}}}; break;
      case 9: c = {Command::CopyStart{transfer(db, t)}}; break;
      case 10: c = {Command::CopyFreeze{{db}}}; break;
      case 11: c = pick(4) ? Command{Command::CopyComplete{{db}}} : Command{Command::CopyAbandon{{db}}}; break;
      case 12: c = {Command::Drain{id()}}; break;
      case 13: c = {Command::Promote{id()}}; break;
      default: c = {Command::MoveFreeze{{db}}}; break;
    }
    // Now and then a proposal is resent with the rid of an earlier one.
    std::uint64_t rid = pick(10) == 0 ? rids[pick(rids.size())] : i + 2;
    apply_both({rid, c});
    if (::testing::Test::HasFatalFailure()) return;
    for (std::uint64_t d : one.draining) ASSERT_TRUE(one.members.contains(d));
    for (const auto& [name, layout] : one.spread) {
      ASSERT_FALSE(layout.slots.empty());
      ASSERT_FALSE(layout.moving && layout.copying);
      ASSERT_TRUE(layout.moving || layout.copying || layout.frozen.empty());
      ASSERT_TRUE(layout.copies.empty() || layout.copies.size() == layout.slots.size());
      top_version = std::max(top_version, layout.version);
    }
  }
  EXPECT_EQ(one, two);
  // The mix reaches past the refusals, into moves and copies of layouts.
  EXPECT_GT(successes, 800u);
  EXPECT_GT(top_version, 3u);
  EXPECT_LE(one.recent.size(), 1000u);
}
