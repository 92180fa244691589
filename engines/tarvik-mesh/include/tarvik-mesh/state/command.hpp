#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvik-mesh/state/records.hpp"
#include "tarvik-mesh/state/spread_db.hpp"

namespace tarvik::mesh {

// A change of the cluster state. Every time a command compares comes inside it, read by the
// proposer from its own clock, so that applying it gives the same result on every member.
struct Command {
  struct Init {
    std::string cluster_id;
    Ca ca;
    Member first;
    friend bool operator==(const Init&, const Init&) = default;
    static constexpr std::string_view kVariant = "Init";
    static const json::JsonRecord<Init>& json_record();
  };
  struct Invite {
    std::string token_sha256;
    std::uint64_t created_ms = 0;
    std::uint64_t expires_ms = 0;
    friend bool operator==(const Invite&, const Invite&) = default;
    static constexpr std::string_view kVariant = "Invite";
    static const json::JsonRecord<Invite>& json_record();
  };
  struct Join {
    std::string token_sha256;
    Member member;
    std::uint64_t now_ms = 0;
    friend bool operator==(const Join&, const Join&) = default;
    static constexpr std::string_view kVariant = "Join";
    static const json::JsonRecord<Join>& json_record();
  };
  struct Leave {
    std::uint64_t id = 0;
    friend bool operator==(const Leave&, const Leave&) = default;
    static constexpr std::string_view kVariant = "Leave";
    static const json::JsonRecord<Leave>& json_record();
  };
  struct Update {
    std::uint64_t id = 0;
    std::string mesh_addr;
    std::optional<std::string> api_url;
    std::string version;
    friend bool operator==(const Update&, const Update&) = default;
    static constexpr std::string_view kVariant = "Update";
    static const json::JsonRecord<Update>& json_record();
  };
  struct Spread {
    std::string name;
    SpreadDb db;
    friend bool operator==(const Spread&, const Spread&) = default;
    static constexpr std::string_view kVariant = "Spread";
    static const json::JsonRecord<Spread>& json_record();
  };
  struct Unspread {
    std::string name;
    friend bool operator==(const Unspread&, const Unspread&) = default;
    static constexpr std::string_view kVariant = "Unspread";
    static const json::JsonRecord<Unspread>& json_record();
  };
  // The fields of a start of a slot move or copy.
  struct SlotTransfer {
    std::string name;
    std::vector<std::uint64_t> slots;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t now_ms = 0;
    friend bool operator==(const SlotTransfer&, const SlotTransfer&) = default;
  };
  // The later steps of a move or copy name only the database.
  struct Step {
    std::string name;
    friend bool operator==(const Step&, const Step&) = default;
  };
  struct MoveStart : SlotTransfer {
    static constexpr std::string_view kVariant = "MoveStart";
    static const json::JsonRecord<MoveStart>& json_record();
  };
  struct MoveFreeze : Step {
    static constexpr std::string_view kVariant = "MoveFreeze";
    static const json::JsonRecord<MoveFreeze>& json_record();
  };
  struct MoveComplete : Step {
    static constexpr std::string_view kVariant = "MoveComplete";
    static const json::JsonRecord<MoveComplete>& json_record();
  };
  struct MoveAbandon : Step {
    static constexpr std::string_view kVariant = "MoveAbandon";
    static const json::JsonRecord<MoveAbandon>& json_record();
  };
  struct Drain {
    std::uint64_t id = 0;
    friend bool operator==(const Drain&, const Drain&) = default;
    static constexpr std::string_view kVariant = "Drain";
    static const json::JsonRecord<Drain>& json_record();
  };
  struct CopyStart : SlotTransfer {
    static constexpr std::string_view kVariant = "CopyStart";
    static const json::JsonRecord<CopyStart>& json_record();
  };
  struct CopyFreeze : Step {
    static constexpr std::string_view kVariant = "CopyFreeze";
    static const json::JsonRecord<CopyFreeze>& json_record();
  };
  struct CopyComplete : Step {
    static constexpr std::string_view kVariant = "CopyComplete";
    static const json::JsonRecord<CopyComplete>& json_record();
  };
  struct CopyAbandon : Step {
    static constexpr std::string_view kVariant = "CopyAbandon";
    static const json::JsonRecord<CopyAbandon>& json_record();
  };
  struct Promote {
    std::uint64_t id = 0;
    friend bool operator==(const Promote&, const Promote&) = default;
    static constexpr std::string_view kVariant = "Promote";
    static const json::JsonRecord<Promote>& json_record();
  };

  using Variant = std::variant<Init, Invite, Join, Leave, Update, Spread, Unspread, MoveStart,
                               MoveFreeze, MoveComplete, MoveAbandon, Drain, CopyStart,
                               CopyFreeze, CopyComplete, CopyAbandon, Promote>;
  Variant value;

  friend bool operator==(const Command&, const Command&) = default;
};

// A command with its request id. The proposer draws `rid` once and keeps it when it resends,
// so a proposal that reaches the log twice is applied once.
struct Proposal {
  std::uint64_t rid = 0;
  Command cmd;

  friend bool operator==(const Proposal&, const Proposal&) = default;
  static const json::JsonRecord<Proposal>& json_record();

  // Appends the compact JSON of the proposal: the payload of a command entry in the Raft log.
  void serialize(std::string& out) const;
};

}  // namespace tarvik::mesh
