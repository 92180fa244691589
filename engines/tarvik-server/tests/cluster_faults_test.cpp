// Five real servers formed by invitation, then the faults a cluster lives through: its leader
// killed, a follower killed and brought back, and every member killed and started again.
// Each invitation made is a committed proposal, so the open invitations every member counts
// show that nothing committed is lost.

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t leader_of(const std::vector<Member*>& members) {
  for (Member* m : members)
    if (std::uint64_t l = u64_at(m->cluster(), "leader")) return l;
  return 0;
}

Member* by_id(const std::vector<Member*>& members, std::uint64_t id) {
  for (Member* m : members)
    if (m->id() == id) return m;
  return nullptr;
}

// Every member has applied the same log up to the same point and counts `invitations`.
bool caught_up(const std::vector<Member*>& members, std::uint64_t invitations) {
  std::optional<std::uint64_t> commit;
  for (Member* m : members) {
    JsonValue c = m->cluster();
    if (c.is_null() || u64_at(c, "invitations") != invitations) return false;
    const std::uint64_t here = u64_at(c, "commitIndex");
    if (commit && *commit != here) return false;
    commit = here;
  }
  return true;
}

TEST(ClusterFaults, FiveMembersOutliveKillsAndARestartOfAll) {
  Member m[5];
  std::vector<Member*> all{&m[0], &m[1], &m[2], &m[3], &m[4]};
  form_cluster(all);
  if (HasFatalFailure()) return;
  // form_cluster made one invitation per newcomer, each used by its join.
  std::uint64_t open = 0;
  const std::string cluster_id = text_at(m[0].cluster(), "clusterId");
  ASSERT_FALSE(cluster_id.empty());
  for (Member* x : all) EXPECT_EQ(text_at(x->cluster(), "clusterId"), cluster_id);

  // The leader killed: the others elect a new one and commit through any of them.
  const std::uint64_t old_leader = leader_of(all);
  Member* leader = by_id(all, old_leader);
  ASSERT_TRUE(leader);
  std::vector<Member*> rest;
  for (Member* x : all)
    if (x != leader) rest.push_back(x);
  // A member's first invitation hashes its executable; done now, it stays out of the timing.
  for (Member* x : rest) ASSERT_FALSE(Member::link_of(x->invite()).empty());
  open += rest.size();

  const auto killed = Clock::now();
  leader->stop(SIGKILL);
  bool committed = false;
  for (int i = 0; i < 400 && !committed && Clock::now() - killed < 20s; ++i) {
    committed = !Member::link_of(rest[i % rest.size()]->invite()).empty();
    if (!committed) std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  ASSERT_TRUE(committed);
  ++open;
  std::printf("leader loss to a committed invitation: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 3s);
  const std::uint64_t new_leader = leader_of(rest);
  EXPECT_NE(new_leader, old_leader);
  EXPECT_TRUE(by_id(rest, new_leader));

  // A follower killed as well: three of five still commit.
  Member* follower = nullptr;
  for (Member* x : rest)
    if (x->id() != new_leader) follower = x;
  ASSERT_TRUE(follower);
  follower->stop(SIGKILL);
  std::vector<Member*> three;
  for (Member* x : rest)
    if (x != follower) three.push_back(x);
  ASSERT_FALSE(Member::link_of(three.back()->invite()).empty());
  ++open;
  EXPECT_TRUE(eventually([&] { return caught_up(three, open); }, 30s));

  // Both come back as followers and catch up with what was committed without them.
  ASSERT_TRUE(leader->start());
  ASSERT_TRUE(follower->start());
  EXPECT_TRUE(eventually([&] { return settled(all, 5, 5); }, 120s));
  EXPECT_TRUE(eventually([&] { return caught_up(all, open); }, 30s));
  EXPECT_EQ(u64_at(leader->cluster(), "leader"), new_leader);

  // Every member killed at once and started again: the same cluster, nothing committed lost,
  // and it commits again.
  for (Member* x : all) x->stop(SIGKILL);
  for (Member* x : all) ASSERT_TRUE(x->start());
  EXPECT_TRUE(eventually([&] { return settled(all, 5, 5); }, 120s));
  for (Member* x : all) EXPECT_EQ(text_at(x->cluster(), "clusterId"), cluster_id);
  EXPECT_TRUE(eventually([&] { return caught_up(all, open); }, 30s));
  ASSERT_FALSE(Member::link_of(m[4].invite()).empty());
  ++open;
  EXPECT_TRUE(eventually([&] { return caught_up(all, open); }, 30s));
}

}  // namespace
}  // namespace tarvik_test::cluster
