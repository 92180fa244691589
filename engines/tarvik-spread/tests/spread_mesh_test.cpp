// Two members on loopback, each answering the other's requests on its own share: a commit
// over both and reads of the other's rows go through real mesh calls.

#include <gtest/gtest.h>

#include "mesh_node_support.hpp"
#include "spread_test_support.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "tarvik-spread/layout_installation.hpp"
#include "tarvik-spread/spread_creation.hpp"
#include "tarvik-spread/takeover.hpp"
#include "tarvik-spread/request_server.hpp"
#include "tarvik-spread/shard_reader.hpp"
#include "tarvik-spread/spread_stores.hpp"

namespace tarvik::spread {
namespace {

using mesh::testing::addr;
using mesh::testing::eventually;
using mesh::testing::MeshWorld;
using namespace testing;

// Both handlers look the database up by name on every request, so they can be installed before "s"
// exists on either member. The stores are held by reference: a share the test opens or changes
// later is the one the other member's requests reach.
void answer_on(mesh::Node& node, SpreadStores& shares) {
  node.set_call_handler(
      [&shares](mesh::MemberId, std::string_view body) {
        return serve_spread_request(body, [&shares](const std::string& db) { return shares.open(db); }, nullptr);
      },
      [&shares](mesh::MemberId, std::string_view body) {
        return serve_spread_request_now(body, [&shares](const std::string& db) { return shares.find_now(db); });
      });
}

TEST(SpreadOverTheMesh, TwoMembersCommitAndReadEachOthersRows) {
  MeshWorld w;
  auto a = w.keep(*mesh::create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  // A Raft cluster changes its membership through its leader, so the invitation has to wait until
  // a has elected itself.
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && a->view().role == mesh::RaftRole::Leader; }));
  auto b = w.join(w.invite(*a, {addr(*a)}), w.settings("b"));
  // Each member learns the membership on its own, so both views are waited for, not just the
  // leader's.
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 2 && b->cluster_state().members.size() == 2; }));

  TempDir dir;
  SpreadStores on_a, on_b;
  on_a.set_directory(dir.file("a"));
  on_b.set_directory(dir.file("b"));
  answer_on(*a, on_a);
  answer_on(*b, on_b);
  ASSERT_TRUE(eventually([&] { return a->is_online(b->id()) && b->is_online(a->id()); }));

  // Slots 0-127 on a, 128-255 on b.
  std::vector<MemberId> slots(kSlotCount);
  for (std::size_t s = 0; s < kSlotCount; ++s) slots[s] = s < 128 ? a->id() : b->id();
  // Each member gets a mask of its own slots: on a, entries 0 to 127 are 1 and the rest 0, and on
  // b the reverse. The version, 1, is the one the reader below is built with, along with the same
  // slot map.
  for (auto [shares, node] : {std::pair{&on_a, a}, std::pair{&on_b, b}}) {
    std::vector<std::uint8_t> owned(kSlotCount);
    for (std::size_t s = 0; s < kSlotCount; ++s) owned[s] = slots[s] == node->id();
    (*shares->open("s"))->install_layout(1, owned, {}, {});
  }
  SpreadShardReader reader("s", 1, slots, {}, a->id(), *on_a.open("s"), node_link(a));

  CommitPlan plan;
  // One write falls in the first slot and one in the last, so neither member can settle this
  // commit alone.
  plan.writes = {{a->id(), {{"data", kSlot0Key, std::string("here")}}}, {b->id(), {{"data", kSlot255Key, std::string("there")}}}};
  ASSERT_EQ(run_distributed_commit(reader, plan), SpreadCommit::Committed);
  // The next check looks straight into b's share, so the outcomes must have been delivered first;
  // otherwise b could still list its part as pending.
  wait_for_sent_outcomes();
  EXPECT_TRUE((*on_b.open("s"))->pending().empty());

  auto there = reader.participant(b->id());
  EXPECT_EQ(*there->get("data", kSlot255Key), "there");
  EXPECT_EQ(*reader.participant(a->id())->get("data", kSlot0Key), "here");
  // This asks b for a key in slot 0, which its mask marks as not owned. The refusal must arrive as
  // an error with its SQL state intact, not as a missing row: 40001 is the code on which clients
  // retry.
  auto moved = there->get("data", kSlot0Key);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), (SqlError{"40001", "this row moved to another server; run again"}));
  // b counts only its own row, "there"; the row written to a must not show up here.
  EXPECT_EQ(*RemoteMember(std::nullopt, "s", node_link(a), b->id()).count(), 1u);

  // A request the member cannot read comes back as the failure of the call.
  auto bad = a->call(b->id(), "{\"Get\":{}}", std::chrono::seconds(5));
  ASSERT_FALSE(bad);
  // The body is ten characters long, so column 10 is its closing brace.
  EXPECT_EQ(bad.error(), "missing field `db` at line 1 column 10");
}

// Three members: a new database's layout goes through the cluster, every member installs its
// share of it, and when the member holding slots stops, the leader hands them to their copies.
TEST(SpreadOverTheMesh, ALostMembersSlotsGoToTheirCopies) {
  MeshWorld w;
  auto a = w.keep(*mesh::create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && a->view().role == mesh::RaftRole::Leader; }));
  auto b = w.join(w.invite(*a, {addr(*a)}), w.settings("b"));
  ASSERT_TRUE(eventually([&] { return b->cluster_state().members.size() == 2; }));
  auto c = w.join(w.invite(*a, {addr(*a)}), w.settings("c"));
  // Three voters matter later: with one stopped, the remaining two are still a majority and can
  // commit the takeover.
  ASSERT_TRUE(eventually([&] {
    return a->cluster_state().members.size() == 3 && a->view().voters.size() == 3 && !a->status().change_pending;
  }));

  // Dealt over the three, then every slot's copy on the member after its owner.
  auto layout = new_database_layout(a->id(), a->member_ids(), 1);
  const auto ids = a->member_ids();
  layout.copies.resize(kSlotCount);
  for (std::size_t s = 0; s < kSlotCount; ++s) {
    const auto at = std::find(ids.begin(), ids.end(), layout.slots[s]) - ids.begin();
    // The modulo wraps the last member round to the first: with three ids, an owner at index 2
    // gets its copy on index 0. Owner and copy therefore always differ.
    layout.copies[s] = ids[(at + 1) % ids.size()];
  }
  ASSERT_EQ(w.run(a->propose(mesh::Command{mesh::Command::Spread{"s", layout}})), mesh::Outcome{});

  TempDir dir;
  std::map<MemberId, SpreadStores> shares;
  for (auto& n : {a, b, c}) {
    shares[n->id()].set_directory(dir.file(std::to_string(n->id())));
    // The proposal was made through a, and the other members apply it in their own time.
    ASSERT_TRUE(eventually([&] { return n->spread_db("s").has_value(); }));
    // One view supplies both the state and the commit index, so the two belong together.
    const auto v = n->view();
    apply_spread_layouts(v.state, v.commit_index, n->id(), shares[n->id()]);
    auto installed = shares[n->id()].find("s")->layout();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->version, 1u);
    // 256 slots over three members is 85 or 86 each when dealt evenly, and each member copies its
    // predecessor's slots, so both counts should clear 80.
    EXPECT_GT(std::count(installed->owned.begin(), installed->owned.end(), 1), 80);
    EXPECT_GT(std::count(installed->copy.begin(), installed->copy.end(), 1), 80);
  }

  const MemberId lost = b->id();
  b->shutdown();
  w.forget(b);
  // This stays outside the polled lambda so that what one pass records about absent members is
  // there for the next.
  DownSince down;
  std::vector<std::string> warnings;
  ASSERT_TRUE(eventually(
      [&] {
        takeover_pass(a->status(), a->cluster_state(), down, std::chrono::steady_clock::now(),
                      [&](MemberId id) { return w.run(a->propose(mesh::Command{mesh::Command::Promote{id}})); },
                      [&](const std::string& m) { warnings.push_back(m); });
        auto now = a->spread_db("s");
        // Done once no slot names the stopped member as its owner.
        return now && std::find(now->slots.begin(), now->slots.end(), lost) == now->slots.end();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(warnings.front(), "cluster: " + std::to_string(lost) + " stopped answering; its copies take over");
  const auto after = *a->spread_db("s");
  // One step up from version 1: the repeated passes changed the layout only once.
  EXPECT_EQ(after.version, 2u);
  // The stopped member must also be gone as a holder of copies, not only as an owner.
  EXPECT_EQ(std::find(after.copies.begin(), after.copies.end(), lost), after.copies.end());
}

}  // namespace
}  // namespace tarvik::spread
