/*
 * Checks a TLS server's certificate chain against one CA certificate known by its fingerprint.
 * install() puts the check on an SSL_CTX; during a handshake its callback hands the sent chain and
 * the requested host name to check_server_chain, which finds the CA in that chain by hash and has
 * OpenSSL verify against it alone. The text of a refusal is kept on the SSL, where failure_text
 * reads it afterwards.
 */
#include "tarvik-mesh/pinned_ca.hpp"

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "tarvik-text/sha256.hpp"

namespace tarvik::mesh {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the pointers below need no
// deleter argument.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Free<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// Frees the stack but not the certificates in it. They are borrowed from the caller, so releasing
// them here would drop references this code does not own.
void free_chain(STACK_OF(X509) * s) { sk_X509_free(s); }
using ChainPtr = std::unique_ptr<STACK_OF(X509), Free<STACK_OF(X509), free_chain>>;

// The library's text for its latest error, and the queue emptied.
std::string library_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the certificate cannot be a trust anchor";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Where install() keeps the text of a refused check for the caller of the handshake.
int failure_index() {
  // The slot is allocated once per process. OpenSSL runs the lambda when an SSL is freed; without
  // a stored text it deletes a null pointer, which does nothing.
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(p);
      });
  return index;
}

}  // namespace

std::string der_fingerprint(std::string_view der) { return text::sha256_hex(der); }

std::string cert_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int n = i2d_X509(cert, &der);
  if (n < 0) return {};
  std::string out = der_fingerprint(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string PinnedCa::debug_description() const { return "PinnedCa { fingerprint: \"" + fingerprint_ + "\" }"; }

std::expected<void, TlsError> PinnedCa::check_server_chain(X509* end_entity, std::span<X509* const> further,
                                                           std::string_view server_name,
                                                           std::span<const unsigned char>, std::time_t now) const {
  // Without a name the library would leave the name unchecked, and any member certificate the
  // CA ever signed, for whatever name, would pass.
  if (server_name.empty()) return std::unexpected(TlsError{"no server name to check the certificate against"});
  // The first certificate with the pinned fingerprint decides the outcome; no later one is tried.
  // end_entity is not searched, so the server has to send the CA along behind its own certificate.
  for (X509* candidate : further) {
    if (cert_fingerprint(candidate) != fingerprint_) continue;
    // The store holds the matched certificate and nothing else, so no system root can vouch for
    // the server.
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), candidate) != 1) return std::unexpected(TlsError{library_error()});
    ChainPtr chain(sk_X509_new_null());
    // These certificates only help to build the path; being in this list gives them no trust.
    for (X509* c : further) sk_X509_push(chain.get(), c);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), end_entity, chain.get()) != 1)
      return std::unexpected(TlsError{library_error()});
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // The pinned certificate is the anchor even when it is not self-signed.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Validity dates are judged at the time passed in, not at one the library reads itself.
    X509_VERIFY_PARAM_set_time(param, now);
    X509_VERIFY_PARAM_set1_host(param, server_name.data(), server_name.size());
    if (X509_verify_cert(ctx.get()) == 1) return {};
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return std::unexpected(TlsError{X509_verify_cert_error_string(err)});
  }
  return std::unexpected(TlsError{std::string(kNotInCluster)});
}

void PinnedCa::install(SSL_CTX* ctx) const {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Registers the slot now instead of in the middle of the first refused handshake.
  failure_index();
  SSL_CTX_set_cert_verify_callback(
      ctx,
      [](X509_STORE_CTX* store_ctx, void* arg) -> int {
        // This is the bare pointer passed at the end of install(), so the PinnedCa must outlive
        // the SSL_CTX and stay at the same address.
        const auto* self = static_cast<const PinnedCa*>(arg);
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        // The peer's chain as sent: its own certificate first.
        STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
        std::vector<X509*> rest;
        for (int i = 1; sent && i < sk_X509_num(sent); ++i) rest.push_back(sk_X509_value(sent, i));
        // The name the client set for SNI. Without one an empty string is passed on, which
        // check_server_chain refuses.
        const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
        auto verdict = self->check_server_chain(X509_STORE_CTX_get0_cert(store_ctx), rest, name ? name : "", {},
                                                std::time(nullptr));
        if (verdict) return 1;
        if (ssl) {
          // SSL_set_ex_data does not free the value it replaces, so an earlier text on the same
          // SSL is deleted first.
          delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
          SSL_set_ex_data(ssl, failure_index(), new std::string(verdict.error().message));
        }
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
      },
      const_cast<PinnedCa*>(this));
}

// Returns a copy, empty when no refusal was stored on this SSL.
std::string PinnedCa::failure_text(const SSL* ssl) {
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, failure_index()));
  return text ? *text : std::string();
}

}  // namespace tarvik::mesh
