#pragma once

// What members say to each other: one Frame per length-prefixed message on a mesh connection.
// A frame is a tagged enumeration, written compact:
//
//   "Removed"
//   {"Hello":{"from":7}}
//   {"Raft":{"from":7,"to":9,"msg":{"VoteReply":{"term":5,"granted":true}}}}
//   {"Health":{"from":7,"at_ms":900,"health":{...}}}
//   {"Join":{"token":...,"name":...,"meshPort":7960,"advertise":null,"apiUrl":null,"version":...}}
//   {"JoinReply":{"result":{"Err":"not the leader"},"leader":"10.0.0.2:7960"}}
//   {"Propose":{"from":9,"id":42,"prop":{"rid":77,"cmd":{...}}}}
//   {"ProposeReply":{"id":42,"result":{"Ok":null}}}
//   {"Call":{"from":9,"id":43,"body":"<Base64 of the request>"}}
//   {"CallReply":{"id":43,"result":{"Ok":"<Base64 of the answer>"}}}
//
// Call bodies and answers stay Base64 text here (standard alphabet, no padding); the server that
// uses the bytes decodes them, so a body that does not decode is its failure, not the frame's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarvik-mesh/join_records.hpp"
#include "tarvik-mesh/json.hpp"
#include "tarvik-mesh/raft/raft_json.hpp"
#include "tarvik-mesh/raft/types.hpp"
#include "tarvik-mesh/state/command.hpp"
#include "tarvik-mesh/state/command_json.hpp"

namespace tarvik::mesh {

namespace frames {

struct Hello {
  static constexpr std::string_view kVariant = "Hello";
  MemberId from = 0;
  friend bool operator==(const Hello&, const Hello&) = default;
  static const JsonRecord<Hello>& json_record();
};

struct Raft {
  static constexpr std::string_view kVariant = "Raft";
  Envelope value;
  friend bool operator==(const Raft&, const Raft&) = default;
};

struct Health {
  static constexpr std::string_view kVariant = "Health";
  MemberId from = 0;
  std::uint64_t at_ms = 0;  // the sender's clock; receivers stamp arrival with their own
  mesh::Health health;
  friend bool operator==(const Health&, const Health&) = default;
  static const JsonRecord<Health>& json_record();
};

struct Join {
  static constexpr std::string_view kVariant = "Join";
  JoinRequest value;
  friend bool operator==(const Join&, const Join&) = default;
};

struct JoinReply {
  static constexpr std::string_view kVariant = "JoinReply";
  JoinResult result;
  std::optional<std::string> leader;  // the leader's mesh address, sent by a member that is not it
  friend bool operator==(const JoinReply&, const JoinReply&) = default;
  static const JsonRecord<JoinReply>& json_record();
};

struct Propose {
  static constexpr std::string_view kVariant = "Propose";
  MemberId from = 0;
  std::uint64_t id = 0;
  Proposal prop;
  friend bool operator==(const Propose&, const Propose&) = default;
  static const JsonRecord<Propose>& json_record();
};

using ProposeResult = std::expected<Unit, std::string>;
struct ProposeReply {
  static constexpr std::string_view kVariant = "ProposeReply";
  std::uint64_t id = 0;
  ProposeResult result;
  friend bool operator==(const ProposeReply&, const ProposeReply&) = default;
  static const JsonRecord<ProposeReply>& json_record();
};

struct Removed {
  static constexpr std::string_view kVariant = "Removed";
  friend bool operator==(const Removed&, const Removed&) = default;
};

struct Call {
  static constexpr std::string_view kVariant = "Call";
  MemberId from = 0;
  std::uint64_t id = 0;
  std::string body;  // Base64 text of the request bytes
  friend bool operator==(const Call&, const Call&) = default;
  static const JsonRecord<Call>& json_record();
};

using CallResult = std::expected<std::string, std::string>;  // Ok: Base64 text of the answer
struct CallReply {
  static constexpr std::string_view kVariant = "CallReply";
  std::uint64_t id = 0;
  CallResult result;
  friend bool operator==(const CallReply&, const CallReply&) = default;
  static const JsonRecord<CallReply>& json_record();
};

}  // namespace frames

using Frame = std::variant<frames::Hello, frames::Raft, frames::Health, frames::Join, frames::JoinReply,
                           frames::Propose, frames::ProposeReply, frames::Removed, frames::Call, frames::CallReply>;
using FrameCodec = VariantCodec<Frame>;

// Appends the frame's compact JSON to `out`.
void serialize_frame(const Frame& f, std::string& out);
std::string encode_frame(const Frame& f);

// One frame from the whole of `bytes` (the body after its length prefix); only white space may
// follow it. A bare variant name that needs content is refused without a place: the frame as a
// whole is of the wrong form, not some byte inside it.
JsonResult<Frame> decode_frame(std::string_view bytes);

}  // namespace tarvik::mesh
