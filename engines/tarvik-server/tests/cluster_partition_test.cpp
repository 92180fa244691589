// Partitions between real members. Each member runs in a network namespace of its own, linked
// by a veth pair to a bridge in one more namespace, all made by the test and removed after it;
// nftables in a member's namespace cuts its links to the other side. The addresses live only
// inside those namespaces. Where namespaces cannot be made, a stopped process (SIGSTOP) stands
// for a member cut off on loopback.
//
// What must hold: a minority commits nothing, the majority goes on, healing converges, no two
// members ever report different leaders for one term, and nothing committed is lost.

#include <atomic>
#include <future>
#include <map>
#include <set>

#include <csignal>

#include "cluster_network.hpp"

namespace tarvik_test::cluster {
namespace {

using Clock = std::chrono::steady_clock;

// Samples every member's term and leader until stopped, bounded in count; a term that two
// members (or one member at two moments) give different leaders is a split brain.
class LeaderWatch {
 public:
  explicit LeaderWatch(std::vector<Member*> members) : members_(std::move(members)) {
    thread_ = std::thread([this] {
      for (int pass = 0; pass < 3000 && !stop_; ++pass) {
        for (Member* m : members_) {
          if (stop_) break;
          if (paused_.contains(m)) continue;
          JsonValue c = m->cluster();
          const std::uint64_t leader = u64_at(c, "leader"), term = u64_at(c, "term");
          if (leader == 0) continue;
          std::lock_guard lock(mu_);
          leaders_[term].insert(leader);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~LeaderWatch() { finish(); }
  // A member whose process is stopped would hold the watcher in its HTTP call.
  void pause(Member* m) {
    std::lock_guard lock(mu_);
    paused_.insert(m);
  }
  void resume(Member* m) {
    std::lock_guard lock(mu_);
    paused_.erase(m);
  }
  std::map<std::uint64_t, std::set<std::uint64_t>> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return leaders_;
  }

 private:
  std::vector<Member*> members_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<Member*> paused_;
  std::map<std::uint64_t, std::set<std::uint64_t>> leaders_;
  std::thread thread_;
};

void expect_one_leader_per_term(const std::map<std::uint64_t, std::set<std::uint64_t>>& seen) {
  EXPECT_FALSE(seen.empty());
  for (const auto& [term, leaders] : seen) EXPECT_EQ(leaders.size(), 1u) << "term " << term;
}

std::uint64_t leader_among(const std::vector<Member*>& members) {
  std::uint64_t leader = 0;
  for (Member* m : members) {
    const std::uint64_t l = u64_at(m->cluster(), "leader");
    if (l == 0 || (leader != 0 && l != leader)) return 0;
    leader = l;
  }
  return leader;
}

bool caught_up(const std::vector<Member*>& members, std::uint64_t invitations) {
  std::optional<std::uint64_t> commit;
  for (Member* m : members) {
    JsonValue c = m->cluster();
    if (c.is_null() || u64_at(c, "invitations") != invitations) return false;
    if (commit && *commit != u64_at(c, "commitIndex")) return false;
    commit = u64_at(c, "commitIndex");
  }
  return true;
}

bool invited(Member& m) { return !Member::link_of(m.invite()).empty(); }

TEST(ClusterPartition, AMinorityCommitsNothingAndHealingConverges) {
  constexpr int kMembers = 5;
  Network net(kMembers);
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not() << "; the stopped-member test covers loopback";
  auto owned = net.members();
  std::vector<Member*> all;
  for (auto& m : owned) all.push_back(m.get());
  form_cluster(all);
  if (HasFatalFailure()) return;
  LeaderWatch watch(all);

  // Two proposals committed before the cut.
  const std::uint64_t leader = leader_among(all);
  ASSERT_NE(leader, 0u);
  std::set<int> minority;
  std::vector<Member*> small, large;
  for (int i = 0; i < kMembers; ++i)
    if (all[static_cast<std::size_t>(i)]->id() == leader) minority.insert(i);
  for (int i = 0; minority.size() < 2; ++i)
    if (!minority.contains(i)) minority.insert(i);
  for (int i = 0; i < kMembers; ++i) (minority.contains(i) ? small : large).push_back(all[static_cast<std::size_t>(i)]);
  for (Member* m : large) ASSERT_TRUE(invited(*m));
  std::uint64_t open = large.size();
  ASSERT_TRUE(eventually([&] { return caught_up(all, open); }, 30s));

  // The old leader and one follower are cut off from the other three. An entry the cluster
  // proposed itself may have been committed by the majority just before the cut: the leader
  // tells its follower so within a heartbeat, and from then on the minority commits nothing.
  ASSERT_TRUE(net.cut(minority));
  const auto cut_at = Clock::now();
  std::this_thread::sleep_for(2s);
  std::map<Member*, std::uint64_t> commit_before;
  for (Member* m : small) commit_before[m] = u64_at(m->cluster(), "commitIndex");
  std::vector<std::future<bool>> minority_tries;
  for (Member* m : small) minority_tries.push_back(std::async(std::launch::async, [m] { return invited(*m); }));

  // The majority elects a leader of its own and commits.
  EXPECT_TRUE(eventually([&] {
    const std::uint64_t l = leader_among(large);
    return l != 0 && l != leader;
  }, 60s));
  bool committed = false;
  for (int i = 0; i < 100 && !committed && Clock::now() - cut_at < 60s; ++i) committed = invited(*large[i % large.size()]);
  ASSERT_TRUE(committed);
  ++open;
  ASSERT_TRUE(invited(*large.front()));
  ++open;
  EXPECT_TRUE(eventually([&] { return caught_up(large, open); }, 30s));

  // The minority's proposals fail, and it has committed nothing meanwhile.
  for (auto& t : minority_tries) EXPECT_FALSE(t.get());
  for (Member* m : small) {
    JsonValue c = m->cluster();
    EXPECT_EQ(u64_at(c, "commitIndex"), commit_before[m]);
    EXPECT_EQ(u64_at(c, "invitations"), open - 2);
  }

  // Healed: one cluster again, everyone holding what the majority committed and nothing of
  // what the minority was refused; and it commits through a member that was cut off.
  ASSERT_TRUE(net.heal());
  EXPECT_TRUE(eventually([&] { return settled(all, kMembers, kMembers); }, 120s));
  EXPECT_TRUE(eventually([&] { return caught_up(all, open); }, 60s));
  EXPECT_TRUE(invited(*small.front()));
  ++open;
  EXPECT_TRUE(eventually([&] { return caught_up(all, open); }, 30s));
  expect_one_leader_per_term(watch.finish());
}

// The loopback stand-in: the leader's process stopped is a leader cut off from everyone. When
// it goes on, it finds a newer term and follows.
TEST(ClusterPartition, AStoppedLeaderRejoinsAsAFollower) {
  if (Network(1).why_not().empty()) GTEST_SKIP() << "partitions are tested in network namespaces on this machine";
  Member a, b, c;
  std::vector<Member*> all{&a, &b, &c};
  form_cluster(all);
  if (HasFatalFailure()) return;
  LeaderWatch watch(all);
  const std::uint64_t leader = leader_among(all);
  Member* stopped = nullptr;
  std::vector<Member*> rest;
  for (Member* m : all) {
    if (m->id() == leader) stopped = m;
    else rest.push_back(m);
  }
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(invited(*rest.front()));
  std::uint64_t open = 1;

  watch.pause(stopped);
  ASSERT_EQ(::kill(stopped->server().pid(), SIGSTOP), 0);
  bool committed = false;
  const auto stop_at = Clock::now();
  for (int i = 0; i < 200 && !committed && Clock::now() - stop_at < 60s; ++i) committed = invited(*rest[i % 2]);
  ::kill(stopped->server().pid(), SIGCONT);
  watch.resume(stopped);
  ASSERT_TRUE(committed);
  ++open;
  EXPECT_TRUE(eventually([&] { return settled(all, 3, 3); }, 120s));
  EXPECT_TRUE(eventually([&] { return caught_up(all, open); }, 60s));
  expect_one_leader_per_term(watch.finish());
}

}  // namespace
}  // namespace tarvik_test::cluster
