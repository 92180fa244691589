// Five members under a seeded schedule that drops, reorders and duplicates messages, cuts and
// heals links, proposes, compacts and restarts members from what their Readies stored, checking
// the safety properties after every step: at most one leader per term, and an index once
// committed anywhere never holds another entry.

#include <gtest/gtest.h>

#include <random>

#include "raft_harness.hpp"

namespace tarvik::mesh {
namespace {

// What a member's log store holds, kept as save_raft_state keeps it.
struct Durable {
  StoredRaft stored;

  void save(const Ready& rd) {
    auto& log = stored.entries;
    if (rd.hard_state) stored.hard_state = *rd.hard_state;
    if (rd.snapshot) {
      stored.snapshot = rd.snapshot;
      std::erase_if(log, [&](const Entry& e) { return e.index <= rd.snapshot->index; });
    }
    if (rd.entries_from) {
      std::erase_if(log, [&](const Entry& e) { return e.index >= *rd.entries_from; });
      log.insert(log.end(), rd.entries.begin(), rd.entries.end());
    }
  }
};

struct Checker {
  std::map<std::uint64_t, MemberId> leader_of_term;
  std::map<std::uint64_t, Entry> committed;
  std::map<MemberId, std::uint64_t> last_applied;

  void leaders(const testing::Cluster& c) {
    for (auto& [id, r] : c.nodes) {
      if (r.role() != RaftRole::Leader) continue;
      auto [it, fresh] = leader_of_term.try_emplace(r.term(), id);
      ASSERT_EQ(it->second, id) << "two leaders in term " << r.term();
    }
  }

  void ready(MemberId id, const Ready& rd) {
    auto& last = last_applied[id];
    if (rd.apply_snapshot) {
      ASSERT_GE(rd.apply_snapshot->index, last);
      last = rd.apply_snapshot->index;
    }
    for (const Entry& e : rd.committed) {
      ASSERT_EQ(e.index, last + 1) << "member " << id << " applies out of order";
      last = e.index;
      auto [it, fresh] = committed.try_emplace(e.index, e);
      ASSERT_EQ(it->second, e) << "index " << e.index << " committed twice with different entries";
    }
  }
};

void run(std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  testing::Cluster c({1, 3, 5, 7, 9}, seed);
  Checker check;
  std::map<MemberId, Durable> disk;
  int proposals = 0;

  auto collect = [&] {
    for (auto& [id, r] : c.nodes)
      for (Ready rd = r.ready(); !rd.empty(); rd = r.ready()) {
        disk[id].save(rd);
        check.ready(id, rd);
        for (auto& m : rd.messages)
          if (!c.cut.contains({m.from, m.to})) c.inflight.push_back(std::move(m));
        // Compacting at what was applied keeps the logs short and sends snapshots to the slow.
        if (r.applied() > r.snapshot().index + 20 && chance(30)) r.compact(r.applied() - 5, "s");
      }
  };

  for (int step = 0; step < 4000; ++step) {
    int action = static_cast<int>(rng() % 100);
    if (action < 25) {
      for (auto& [id, r] : c.nodes) r.tick();
    } else if (action < 80 && !c.inflight.empty()) {
      std::size_t i = rng() % c.inflight.size();  // any message may overtake the others
      Envelope e = c.inflight[i];
      if (chance(90)) c.inflight.erase(c.inflight.begin() + static_cast<std::ptrdiff_t>(i));
      if (!chance(10)) c.nodes.at(e.to).step(e);  // else dropped (or, when kept above, doubled)
    } else if (action < 90) {
      if (auto l = c.leader(); l && c.at(*l).propose(testing::cmd("p" + std::to_string(proposals))))
        ++proposals;
    } else if (action < 92) {
      // A restart keeps only what was stored; commit and applied start again at the snapshot.
      MemberId id = 1 + 2 * static_cast<MemberId>(rng() % 5);
      c.nodes.erase(id);
      c.nodes.emplace(id, Raft::restore(id, disk[id].stored, rng()));
      check.last_applied[id] = 0;
    } else if (action < 95) {
      c.heal();
      if (chance(70)) c.isolate(1 + 2 * static_cast<MemberId>(rng() % 5));
    } else {
      // Reorder whatever is in flight.
      std::shuffle(c.inflight.begin(), c.inflight.end(), rng);
    }
    collect();
    check.leaders(c);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Healed and left alone, the cluster converges.
  c.heal();
  auto calm_tick = [&] {
    for (auto& [id, r] : c.nodes) r.tick();
    collect();
    while (!c.inflight.empty()) {
      Envelope e = std::move(c.inflight.front());
      c.inflight.pop_front();
      c.nodes.at(e.to).step(e);
      collect();
    }
  };
  for (int i = 0; i < 200; ++i) {
    calm_tick();
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto l = c.leader();
  ASSERT_TRUE(l);
  // A fresh proposal commits everywhere.
  auto idx = c.at(*l).propose(testing::cmd("last"));
  ASSERT_TRUE(idx);
  for (int i = 0; i < 5; ++i) calm_tick();
  for (auto& [id, r] : c.nodes) EXPECT_EQ(check.last_applied[id], r.commit()) << id;
  for (auto& [id, r] : c.nodes) EXPECT_GE(r.commit(), *idx) << id;
  EXPECT_GT(proposals, 10);
}

TEST(RaftRandom, SafetyUnderLossReorderingAndPartitions) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    run(seed);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarvik::mesh
