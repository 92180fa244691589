#pragma once

// The TLS configuration shared by the protocol listeners. Its certificate is chosen per
// handshake by ReloadingCert, which looks at the two files at most once a minute and loads
// them again when their modification time changed, so an expiring certificate can be replaced
// on disk without a restart. No timer drives it: only a handshake triggers the check.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/x509.h>

namespace tarvik::server {

// A certificate chain in file order and its private key, handed out by shared reference so
// that a reload never invalidates a handshake that holds the old one.
struct CertifiedKey {
  CertifiedKey() = default;
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;
  ~CertifiedKey();

  X509* leaf() const;
  STACK_OF(X509)* chain = nullptr;  // every certificate, the leaf first
  EVP_PKEY* key = nullptr;
};

// Every "CERTIFICATE" section of the certificate file, and the first private key of the key
// file ("RSA PRIVATE KEY", "PRIVATE KEY" or "EC PRIVATE KEY"); other sections are skipped.
// Error texts start with the path of the file at fault.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> build_tls_config(const std::filesystem::path& cert,
                                                                                 const std::filesystem::path& key);

class ReloadingCert {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kCheckEvery = std::chrono::seconds(60);

  ReloadingCert(std::filesystem::path cert, std::filesystem::path key, std::shared_ptr<const CertifiedKey> current,
                std::optional<std::filesystem::file_time_type> file_time, Clock::time_point last_check);

  // The certified key for one handshake; none makes the handshake fail.
  std::shared_ptr<const CertifiedKey> resolve() { return resolve_at(Clock::now()); }
  std::shared_ptr<const CertifiedKey> resolve_at(Clock::time_point now);

  const std::filesystem::path& cert_path() const { return cert_; }
  const std::filesystem::path& key_path() const { return key_; }

 private:
  const std::filesystem::path cert_;
  const std::filesystem::path key_;
  std::shared_mutex mu_;
  std::shared_ptr<const CertifiedKey> current_;
  std::optional<std::filesystem::file_time_type> file_time_;
  Clock::time_point last_check_;
};

// TLS 1.2 and 1.3, no client certificates, no ALPN; the certificate comes from `cert`.
struct ProtocolTls {
  std::shared_ptr<ReloadingCert> cert;
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

// The error text follows "TLS for the protocol listeners: " when serve refuses to start.
std::expected<std::shared_ptr<ProtocolTls>, std::string> build_protocol_tls(const std::filesystem::path& cert,
                                                                            const std::filesystem::path& key);

// The files of the protocol listeners: `--protocol-tls-cert` else `--tls-cert`, and
// `--protocol-tls-key` else `--tls-key`; no TLS (a null result) unless both result.
std::expected<std::shared_ptr<ProtocolTls>, std::string> protocol_tls_from(
    const std::optional<std::filesystem::path>& protocol_cert, const std::optional<std::filesystem::path>& protocol_key,
    const std::optional<std::filesystem::path>& http_cert, const std::optional<std::filesystem::path>& http_key);

// The later of the two files' modification times; none when either cannot be read.
std::optional<std::filesystem::file_time_type> tls_files_time(const std::filesystem::path& cert,
                                                              const std::filesystem::path& key);

}  // namespace tarvik::server
