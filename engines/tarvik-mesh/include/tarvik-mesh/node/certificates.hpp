#pragma once

// The cluster's certificate authority and the members' certificates, and the PEM text they are
// kept in. Every key is a fresh ECDSA P-256 key; certificates are valid from 1975 to 4096, so
// nothing ever needs renewing. Every member certificate names "mesh.tarvik": members are told
// apart by fingerprint, never by name. Failures come back as the reason text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarvik-mesh/join_records.hpp"
#include "tarvik-mesh/state/records.hpp"

namespace tarvik::mesh {

inline constexpr std::string_view kMeshDnsName = "mesh.tarvik";
inline constexpr std::string_view kCaOrganization = "Tarvik Gantrel";

// "Tarvik cluster " + cluster id.
std::string cluster_ca_name(std::string_view cluster_id);

// A new self-signed authority for the cluster.
std::expected<Ca, std::string> make_cluster_ca(std::string_view cluster_id);

// A new member certificate for `node_id`, signed with the authority's key. The issuer name is
// rebuilt from `ca.name`; `ca.cert_pem` is not read, so a `name` that differs from the
// authority certificate's yields certificates that do not chain to it.
std::expected<NodeCert, std::string> sign_node_cert(const Ca& ca, std::uint64_t node_id);

// "node " + the id as 16 lower-case hex digits.
std::string node_common_name(std::uint64_t node_id);

// One PEM block: "-----BEGIN label-----", padded base64 in 64-character lines, the end line,
// every line ended by "\r\n".
std::string pem_encode(std::string_view label, std::string_view der);

// The DER bytes of the first "-----BEGIN CERTIFICATE" block. A text without one gives zero
// bytes; a body that is not padded base64 gives "not a certificate: " + the decoder's text.
std::expected<std::string, std::string> pem_cert_to_der(std::string_view pem);
// The DER bytes of the first block of any label, meant as a PKCS#8 private key; a bad body
// gives the decoder's text alone.
std::expected<std::string, std::string> pem_key_to_der(std::string_view pem);

// Padded standard base64, strict: length a multiple of four, "=" only at the end, no spare bits.
std::expected<std::string, std::string> decode_base64_padded(std::string_view text);

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// sha256_hex of pem_cert_to_der, or its failure text.
std::expected<std::string, std::string> cert_sha256(std::string_view pem);

}  // namespace tarvik::mesh
