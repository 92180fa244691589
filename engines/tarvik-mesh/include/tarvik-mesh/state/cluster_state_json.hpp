#pragma once

// The JSON of the cluster state and of the records inside it, as a snapshot carries it. The
// state's own records have camelCase keys; `Ca` and `NodeCert` keep snake_case. Every key is
// written every time, maps in key order, and a reader of an older or newer member skips keys
// it does not know, so a snapshot written by one member installs on every other.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tarvik-mesh/json.hpp"
#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-mesh/state/node_cert.hpp"

namespace tarvik::mesh {

// Slot numbers are machine-word counts, named so in type errors, whatever list holds them.
struct SlotListCodec {
  static JsonResult<void> read(JsonReader& r, std::vector<std::uint64_t>& v);
  static void write(JsonWriter& w, const std::vector<std::uint64_t>& v);
};

// Reads one whole snapshot's data; only white space may follow the state.
JsonResult<ClusterState> decode_cluster_state(std::string_view bytes);

}  // namespace tarvik::mesh
