#include <gtest/gtest.h>

#include <optional>

#include "raft_harness.hpp"
#include "tarvik-mesh/raft/raft.hpp"

namespace tarvik::mesh {
namespace {

using testing::Cluster;

std::vector<Envelope> sent(Raft& r) { return r.ready().messages; }

template <class M>
M reply_in(const Ready& rd) {
  const auto& out = rd.messages;
  EXPECT_EQ(out.size(), 1u);
  if (out.empty()) return {};
  const M* m = std::get_if<M>(&out.front().msg);
  EXPECT_NE(m, nullptr);
  return m ? *m : M{};
}

template <class M>
M only_reply(Raft& r) {
  return reply_in<M>(r.ready());
}

Entry noop(std::uint64_t term, std::uint64_t index) { return {term, index, Data::noop()}; }

// A follower holding [1:t1, 2:t1, 3:t2, 4:t2, 5:t2] in term 2.
Raft follower_with_runs() {
  std::vector<Entry> log{noop(1, 1), noop(1, 2), noop(2, 3), noop(2, 4), noop(2, 5)};
  Raft r = Raft::restore(2, StoredRaft{HardState{2, std::nullopt}, log, Snapshot{0, 0, Config{{1, 2, 3}, {}}, {}}}, 1);
  r.ready();
  return r;
}

TEST(RaftStep, PreVoteIsAskedWithoutChangingAnything) {
  Raft r = Raft::bootstrap(2, Config{{1, 2, 3}, {}}, 3);
  r.ready();
  r.tick();
  r.step({1, 2, PreVote{5, 0, 0}});
  EXPECT_EQ(only_reply<PreVoteReply>(r), (PreVoteReply{5, true}));
  EXPECT_EQ(r.term(), 0u);
  EXPECT_EQ(r.voted_for(), std::nullopt);
  EXPECT_EQ(r.elapsed(), 1u);  // the timer runs on

  // A follower that heard its leader lately refuses, and ignores a higher-term vote request.
  r.step({1, 2, Append{1, 0, 0, {}, 0}});
  sent(r);
  r.step({3, 2, PreVote{2, 9, 9}});
  EXPECT_EQ(only_reply<PreVoteReply>(r), (PreVoteReply{1, false}));
  r.step({3, 2, Vote{2, 9, 9}});
  EXPECT_TRUE(sent(r).empty());
  EXPECT_EQ(r.term(), 1u);
  EXPECT_EQ(r.leader(), 1u);

  // Once the leader has been silent for the lease, both are heard.
  for (int i = 0; i < 10; ++i) r.tick();
  r.step({3, 2, PreVote{2, 9, 9}});
  EXPECT_EQ(only_reply<PreVoteReply>(r), (PreVoteReply{2, true}));
}

TEST(RaftStep, PreVoteAndVoteRefuseASenderThatIsBehind) {
  Raft r = follower_with_runs();
  r.step({1, 2, PreVote{3, 9, 1}});  // older last term, longer log
  EXPECT_FALSE(only_reply<PreVoteReply>(r).granted);
  r.step({1, 2, Vote{3, 4, 2}});  // same last term, shorter log
  EXPECT_EQ(only_reply<VoteReply>(r), (VoteReply{3, false}));
  EXPECT_EQ(r.term(), 3u);  // the higher term is taken even though the vote is refused
  r.step({1, 2, Vote{3, 5, 2}});
  EXPECT_TRUE(only_reply<VoteReply>(r).granted);
}

TEST(RaftStep, OneVotePerTerm) {
  // Already in term 4: the vote alone must reach the store before the reply leaves.
  Raft r = Raft::restore(2, StoredRaft{HardState{4, std::nullopt}, {}, Snapshot{0, 0, Config{{1, 2, 3}, {}}, {}}}, 3);
  r.step({1, 2, Vote{4, 0, 0}});
  Ready rd = r.ready();
  EXPECT_EQ(reply_in<VoteReply>(rd), (VoteReply{4, true}));
  EXPECT_EQ(rd.hard_state, (HardState{4, 1}));
  r.step({3, 2, Vote{4, 0, 0}});
  EXPECT_EQ(only_reply<VoteReply>(r), (VoteReply{4, false}));
  r.step({1, 2, Vote{4, 0, 0}});  // a repeated request of the same candidate
  EXPECT_TRUE(only_reply<VoteReply>(r).granted);
  r.step({3, 2, Vote{3, 0, 0}});
  EXPECT_EQ(only_reply<VoteReply>(r), (VoteReply{4, false}));
  EXPECT_EQ(r.voted_for(), 1u);
}

TEST(RaftStep, AppendRefusesWhatDoesNotConnect) {
  Raft r = follower_with_runs();
  r.step({1, 2, Append{2, 9, 2, {}, 0}});
  EXPECT_EQ(only_reply<AppendReply>(r), (AppendReply{2, false, 5}));

  // A lower term is refused without making the sender a leader.
  r.step({3, 2, Append{1, 5, 2, {noop(1, 6)}, 5}});
  EXPECT_EQ(only_reply<AppendReply>(r), (AppendReply{2, false, 5}));
  EXPECT_EQ(r.leader(), 1u);
  EXPECT_EQ(r.commit(), 0u);
}

TEST(RaftStep, ConflictHintSkipsTheRunOfTheConflictingTermDownToTheCommitIndex) {
  struct Case {
    std::uint64_t commit;
    std::uint64_t hint;
  };
  for (Case c : {Case{0, 2}, Case{2, 2}, Case{3, 3}}) {
    Raft r = follower_with_runs();
    r.step({1, 2, Append{3, 5, 2, {}, c.commit}});  // matches: only moves the commit index
    EXPECT_TRUE(only_reply<AppendReply>(r).success);
    r.step({1, 2, Append{3, 5, 3, {}, 0}});
    EXPECT_EQ(only_reply<AppendReply>(r), (AppendReply{3, false, c.hint})) << "commit " << c.commit;
    EXPECT_EQ(r.last_index(), 5u);  // a refused append changes no entry
  }
}

TEST(RaftStep, AppendRepairsAConflictAndKeepsWhatMatches) {
  Raft r = follower_with_runs();
  // A repeat of held entries changes nothing and still succeeds.
  r.step({1, 2, Append{3, 1, 1, {noop(1, 2), noop(2, 3)}, 0}});
  EXPECT_EQ(only_reply<AppendReply>(r), (AppendReply{3, true, 3}));
  EXPECT_EQ(r.last_index(), 5u);
  EXPECT_FALSE(r.ready().entries_from);

  // From index 4 the leader has other entries: 4 and 5 go, 4 to 6 come.
  r.step({1, 2, Append{3, 3, 2, {noop(3, 4), noop(3, 5), noop(3, 6)}, 9}});
  Ready rd = r.ready();
  EXPECT_EQ(reply_in<AppendReply>(rd), (AppendReply{3, true, 6}));
  EXPECT_EQ(r.last_index(), 6u);
  EXPECT_EQ(r.term_at(4), 3u);
  EXPECT_EQ(r.commit(), 6u);  // the leader's 9 is capped at what this append covers
  EXPECT_EQ(rd.entries_from, 4u);
  EXPECT_EQ(rd.entries.size(), 3u);
  EXPECT_EQ(rd.committed.size(), 6u);
}

TEST(RaftStep, CommitStopsAtWhatTheAppendCovers) {
  Raft r = follower_with_runs();
  // The entries past index 3 may be stale leftovers: a commit of 5 covers only 1 to 3.
  r.step({1, 2, Append{3, 2, 1, {noop(2, 3)}, 5}});
  EXPECT_TRUE(only_reply<AppendReply>(r).success);
  EXPECT_EQ(r.commit(), 3u);
}

TEST(RaftStep, TruncatedConfigEntryTakesItsMembershipWithIt) {
  Config before{{1, 2, 3}, {}};
  Config added{{1, 2, 3}, {4}};
  std::vector<Entry> log{noop(1, 1), Entry{1, 2, Data::make_config(added)}};
  Raft r = Raft::restore(2, StoredRaft{HardState{1, std::nullopt}, log, Snapshot{0, 0, before, {}}}, 1);
  EXPECT_EQ(r.config(), added);  // in force before it is committed
  r.step({3, 2, Append{2, 1, 1, {noop(2, 2)}, 0}});
  EXPECT_TRUE(only_reply<AppendReply>(r).success);
  EXPECT_EQ(r.config(), before);
}

TEST(RaftStep, InstallSnapshot) {
  Snapshot s{4, 2, Config{{1, 2}, {}}, "state at 4"};
  {
    // Above the commit index: the covered prefix goes, the rest stays for the leader to check.
    Raft r = follower_with_runs();
    r.step({1, 2, InstallSnapshot{3, s}});
    Ready rd = r.ready();
    EXPECT_EQ(reply_in<SnapshotReply>(rd), (SnapshotReply{3, 4}));
    EXPECT_EQ(r.log().size(), 1u);
    EXPECT_EQ(r.commit(), 4u);
    EXPECT_EQ(r.config(), s.config);
    EXPECT_EQ(rd.snapshot, s);
    EXPECT_EQ(rd.apply_snapshot, s);
    EXPECT_EQ(rd.entries_from, 5u);
    EXPECT_TRUE(rd.committed.empty());
  }
  {
    // Another term at its index: the whole log goes.
    Raft r = follower_with_runs();
    r.step({1, 2, InstallSnapshot{3, Snapshot{4, 3, s.config, "x"}}});
    EXPECT_TRUE(r.log().empty());
    EXPECT_EQ(r.last_index(), 4u);
  }
  {
    // Not above the commit index: only the leadership and the timer change.
    Raft r = follower_with_runs();
    r.step({1, 2, Append{2, 5, 2, {}, 5}});
    sent(r);
    r.step({3, 2, InstallSnapshot{3, s}});
    Ready rd = r.ready();
    EXPECT_EQ(reply_in<SnapshotReply>(rd), (SnapshotReply{3, 5}));
    EXPECT_EQ(r.leader(), 3u);
    EXPECT_EQ(r.last_index(), 5u);
    EXPECT_FALSE(rd.apply_snapshot);
    EXPECT_FALSE(rd.snapshot);
  }
}

TEST(RaftStep, LeaderIsNotDeposedByVoteRequests) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  MemberId f = l == 1 ? 2 : 1;
  Raft& r = c.at(l);
  const std::uint64_t t = r.term();
  r.step({f, l, Vote{t + 5, 99, t}});
  EXPECT_TRUE(sent(r).empty());
  r.step({f, l, PreVote{t + 1, 99, t}});
  EXPECT_EQ(only_reply<PreVoteReply>(r), (PreVoteReply{t, false}));
  EXPECT_EQ(r.role(), RaftRole::Leader);
  EXPECT_EQ(r.term(), t);
}

TEST(RaftStep, LeaderNextAndMatchIndexesStayInRange) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  MemberId f = l == 1 ? 2 : 1;
  Raft& r = c.at(l);
  const std::uint64_t t = r.term(), match = r.match_index().at(f);
  ASSERT_GT(match, 0u);
  r.step({f, l, AppendReply{t, true, 0}});  // a late reply never lowers a match
  EXPECT_EQ(r.match_index().at(f), match);
  // Refusals point the leader back to the log's start, never below it: the append it sends
  // then starts at the first entry, and the next index is just past what that append carried.
  (void)r.ready();
  for (int i = 0; i < 5; ++i) r.step({f, l, AppendReply{t, false, 0}});
  std::optional<Append> last;
  for (const Envelope& e : r.ready().messages)
    if (const auto* a = std::get_if<Append>(&e.msg); a && e.to == f) last = *a;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->prev_index, 0u);
  ASSERT_FALSE(last->entries.empty());
  const std::uint64_t next = last->entries.back().index + 1;
  EXPECT_EQ(r.next_index().at(f), next);
  // Replies of another term are not counted.
  r.step({f, l, AppendReply{t - 1, false, 0}});
  EXPECT_EQ(r.next_index().at(f), next);
}

}  // namespace
}  // namespace tarvik::mesh
