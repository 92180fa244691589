#include <gtest/gtest.h>

#include "raft_harness.hpp"

namespace tarvik::mesh {
namespace {

using testing::Cluster;

TEST(RaftMembership, ChangesAreCheckedBeforeTheyAreProposed) {
  Cluster c({1, 2, 3});
  Raft& l = c.at(*c.elect());
  struct Case {
    Config next;
    const char* refusal;
  };
  const Case cases[] = {
      {Config{{1, 2, 4}, {}}, "change one voter at a time"},
      {Config{{}, {1, 2, 3}}, "a cluster needs at least one voter"},
      {Config{{1, 2, 3}, {3}}, "a server is either a voter or a learner"},
      {Config{{1, 2, 3}, {}}, "nothing changes"},
      {Config{{1, 2, 3, 4, 5}, {}}, "change one voter at a time"},
  };
  for (const Case& k : cases) {
    auto r = l.change_config(k.next);
    ASSERT_FALSE(r.has_value()) << k.refusal;
    EXPECT_EQ(r.error(), RaftError::bad_change(k.refusal));
  }
  EXPECT_EQ(l.last_index(), 1u);  // nothing was proposed

  // Learners in any number at once; a second change waits for the first to commit.
  ASSERT_TRUE(l.change_config(Config{{1, 2, 3}, {4, 5}}).has_value());
  EXPECT_EQ(l.config(), (Config{{1, 2, 3}, {4, 5}}));
  EXPECT_EQ(l.change_config(Config{{1, 2, 3}, {}}).error(), RaftError::change_in_progress());
  c.settle();
  EXPECT_FALSE(l.config_change_pending());
  // A learner becoming a voter is one voter change.
  EXPECT_TRUE(l.change_config(Config{{1, 2, 3, 4}, {5}}).has_value());

  MemberId f = l.id() == 1 ? 2 : 1;
  c.tick(3);  // the follower learns the commit index with the next heartbeat
  EXPECT_EQ(c.at(f).change_config(Config{{1, 2, 3, 4}, {}}).error(), RaftError::not_leader(l.id()));
}

TEST(RaftMembership, AddedMemberCatchesUpAndThenCounts) {
  Cluster c({1});
  ASSERT_EQ(c.elect(), 1u);
  c.nodes.emplace(2, Raft::bootstrap(2, {}, 7));  // a joining member waits with an empty config
  c.nodes.emplace(3, Raft::bootstrap(3, {}, 8));
  c.at(1).propose(testing::cmd("before"));
  ASSERT_TRUE(c.at(1).change_config(Config{{1}, {2, 3}}).has_value());
  c.tick(3);
  ASSERT_TRUE(c.at(1).change_config(Config{{1, 2}, {3}}).has_value());
  c.tick(3);
  ASSERT_TRUE(c.at(1).change_config(Config{{1, 2, 3}, {}}).has_value());
  c.tick(3);
  for (MemberId id : {2u, 3u}) {
    EXPECT_EQ(c.at(id).config(), (Config{{1, 2, 3}, {}}));
    EXPECT_EQ(c.at(id).log(), c.at(1).log());
    EXPECT_EQ(c.at(id).commit(), c.at(1).commit());
  }
  // With three voters, one member alone can no longer commit.
  c.down = {2, 3};
  auto i = c.at(1).propose(testing::cmd("alone"));
  c.settle();
  EXPECT_LT(c.at(1).commit(), *i);
}

TEST(RaftMembership, RemovedLeaderCommitsItsRemovalThenStandsAside) {
  Cluster c({1, 2, 3});
  MemberId l = *c.elect();
  Config without = c.at(l).config();
  without.voters.erase(l);
  auto i = c.at(l).change_config(without);
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(c.at(l).role(), RaftRole::Leader);  // still leads while the change is in flight
  c.settle();
  EXPECT_EQ(c.at(l).role(), RaftRole::Follower);
  EXPECT_GE(c.at(l).commit(), *i);
  c.tick(1);
  EXPECT_EQ(c.at(l).role(), RaftRole::Follower);  // not a voter: it never campaigns

  auto next = c.elect();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, l);
  EXPECT_FALSE(c.at(*next).config().has_voter(l));
  c.tick(3);
  for (auto& [id, r] : c.nodes) {
    if (id != l) {
      EXPECT_GE(r.commit(), *i) << id;
    }
  }
}

}  // namespace
}  // namespace tarvik::mesh
