#pragma once

// The JSON answers of GET /v1/cluster and GET /v1/cluster/databases, keys in ascending byte
// order: a member's status with its share of the spread databases, and each spread
// database's placement.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::server {

// The mover's note on a local database of this server while it is being copied into the
// cluster, before its spread layout is recorded.
inline constexpr std::string_view kMovingToTheCluster = "moving to the cluster";

// {"available":true,"cluster":{status},"databases":[placements],"meshAddress","movingIn":[names]}:
// "movingIn" names the databases that the activity notes as moving to the cluster and that have
// no spread layout yet.
std::string cluster_answer_json(const mesh::ClusterStatus& status, const mesh::ClusterState& state,
                                const std::string& mesh_address,
                                const std::map<std::string, std::string>& activity);
// {"available","cluster":null,"name","reason"}
std::string outside_cluster_json(bool available, const std::string& name);
// A holder's number of keys of a database, or the text of what went wrong asking it.
using KeyCounter = std::function<std::expected<std::uint64_t, std::string>(const std::string& db, mesh::MemberId id)>;

// {"databases":[{"home","name","servers":[{"copies","error","id","keys","slots"}]}]}: "keys" from
// the counter with "error" null, or "keys" null and the counter's failure in "error". Without a
// counter no key count can be taken, which each entry says in "error".
std::string database_holders_json(const mesh::ClusterState& state, const KeyCounter& keys = nullptr);

// The member is the home of the database, owns or copies a slot, or takes part in its running
// move or copy.
bool spread_involves(const mesh::SpreadDb& db, mesh::MemberId id);

}  // namespace tarvik::server
