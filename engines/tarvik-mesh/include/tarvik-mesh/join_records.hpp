#pragma once

// The records a server exchanges or keeps when it joins a cluster and reports its health:
// `Health` (in a Health frame), `JoinRequest` and the `JoinGrant` answering it (in Join and
// JoinReply frames), `Invitation` (inside the invitation text) and `Identity` (the file
// "mesh-identity.json"). Keys are camelCase; each record has one reader for every source.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-mesh/json.hpp"
#include "tarvik-mesh/state/node_cert.hpp"

namespace tarvik::mesh {

// Member id to mesh address ("host:port").
using IdMap = std::map<std::uint64_t, std::string>;

struct Health {
  std::string version;
  std::uint64_t uptimeSeconds = 0;
  double cpuPercent = 0;
  double memoryPercent = 0;
  std::uint64_t diskFreeBytes = 0;
  std::uint64_t diskTotalBytes = 0;  // 0, with diskFreeBytes 0, when the disk cannot be queried
  std::uint64_t databases = 0;
  friend bool operator==(const Health&, const Health&) = default;
  static const JsonRecord<Health>& json_record();
};

struct JoinRequest {
  std::string token;
  std::string name;
  std::uint16_t meshPort = 0;
  std::optional<std::string> advertise;  // none: the address the join came from, with meshPort
  std::optional<std::string> apiUrl;
  std::string version;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
  static const JsonRecord<JoinRequest>& json_record();
};

struct JoinGrant {
  std::uint64_t nodeId = 0;
  std::string clusterId;
  std::string caCertPem;
  NodeCert cert;
  std::string meshAddr;
  IdMap members;  // every member once the join was applied, the new one included
  friend bool operator==(const JoinGrant&, const JoinGrant&) = default;
  static const JsonRecord<JoinGrant>& json_record();
};

// The answer to a join: the grant, or the refusal text.
using JoinResult = std::expected<JoinGrant, std::string>;
using JoinResultCodec = OutcomeCodec<JoinGrant>;

struct Invitation {
  std::uint32_t v = 1;
  std::string cluster;
  std::vector<std::string> mesh;  // the inviting server's address first
  std::string ca;                 // fingerprint of the cluster authority's certificate
  std::string token;
  std::optional<std::string> api;
  std::uint64_t expiresMs = 0;
  std::optional<std::string> bin;   // left out when none
  std::optional<std::string> arch;  // left out when none
  friend bool operator==(const Invitation&, const Invitation&) = default;
  static const JsonRecord<Invitation>& json_record();
};

struct Identity {
  std::uint64_t nodeId = 0;
  std::string clusterId;
  std::string caCertPem;
  NodeCert cert;
  std::string meshAddr;
  IdMap seeds;  // the grant's members; empty for the server that made the cluster
  friend bool operator==(const Identity&, const Identity&) = default;
  static const JsonRecord<Identity>& json_record();

  // Built from the grant field by field, its members becoming the seeds.
  static Identity from_grant(const JoinGrant& g);
};

JsonResult<Invitation> decode_invitation_json(std::string_view bytes);

// The identity file's indented layout; decode_identity reads it and the compact one alike.
std::string serialize_identity(const Identity& id);
JsonResult<Identity> decode_identity(std::string_view bytes);

}  // namespace tarvik::mesh
