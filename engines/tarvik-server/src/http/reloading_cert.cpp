/*
 * Loads a PEM chain and its key into one shared object and puts them on each TLS connection from
 * OpenSSL's certificate callback. Files become PEM sections, then OpenSSL objects, then a pair
 * checked to belong together. The first load hands its failure to the caller; a later one keeps
 * the pair in use. The callback may itself reload the files, under a lock that all handshakes
 * share.
 */
#include "http/reloading_cert.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "runtime/log.hpp"

namespace tarvik::server {

namespace fs = std::filesystem;

namespace {

struct BioCloser {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;

// Takes the oldest error queued on this thread and empties the queue, so that no leftover is
// reported for a later call. The fallback serves when nothing was queued.
std::string openssl_error_text(const char* fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string path_text(const fs::path& p) {
  // Shown as text whatever bytes the name holds.
  std::string s = p.string();
  return s;
}

std::expected<BioPtr, std::string> open_file(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return std::unexpected(path_text(p) + ": " + std::strerror(errno));
  // BIO_CLOSE gives the FILE to the BIO, which closes it when freed; only when no BIO was made
  // must it be closed here.
  BIO* b = BIO_new_fp(f, BIO_CLOSE);
  if (!b) {
    std::fclose(f);
    return std::unexpected(path_text(p) + ": cannot read the file");
  }
  return BioPtr(b);
}

struct PemSection {
  std::string name;
  std::string der;
};

// The next PEM section; none at the end of the file. A section that cannot be decoded is the
// PEM reader's error.
std::expected<std::optional<PemSection>, std::string> next_section(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The test below reads the last queued error, and one left by earlier work could be mistaken for
  // this read's.
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    const unsigned long e = ERR_peek_last_error();
    // The PEM reader reports the end of the file as a failure too, with "no start line" as its
    // reason; that becomes an empty result instead of an error.
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::optional<PemSection>{};
    }
    return std::unexpected(openssl_error_text("malformed PEM file"));
  }
  PemSection s{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return std::optional<PemSection>(std::move(s));
}

}  // namespace

// Either pointer may be null, as when loading stops at a bad certificate before any key was read.
// The chain owns its certificates, so they are freed along with the stack.
CertifiedKey::~CertifiedKey() {
  if (chain) sk_X509_pop_free(chain, X509_free);
  if (key) EVP_PKEY_free(key);
}

X509* CertifiedKey::leaf() const { return sk_X509_value(chain, 0); }

std::expected<std::shared_ptr<const CertifiedKey>, std::string> build_tls_config(const fs::path& cert,
                                                                                 const fs::path& key) {
  auto made = std::make_shared<CertifiedKey>();
  made->chain = sk_X509_new_null();
  {
    auto bio = open_file(cert);
    if (!bio) return std::unexpected(bio.error());
    for (;;) {
      auto section = next_section(bio->get());
      if (!section) return std::unexpected(path_text(cert) + ": " + section.error());
      if (!*section) break;
      if ((*section)->name != "CERTIFICATE") continue;
      const auto* p = reinterpret_cast<const unsigned char*>((*section)->der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>((*section)->der.size()));
      if (!x) return std::unexpected(path_text(cert) + ": " + openssl_error_text("unreadable certificate"));
      // The stack now owns the certificate, so an early return further down frees it with `made`.
      sk_X509_push(made->chain, x);
    }
  }
  if (sk_X509_num(made->chain) == 0) return std::unexpected(path_text(cert) + " holds no certificate");
  {
    auto bio = open_file(key);
    if (!bio) return std::unexpected(bio.error());
    for (;;) {
      auto section = next_section(bio->get());
      if (!section) return std::unexpected(path_text(key) + ": " + section.error());
      if (!*section) return std::unexpected(path_text(key) + ": no private key found");
      const std::string& n = (*section)->name;
      if (n != "RSA PRIVATE KEY" && n != "PRIVATE KEY" && n != "EC PRIVATE KEY") continue;
      const auto* p = reinterpret_cast<const unsigned char*>((*section)->der.data());
      made->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>((*section)->der.size()));
      if (!made->key) return std::unexpected(path_text(key) + ": " + openssl_error_text("unreadable private key"));
      break;
    }
  }
  // A key of another certificate would only show as every handshake failing.
  if (X509_check_private_key(made->leaf(), made->key) != 1) {
    // Errors left queued on this thread could be taken for the failure of a later TLS call.
    ERR_clear_error();
    return std::unexpected(path_text(key) + ": the private key does not belong to the certificate");
  }
  return std::shared_ptr<const CertifiedKey>(std::move(made));
}

std::optional<fs::file_time_type> tls_files_time(const fs::path& cert, const fs::path& key) {
  std::error_code ec;
  const auto a = fs::last_write_time(cert, ec);
  if (ec) return std::nullopt;
  const auto b = fs::last_write_time(key, ec);
  if (ec) return std::nullopt;
  return std::max(a, b);
}

ReloadingCert::ReloadingCert(fs::path cert, fs::path key, std::shared_ptr<const CertifiedKey> current,
                             std::optional<fs::file_time_type> file_time, Clock::time_point last_check)
    : cert_(std::move(cert)),
      key_(std::move(key)),
      current_(std::move(current)),
      file_time_(file_time),
      last_check_(last_check) {}

// With the last check at 0 s, a handshake at 59 s gets the current pair under the shared lock,
// beside others doing the same; one at 60 s takes the exclusive lock and looks at the files. The
// returned reference keeps a pair alive after a reload has replaced it.
std::shared_ptr<const CertifiedKey> ReloadingCert::resolve_at(Clock::time_point now) {
  {
    std::shared_lock read(mu_);
    // A clock that reads earlier than the last check counts as "not yet".
    if (now < last_check_ || now - last_check_ < kCheckEvery) return current_;
  }
  std::unique_lock write(mu_);
  // Not tested again: a handshake that queued behind the first one checks the files again,
  // which costs two metadata reads.
  last_check_ = now;
  // Read before the files are loaded, so a replacement written during the load shows as a
  // different time at the next check.
  const auto now_time = tls_files_time(cert_, key_);
  if (now_time) {
    if (file_time_ && *file_time_ == *now_time) return current_;
  } else if (!file_time_) {
    // Times that can be read neither now nor before count as unchanged. If they could be read
    // before, a load is tried and its failure logged.
    return current_;
  }
  auto loaded = build_tls_config(cert_, key_);
  if (!loaded) {
    // The old certificate stays; the next check tries again while the times still differ.
    log_warn("tarvik::wire", "TLS certificate not reloaded: " + loaded.error());
    return current_;
  }
  log_info("tarvik::wire", "TLS certificate reloaded", {{"cert", path_text(cert_)}});
  current_ = std::move(*loaded);
  file_time_ = now_time;
  last_check_ = now;
  return current_;
}

namespace {

// Returning 0 fails the handshake. The certificate goes first, because the chain is attached to
// the certificate set last and the private key has to match it. The local `key` keeps the pair
// alive until the connection holds references of its own.
int choose_certificate(SSL* ssl, void* arg) {
  auto key = static_cast<ReloadingCert*>(arg)->resolve();
  if (!key) return 0;
  if (SSL_use_certificate(ssl, key->leaf()) != 1) return 0;
  // The leaf is already set, so the chain takes only what follows it: indexes 1 and 2 of a file
  // with three certificates. This stack borrows them and SSL_set1_chain takes its own references,
  // so sk_X509_free releases the stack alone.
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (int i = 1; i < sk_X509_num(key->chain); ++i) sk_X509_push(rest, sk_X509_value(key->chain, i));
  const int chained = SSL_set1_chain(ssl, rest);
  sk_X509_free(rest);
  if (chained != 1) return 0;
  return SSL_use_PrivateKey(ssl, key->key) == 1 ? 1 : 0;
}

}  // namespace

std::expected<std::shared_ptr<ProtocolTls>, std::string> build_protocol_tls(const fs::path& cert,
                                                                            const fs::path& key) {
  auto first = build_tls_config(cert, key);
  if (!first) return std::unexpected(first.error());
  auto tls = std::make_shared<ProtocolTls>();
  tls->cert = std::make_shared<ReloadingCert>(cert, key, std::move(*first), tls_files_time(cert, key),
                                              ReloadingCert::Clock::now());
  SSL_CTX* ctx = tls->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The callback gets a bare pointer, so the ProtocolTls must outlive every handshake made from
  // its context.
  SSL_CTX_set_cert_cb(ctx, choose_certificate, tls->cert.get());
  return tls;
}

std::expected<std::shared_ptr<ProtocolTls>, std::string> protocol_tls_from(
    const std::optional<fs::path>& protocol_cert, const std::optional<fs::path>& protocol_key,
    const std::optional<fs::path>& http_cert, const std::optional<fs::path>& http_key) {
  // Each file falls back on its own, so a protocol certificate can meet the HTTP key; the load
  // then refuses them unless they belong together.
  const auto& cert = protocol_cert ? protocol_cert : http_cert;
  const auto& key = protocol_key ? protocol_key : http_key;
  if (!cert || !key) return std::shared_ptr<ProtocolTls>{};
  return build_protocol_tls(*cert, *key);
}

}  // namespace tarvik::server
