#pragma once

// The JSON of the Raft records, one form for the log store and the wire: compact, keys in
// declared order, every field every time (`voted_for` as null when there is no vote). Byte
// lists (command bytes, snapshot data) are arrays of numbers; member sets are ascending arrays.
//
//   Entry     {"term":2,"index":9,"data":{"Command":[123,125]}}
//   Data      "Noop" | {"Command":[...]} | {"Config":{"voters":[1,2],"learners":[3]}}
//   Snapshot  {"index":40,"term":4,"config":{...},"data":[123,125]}
//   HardState {"term":7,"voted_for":null}
//   Message   {"AppendReply":{"term":3,"success":true,"index":17}}: always a one-key object
//   Envelope  {"from":1,"to":2,"msg":{...}}
//
// Records read in object or array form; unknown keys are skipped. The codecs below let other
// mesh records hold these as fields (a frame holds an Envelope).

#include <string>
#include <string_view>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-mesh/raft/types.hpp"

namespace tarvik::inline json {

#define TARVIK_RAFT_JSON_CODEC(T)                                     \
  template <>                                                         \
  struct JsonCodec<mesh::T> {                                         \
    static JsonResult<void> read(JsonReader& r, mesh::T& v);          \
    static void write(JsonWriter& w, const mesh::T& v);               \
  };
TARVIK_RAFT_JSON_CODEC(Config)
TARVIK_RAFT_JSON_CODEC(Data)
TARVIK_RAFT_JSON_CODEC(Entry)
TARVIK_RAFT_JSON_CODEC(Snapshot)
TARVIK_RAFT_JSON_CODEC(HardState)
TARVIK_RAFT_JSON_CODEC(Message)
TARVIK_RAFT_JSON_CODEC(Envelope)
#undef TARVIK_RAFT_JSON_CODEC

}  // namespace tarvik::json

namespace tarvik::mesh::raft_json {

std::string encode_entry(const Entry& e);
std::string encode_snapshot(const Snapshot& s);
std::string encode_hard_state(const HardState& h);
std::string encode_message(const Message& m);
std::string encode_envelope(const Envelope& e);

// Each reads one record from the whole of `bytes`; only white space may follow it.
json::JsonResult<Entry> decode_entry(std::string_view bytes);
json::JsonResult<Snapshot> decode_snapshot(std::string_view bytes);
json::JsonResult<HardState> decode_hard_state(std::string_view bytes);
json::JsonResult<Message> decode_message(std::string_view bytes);
json::JsonResult<Envelope> decode_envelope(std::string_view bytes);

}  // namespace tarvik::mesh::raft_json
