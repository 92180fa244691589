/*
 * Drives single raft members with no cluster around them, through construction, ticks and the
 * Ready values they hand out. A member is made by bootstrap or restore, advanced by tick, and its
 * pending work is taken with ready, which does not repeat what it has already given. Tests
 * therefore drain the first Ready before looking at what later ticks cause. The remaining tests
 * cover error texts and config lookup.
 */
#include <gtest/gtest.h>

#include "tarvik-mesh/raft/raft.hpp"

namespace tarvik::mesh {
namespace {

TEST(RaftState, SeededTimeoutsAreFixedPerIdAndSeed) {
  // The first draw sets the timeout at construction.
  EXPECT_EQ(Raft::bootstrap(1, {}, 0).election_timeout(), 19u);
  // Same seed, other id, other timeout: members sharing a seed do not all time out on the same
  // tick.
  EXPECT_EQ(Raft::bootstrap(2, {}, 0).election_timeout(), 15u);
  EXPECT_EQ(Raft::bootstrap(7, {}, 42).election_timeout(), Raft::bootstrap(7, {}, 42).election_timeout());
}

TEST(RaftState, SingleVoterLeadsAfterItsTimeoutAndCommitsItsNoop) {
  Raft r = Raft::bootstrap(1, Config{{1}, {}}, 0);
  Ready first = r.ready();
  ASSERT_TRUE(first.snapshot);  // the bootstrap snapshot goes to the store
  EXPECT_EQ(first.snapshot->config, (Config{{1}, {}}));
  // The timeout for id 1 and seed 0 is 19, so these 18 ticks must leave the member a follower; the
  // next one makes it leader.
  for (std::uint32_t i = 1; i < 19; ++i) r.tick();
  EXPECT_EQ(r.role(), RaftRole::Follower);
  r.tick();
  EXPECT_EQ(r.role(), RaftRole::Leader);
  EXPECT_EQ(r.term(), 1u);
  // Two draws more (pre-vote, campaign) give the third timeout of the sequence.
  EXPECT_EQ(r.election_timeout(), 10u);
  Ready rd = r.ready();
  ASSERT_TRUE(rd.hard_state);
  EXPECT_EQ(*rd.hard_state, (HardState{1, 1}));
  EXPECT_EQ(rd.entries_from, 1u);
  std::vector<Entry> noop{{1, 1, Data::noop()}};
  EXPECT_EQ(rd.entries, noop);
  // The only voter is its own majority, so one Ready both stores the entry and reports it
  // committed, with no messages.
  EXPECT_EQ(rd.committed, noop);
  EXPECT_TRUE(rd.messages.empty());
  EXPECT_TRUE(r.ready().empty());
}

TEST(RaftState, MemberWithoutVotersNeverCampaigns) {
  Raft r = Raft::bootstrap(3, {}, 5);
  for (int i = 0; i < 500; ++i) r.tick();
  EXPECT_EQ(r.role(), RaftRole::Follower);
  // Discards what bootstrap left pending, so the check after it sees only what the 500 ticks
  // produced.
  r.ready();
  EXPECT_TRUE(r.ready().empty());
}

TEST(RaftState, RestoreHandsAStoredSnapshotToTheStateMachineFirst) {
  Snapshot s{4, 2, Config{{1, 2}, {}}, "state"};
  StoredRaft stored{HardState{3, 2}, {Entry{2, 5, Data::make_command("x")}}, s};
  Raft r = Raft::restore(1, stored, 9);
  EXPECT_EQ(r.term(), 3u);
  EXPECT_EQ(r.voted_for(), 2u);
  // The snapshot proves commitment up to 4. Entry 5 is in the log, but nothing stored says it was
  // committed.
  EXPECT_EQ(r.commit(), 4u);
  EXPECT_EQ(r.last_index(), 5u);
  // Index 4 has no log entry any more; its term comes from the snapshot. Index 3 lies below it, so
  // its term is unknown.
  EXPECT_EQ(r.term_at(4), 2u);
  EXPECT_EQ(r.term_at(3), std::nullopt);
  Ready rd = r.ready();
  EXPECT_EQ(rd.apply_snapshot, s);
  EXPECT_FALSE(rd.snapshot);  // already stored

  // A store holding only a hard state restores at index 0, with nothing to load.
  Raft bare = Raft::restore(1, StoredRaft{HardState{3, std::nullopt}, {}, std::nullopt}, 9);
  EXPECT_EQ(bare.term(), 3u);
  EXPECT_EQ(bare.term_at(0), 0u);
  EXPECT_TRUE(bare.ready().empty());
}

TEST(RaftState, ErrorTextsReadByAProposingMember) {
  EXPECT_EQ(RaftError::not_leader(7).to_string(), "NotLeader(Some(7))");
  EXPECT_EQ(RaftError::not_leader(std::nullopt).to_string(), "NotLeader(None)");
  EXPECT_EQ(RaftError::change_in_progress().to_string(), "ChangeInProgress");
  EXPECT_EQ(RaftError::bad_change("nothing changes").to_string(), "BadChange(\"nothing changes\")");
}

TEST(RaftState, FirstNotInListsVotersBeforeLearners) {
  Config c{{3, 5}, {2, 9}};
  // The answer is 5 although learner 2 is smaller, because voters are searched first.
  EXPECT_EQ(c.first_not_in({3}), 5u);
  EXPECT_EQ(c.first_not_in({3, 5}), 2u);
  EXPECT_EQ(c.first_not_in({2, 3, 5, 9}), std::nullopt);
  EXPECT_EQ(Config{}.first_not_in({}), std::nullopt);
}

}  // namespace
}  // namespace tarvik::mesh
