#include <gtest/gtest.h>

#include "cluster/cluster_view_json.hpp"
#include "tarvik-json/reader.hpp"

namespace {

using namespace tarvik;
using namespace tarvik::server;

// The names that GET /v1/cluster gives as moving into the cluster.
std::vector<std::string> moving_in(const mesh::ClusterState& state, const std::map<std::string, std::string>& notes) {
  auto v = json::parse_json_value(cluster_answer_json(mesh::ClusterStatus{}, state, "127.0.0.1:7960", notes));
  EXPECT_TRUE(v) << "the answer reads as JSON";
  std::vector<std::string> out;
  if (!v) return out;
  const json::JsonValue* list = v->find("movingIn");
  EXPECT_TRUE(list && list->is_array());
  if (list && list->is_array())
    for (const auto& n : list->as_array()) out.push_back(n.as_string());
  return out;
}

// A local database noted as moving in is listed until its layout is recorded; other notes,
// such as those a dropped database's moves left behind, are not.
TEST(ClusterViewJson, DatabasesMovingIntoTheClusterAreListedUntilTheirLayoutIsRecorded) {
  mesh::ClusterState state;
  const std::map<std::string, std::string> notes{{"ledger", std::string(kMovingToTheCluster)},
                                                 {"gone", "moving 85 slots from 1 to 2"}};
  EXPECT_EQ(moving_in(state, notes), std::vector<std::string>{"ledger"});
  EXPECT_TRUE(moving_in(state, {}).empty());

  mesh::SpreadDb layout;
  layout.home = 1;
  layout.version = 1;
  layout.slots.assign(256, 1);
  layout.copies.assign(256, 0);
  state.spread["ledger"] = layout;
  EXPECT_TRUE(moving_in(state, notes).empty());
}

}  // namespace
