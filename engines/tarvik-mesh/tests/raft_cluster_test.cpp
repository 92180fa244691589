// Several members in memory, their messages delivered by hand.

#include <gtest/gtest.h>

#include <map>

#include "raft_harness.hpp"

namespace tarvik::mesh {
namespace {

using testing::Cluster;
using testing::cmd;

MemberId other_than(const Cluster& c, std::initializer_list<MemberId> not_these) {
  for (auto& [id, _] : c.nodes)
    if (std::find(not_these.begin(), not_these.end(), id) == not_these.end()) return id;
  return 0;
}

TEST(RaftCluster, PreVoteKeepsACutOffMemberFromRaisingTheTerm) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  const std::uint64_t term = c.at(l).term();
  MemberId lone = other_than(c, {l});
  c.isolate(lone);
  c.tick(200);
  EXPECT_EQ(c.at(lone).term(), term);  // it keeps asking, never raises the term
  EXPECT_NE(c.at(lone).role(), RaftRole::Leader);
  c.heal();
  c.tick(30);
  EXPECT_EQ(c.leader(), l);
  EXPECT_EQ(c.at(l).term(), term);
  EXPECT_EQ(c.at(lone).leader(), l);
}

TEST(RaftCluster, QuorumCheckLetsALeaderCutOffFromAMajorityStandDown) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  MemberId a = other_than(c, {l}), b = other_than(c, {l, a});
  c.down.insert(a);
  c.tick(25);
  EXPECT_EQ(c.at(l).role(), RaftRole::Leader);  // two of three answer
  EXPECT_TRUE(c.at(l).propose(cmd("x")).has_value());

  c.down.insert(b);
  // b may have answered in the period running when it went down; the one after finds no one.
  c.tick(20);
  EXPECT_EQ(c.at(l).role(), RaftRole::Follower);
  const std::uint64_t term = c.at(l).term();
  c.tick(100);
  EXPECT_EQ(c.at(l).term(), term);  // pre-votes alone never reach a majority
  EXPECT_NE(c.at(l).role(), RaftRole::Leader);
  EXPECT_EQ(c.at(l).propose(cmd("y")).error(), RaftError::not_leader(std::nullopt));
}

TEST(RaftCluster, StaleLeaderStepsDownAndItsUncommittedEntriesAreReplaced) {
  Cluster c({1, 2, 3});
  MemberId old = *c.elect();
  c.at(old).propose(cmd("a"));
  c.settle();
  const std::uint64_t committed = c.at(old).commit();
  c.isolate(old);
  c.at(old).propose(cmd("lost 1"));
  c.at(old).propose(cmd("lost 2"));
  c.settle();
  EXPECT_EQ(c.at(old).commit(), committed);

  // The others elect a leader of a later term while the old one still believes it leads.
  std::optional<MemberId> fresh;
  for (int i = 0; i < 100 && !fresh; ++i) {
    c.tick();
    for (auto& [id, r] : c.nodes)
      if (id != old && r.role() == RaftRole::Leader) fresh = id;
  }
  ASSERT_TRUE(fresh);
  c.at(*fresh).propose(cmd("b"));
  c.heal();
  c.tick(5);
  EXPECT_EQ(c.at(old).role(), RaftRole::Follower);
  EXPECT_EQ(c.at(old).leader(), *fresh);
  EXPECT_EQ(c.at(old).log(), c.at(*fresh).log());
  for (auto& [id, applied] : c.applied)
    for (auto& [index, e] : applied) EXPECT_NE(e.data.command.rfind("lost", 0), 0u) << "member " << id;
}

TEST(RaftCluster, EarlierTermEntryOnAMajorityWaitsForOneOfTheLeadersTerm) {
  // Members 1 and 2 hold index 2 of term 1, uncommitted; 1 wins term 2.
  std::vector<Entry> log{{1, 1, Data::noop()}, {1, 2, cmd("old")}};
  Config voters{{1, 2, 3}, {}};
  Raft r = Raft::restore(1, StoredRaft{HardState{1, std::nullopt}, log, Snapshot{0, 0, voters, {}}}, 1);
  while (r.role() != RaftRole::PreCandidate) r.tick();
  r.step({2, 1, PreVoteReply{2, true}});
  r.step({2, 1, VoteReply{2, true}});
  ASSERT_EQ(r.role(), RaftRole::Leader);
  ASSERT_EQ(r.last_index(), 3u);  // its no-op
  r.step({2, 1, AppendReply{2, true, 2}});
  EXPECT_EQ(r.commit(), 0u);
  r.step({2, 1, AppendReply{2, true, 3}});
  EXPECT_EQ(r.commit(), 3u);
}

TEST(RaftCluster, MemberFarBehindGetsTheSnapshotThenBatches) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  MemberId late = other_than(c, {l});
  c.down.insert(late);
  for (int i = 0; i < 700; ++i) c.at(l).propose(cmd("c" + std::to_string(i)));
  c.settle();
  for (auto& [id, r] : c.nodes)
    if (id != late) r.compact(r.applied() - 300, "snap");
  c.settle();
  ASSERT_GT(c.at(l).snapshot().index, 300u);

  c.down.erase(late);
  bool snapshot_sent = false;
  std::size_t largest = 0;
  for (int i = 0; i < 10; ++i) {
    for (auto& [id, r] : c.nodes) r.tick();
    c.collect();
    while (!c.inflight.empty()) {
      const Envelope& e = c.inflight.front();
      if (e.to == late && std::holds_alternative<InstallSnapshot>(e.msg)) snapshot_sent = true;
      if (auto* a = std::get_if<Append>(&e.msg)) largest = std::max(largest, a->entries.size());
      c.deliver_one();
      c.collect();
    }
  }
  EXPECT_TRUE(snapshot_sent);
  EXPECT_EQ(largest, Raft::kMaxAppendEntries);
  EXPECT_EQ(c.at(late).last_index(), c.at(l).last_index());
  EXPECT_EQ(c.at(late).commit(), c.at(l).commit());
  EXPECT_EQ(c.at(late).snapshot().data, "snap");
  // After the snapshot it applied every later entry in order.
  EXPECT_EQ(c.applied[late].begin()->first, c.at(late).snapshot().index + 1);
  EXPECT_EQ(c.applied[late].rbegin()->first, c.at(l).commit());
}

// Large entries are sent in Appends of bounded size, so that a member far behind is never sent
// a frame too large for the mesh; an entry larger than the bound goes alone.
TEST(RaftCluster, AppendsOfLargeEntriesStayWithinTheirByteBound) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  MemberId late = other_than(c, {l});
  c.down.insert(late);
  for (int i = 0; i < 9; ++i) c.at(l).propose(cmd(std::string(700 * 1024, static_cast<char>('a' + i))));
  c.at(l).propose(cmd(std::string(Raft::kMaxAppendBytes + 1, 'z')));
  for (int i = 0; i < 3; ++i) c.at(l).propose(cmd("small" + std::to_string(i)));
  c.settle();
  c.down.erase(late);
  std::size_t appends = 0;
  for (int i = 0; i < 40 && c.at(late).last_index() < c.at(l).last_index(); ++i) {
    for (auto& [id, r] : c.nodes) r.tick();
    c.collect();
    while (!c.inflight.empty()) {
      const Envelope& e = c.inflight.front();
      if (const auto* a = std::get_if<Append>(&e.msg); a && e.to == late && !a->entries.empty()) {
        ++appends;
        std::size_t bytes = 0;
        for (const Entry& x : a->entries) bytes += x.data.command.size();
        EXPECT_TRUE(a->entries.size() == 1 || bytes <= Raft::kMaxAppendBytes) << a->entries.size() << " " << bytes;
      }
      c.deliver_one();
      c.collect();
    }
  }
  EXPECT_EQ(c.at(late).last_index(), c.at(l).last_index());
  EXPECT_GE(appends, 5u);
}

// Entries proposed one after another while the earlier ones are still on their way go to each
// follower once: an append carries only what was never sent. A follower whose appends were
// lost is pointed back by its refusal of the next one and catches up within a few heartbeats.
TEST(RaftCluster, EachEntryGoesToAFollowerOnceWhileEarlierAppendsAreOnTheirWay) {
  Cluster c({1, 2, 3});
  const MemberId l = *c.elect();
  c.settle();
  constexpr std::size_t kProposals = 40;
  for (std::size_t i = 0; i < kProposals; ++i) {
    ASSERT_TRUE(c.at(l).propose(cmd("p" + std::to_string(i))));
    c.collect();  // nothing is delivered meanwhile
  }
  std::map<MemberId, std::size_t> sent;
  for (const Envelope& e : c.inflight)
    if (const auto* a = std::get_if<Append>(&e.msg)) sent[e.to] += a->entries.size();
  for (const auto& [id, r] : c.nodes)
    if (id != l) EXPECT_EQ(sent[id], kProposals) << "to " << id;
  c.settle();
  c.tick(Raft::kHeartbeatTicks);
  for (const auto& [id, r] : c.nodes) {
    EXPECT_EQ(r.last_index(), c.at(l).last_index()) << id;
    EXPECT_EQ(c.applied[id].rbegin()->first, c.at(l).commit()) << id;
  }

  const MemberId f = other_than(c, {l});
  c.cut.insert({l, f});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.at(l).propose(cmd("lost" + std::to_string(i))));
  c.settle();
  ASSERT_LT(c.at(f).last_index(), c.at(l).last_index());
  c.heal();
  c.tick(3 * Raft::kHeartbeatTicks);
  EXPECT_EQ(c.at(f).last_index(), c.at(l).last_index());
  EXPECT_EQ(c.applied[f].rbegin()->first, c.at(l).commit());
}

// The proposals made before one ready() go to each follower in one append, cut at the
// append's entry bound; what is left goes with the replies. A leader that stands down before
// its ready() sends nothing of them.
TEST(RaftCluster, ProposalsOfOnePassGoToEachFollowerInOneAppend) {
  Cluster c({1, 2, 3});
  const MemberId l = *c.elect();
  c.settle();
  const std::uint64_t first = c.at(l).last_index() + 1;
  const std::size_t proposals = Raft::kMaxAppendEntries + 44;
  for (std::size_t i = 0; i < proposals; ++i) ASSERT_TRUE(c.at(l).propose(cmd("p" + std::to_string(i))));
  c.collect();
  std::map<MemberId, std::vector<Append>> appends;
  for (const Envelope& e : c.inflight)
    if (const auto* a = std::get_if<Append>(&e.msg)) appends[e.to].push_back(*a);
  ASSERT_EQ(appends.size(), 2u);
  for (const auto& [to, list] : appends) {
    ASSERT_EQ(list.size(), 1u) << "to " << to;
    ASSERT_EQ(list[0].entries.size(), Raft::kMaxAppendEntries) << "to " << to;
    EXPECT_EQ(list[0].entries.front().index, first);
  }
  c.settle();
  c.tick(Raft::kHeartbeatTicks);
  for (const auto& [id, r] : c.nodes) {
    EXPECT_EQ(r.last_index(), first + proposals - 1) << id;
    EXPECT_EQ(c.applied[id].rbegin()->first, c.at(l).commit()) << id;
  }

  Raft& r = c.at(l);
  ASSERT_TRUE(r.propose(cmd("late")));
  const MemberId f = other_than(c, {l});
  r.step({f, l, AppendReply{r.term() + 1, false, 0}});  // a higher term deposes it
  ASSERT_EQ(r.role(), RaftRole::Follower);
  for (const Envelope& e : r.ready().messages) EXPECT_FALSE(std::holds_alternative<Append>(e.msg));
}

TEST(RaftCluster, CompactOutsideTheAppliedRangeChangesNothing) {
  Raft r = Raft::bootstrap(1, Config{{1}, {}}, 0);
  while (r.role() != RaftRole::Leader) r.tick();
  r.propose(cmd("a"));
  r.propose(cmd("b"));
  r.ready();
  r.compact(2, "s2");
  EXPECT_EQ(r.snapshot().index, 2u);
  EXPECT_EQ(r.snapshot().term, 1u);
  EXPECT_EQ(r.snapshot().config, (Config{{1}, {}}));
  Ready rd = r.ready();
  EXPECT_EQ(rd.snapshot->data, "s2");
  EXPECT_EQ(rd.entries_from, 3u);
  r.propose(cmd("c"));  // index 4, not yet handed over by ready()
  for (std::uint64_t i : {1u, 2u, 4u}) {
    r.compact(i, "no");
    EXPECT_EQ(r.snapshot().index, 2u) << i;
  }
  EXPECT_EQ(r.ready().snapshot, std::nullopt);
}

// A follower applies a committed entry as soon as the leader has counted it, without waiting
// for a heartbeat; a learner too. The commit goes to each peer once, with an append of the
// same pass where there is one, and later proposals are told the same way.
TEST(RaftCluster, FollowersLearnOfACommitWithoutWaitingForAHeartbeat) {
  Cluster c({1, 2, 3});
  const MemberId l = *c.elect();
  c.settle();
  Config with_learner = c.at(l).config();
  with_learner.learners.insert(4);
  c.nodes.emplace(4, Raft::bootstrap(4, Config{}, 1));
  ASSERT_TRUE(c.at(l).change_config(with_learner));
  c.tick(3 * Raft::kHeartbeatTicks);  // the learner catches up
  ASSERT_EQ(c.at(4).last_index(), c.at(l).last_index());

  for (int round = 0; round < 3; ++round) {
    const std::uint64_t i = *c.at(l).propose(cmd("p" + std::to_string(round)));
    c.collect();
    // Deliver the appends and let the replies come back, with no tick in between.
    std::size_t commit_notes = 0;
    while (!c.inflight.empty()) {
      const Envelope& e = c.inflight.front();
      if (const auto* a = std::get_if<Append>(&e.msg); a && a->entries.empty() && e.from == l) ++commit_notes;
      c.deliver_one();
      c.collect();
    }
    ASSERT_EQ(c.at(l).commit(), i);
    for (MemberId id : {1, 2, 3, 4}) {
      EXPECT_EQ(c.at(id).commit(), i) << "member " << id << " round " << round;
      ASSERT_TRUE(c.applied[id].contains(i)) << "member " << id << " round " << round;
    }
    EXPECT_EQ(commit_notes, 3u) << "round " << round;  // one to each peer
  }
}

}  // namespace
}  // namespace tarvik::mesh
