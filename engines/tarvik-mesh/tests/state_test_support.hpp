#pragma once

// Small builders for the cluster-state tests: members, layouts and a way to read an outcome.

#include <string>
#include <vector>

#include "tarvik-mesh/state/cluster_state.hpp"

namespace tarvik::mesh::testing {

inline Member member(std::uint64_t id, std::string addr = "") {
  if (addr.empty()) addr = "10.0.0." + std::to_string(id) + ":7901";
  return Member{id, "server-" + std::to_string(id), addr, "https://" + addr, "1.0", 1000 + id,
                "cert-" + std::to_string(id)};
}

// "ok" for success, the failure text otherwise: one value to compare in a table.
inline std::string text_of(const Outcome& o) { return o ? "ok" : o.error(); }

// A created cluster with the given members.
inline ClusterState cluster_of(const std::vector<std::uint64_t>& ids) {
  ClusterState s;
  s.cluster_id = "c0ffee";
  s.ca = Ca{"CA-PEM", "KEY-PEM", "tarvik test CA"};
  for (std::uint64_t id : ids) s.members.emplace(id, member(id));
  return s;
}

// A fresh layout as a proposer builds it: version 1, nothing running, no copies.
inline SpreadDb layout(std::uint64_t home, std::vector<std::uint64_t> slots) {
  return SpreadDb{home, std::move(slots), 500, 1, std::nullopt, {}, {}, std::nullopt};
}

}  // namespace tarvik::mesh::testing
