#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tarvik::inline json {
template <class T>
class JsonRecord;
}

namespace tarvik::mesh {

// The cluster's certificate authority, which signs every member's certificate.
struct Ca {
  std::string cert_pem;
  std::string key_pem;
  std::string name;

  friend bool operator==(const Ca&, const Ca&) = default;
  static const json::JsonRecord<Ca>& json_record();
};

// A server of the cluster. `cert_sha256` is the lower-case hex SHA-256 of its certificate's DER
// bytes; it is what a connection is recognised by, and it is revoked when the member leaves.
struct Member {
  std::uint64_t id = 0;
  std::string name;
  std::string mesh_addr;
  std::optional<std::string> api_url;
  std::string version;
  std::uint64_t joined_ms = 0;
  std::string cert_sha256;

  friend bool operator==(const Member&, const Member&) = default;
  static const json::JsonRecord<Member>& json_record();
};

// An open invitation; it is live at time T while `expires_ms` > T.
struct Invite {
  std::uint64_t created_ms = 0;
  std::uint64_t expires_ms = 0;

  friend bool operator==(const Invite&, const Invite&) = default;
  static const json::JsonRecord<Invite>& json_record();
};

// The result of applying a command: success, or the text the proposer reports to its caller
// word for word. Every member computes the same one.
using Outcome = std::expected<void, std::string>;

}  // namespace tarvik::mesh
