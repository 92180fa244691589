#pragma once

// The JSON text of the records the Raft log store keeps: an entry, the snapshot and the hard
// state. Written compact, keys in declared order, every field every time; byte lists are arrays
// of numbers. The records are field tables over the shared JSON reader and writer.

#include <string>
#include <string_view>

#include "tarvik-core/json/reader.hpp"
#include "tarvik-mesh/raft/types.hpp"

namespace tarvik::mesh::raft_json {

std::string encode_entry(const Entry& e);
std::string encode_snapshot(const Snapshot& s);
std::string encode_hard_state(const HardState& h);

core::JsonResult<Entry> decode_entry(std::string_view bytes);
core::JsonResult<Snapshot> decode_snapshot(std::string_view bytes);
core::JsonResult<HardState> decode_hard_state(std::string_view bytes);

}  // namespace tarvik::mesh::raft_json
