#pragma once

// The server-certificate check of a server joining with an invitation. Before it holds any
// certificate of the cluster it trusts exactly one authority: the one whose fingerprint the
// invitation carries. The member it dials sends its own certificate and then the cluster's
// CA certificate; the CA certificate whose SHA-256 equals the pin becomes the only trust
// anchor, and the TLS library's standard server verification judges the rest (chain,
// signatures, validity at the given time, server key usage, server name).

#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tarvik::mesh {

struct TlsError {
  std::string message;
};

// The lower-case hexadecimal SHA-256 of a certificate's DER bytes.
std::string der_fingerprint(std::string_view der);
// The same for a certificate in memory; a PEM text's is cert_sha256 (certificates.hpp).
std::string cert_fingerprint(X509* cert);

class PinnedCa {
 public:
  static constexpr std::string_view kNotInCluster = "this server is not part of the cluster the invitation names";

  explicit PinnedCa(std::string fingerprint) : fingerprint_(std::move(fingerprint)) {}

  const std::string& fingerprint() const { return fingerprint_; }
  // PinnedCa { fingerprint: "..." }
  std::string debug_description() const;

  // The end-entity certificate is never compared with the pin: a member must send the CA
  // certificate after its own. Nothing is cached; every check hashes and builds anew. There
  // are no revocation lists, so the stapled OCSP response is not looked at. An empty server
  // name is refused rather than left unchecked.
  std::expected<void, TlsError> check_server_chain(X509* end_entity, std::span<X509* const> further,
                                                   std::string_view server_name,
                                                   std::span<const unsigned char> ocsp_response, std::time_t now) const;

  // Makes the handshakes of `ctx` judge the server's chain by check_server_chain alone, with
  // the server name the client set (SSL_set_tlsext_host_name) and the current time; the TLS
  // library still checks the handshake signatures against the certified key. `*this` must
  // outlive `ctx`. A refused handshake's text is then `failure_text(ssl)`.
  void install(SSL_CTX* ctx) const;
  static std::string failure_text(const SSL* ssl);

 private:
  std::string fingerprint_;
};

}  // namespace tarvik::mesh
