#pragma once

// A cluster of in-memory Rafts whose messages the test delivers by hand, with a cut set of
// links, and a record of what every member applied.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <vector>

#include "tarvik-mesh/raft/raft.hpp"

namespace tarvik::mesh::testing {

struct Cluster {
  std::map<MemberId, Raft> nodes;
  std::map<MemberId, std::map<std::uint64_t, Entry>> applied;
  std::deque<Envelope> inflight;
  std::set<std::pair<MemberId, MemberId>> cut;  // links that drop what crosses them
  std::set<MemberId> down;

  Cluster(const std::vector<MemberId>& ids, std::uint64_t seed = 1) {
    Config c;
    c.voters.insert(ids.begin(), ids.end());
    for (MemberId id : ids) nodes.emplace(id, Raft::bootstrap(id, c, seed));
  }

  Raft& at(MemberId id) { return nodes.at(id); }

  void isolate(MemberId id) {
    for (auto& [other, _] : nodes)
      if (other != id) cut.insert({id, other}), cut.insert({other, id});
  }
  void heal() { cut.clear(); }

  // Takes each member's Ready, queues its messages and records what it applies.
  void collect() {
    for (auto& [id, r] : nodes) {
      for (;;) {
        Ready rd = r.ready();
        if (rd.empty()) break;
        if (down.contains(id)) continue;
        for (auto& m : rd.messages) inflight.push_back(std::move(m));
        if (rd.apply_snapshot) {
          auto& a = applied[id];
          a.erase(a.begin(), a.upper_bound(rd.apply_snapshot->index));
        }
        for (auto& e : rd.committed) applied[id][e.index] = e;
      }
    }
  }

  bool deliver_one() {
    if (inflight.empty()) return false;
    Envelope e = std::move(inflight.front());
    inflight.pop_front();
    if (!cut.contains({e.from, e.to}) && !down.contains(e.to) && nodes.contains(e.to)) nodes.at(e.to).step(e);
    return true;
  }

  void settle() {
    collect();
    while (deliver_one()) collect();
  }

  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      for (auto& [id, r] : nodes)
        if (!down.contains(id)) r.tick();
      settle();
    }
  }

  // Ticks until some member leads, at most `limit` ticks.
  std::optional<MemberId> elect(int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      if (auto l = leader()) return l;
      tick();
    }
    return leader();
  }

  std::optional<MemberId> leader() const {
    std::optional<MemberId> best;
    std::uint64_t term = 0;
    for (auto& [id, r] : nodes)
      if (!down.contains(id) && r.role() == RaftRole::Leader && r.term() >= term) best = id, term = r.term();
    return best;
  }
};

inline Data cmd(std::string s) { return Data::make_command(std::move(s)); }

}  // namespace tarvik::mesh::testing
