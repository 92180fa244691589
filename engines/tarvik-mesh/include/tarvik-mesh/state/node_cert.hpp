#pragma once

#include <string>

#include "tarvik-mesh/state/records.hpp"

namespace tarvik::mesh {

// One member's TLS identity: its certificate, signed by the cluster's authority, and its private
// key, both PEM text. It reaches the member in its join grant and stays in its identity file;
// it never enters the replicated state.
struct NodeCert {
  std::string cert_pem;
  std::string key_pem;

  friend bool operator==(const NodeCert&, const NodeCert&) = default;
  static const json::JsonRecord<NodeCert>& json_record();

  // Appends the compact JSON, or the indented layout of the identity file.
  void serialize(std::string& out) const;
  void serialize_pretty(std::string& out) const;
};

}  // namespace tarvik::mesh
