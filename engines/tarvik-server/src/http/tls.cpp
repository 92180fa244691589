/*
 * Builds the TLS server context from PEM files and chooses the application protocol by ALPN.
 * http_tls_context reads both files, loads the certificate chain, then the key, and returns the
 * first failure as text. The context it returns offers HTTP/1.1 alone until offer_http2 is called
 * on it.
 */
#include "http/tls.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/ssl.h>

namespace tarvik::server {
namespace {

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// Counts matches that do not overlap, since the search resumes behind each one. `what` must not be
// empty, or the search would never advance.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The protocols offered to clients that ask, in the server's order of preference.
const unsigned char http11_only[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// ALPN wire format: each name follows a byte with its length, 2 for "h2" and 8 for "http/1.1".
const unsigned char h2_then_http11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL hands the callback a bare pointer to the offered list, so its length travels as the
// template argument N. Without a protocol in common the answer is NOACK: the handshake goes on
// with no protocol selected.
template <std::size_t N>
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void* offered) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, static_cast<const unsigned char*>(offered), N, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> http_tls_context(
    const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto cert_pem = read_file(cert);
  if (!cert_pem) return std::unexpected(cert_pem.error());
  auto key_pem = read_file(key);
  if (!key_pem) return std::unexpected(key_pem.error());

  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                   boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                   boost::asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  if (count(*cert_pem, "-----BEGIN CERTIFICATE-----") == 0) return std::unexpected("failed to parse certificate");
  ctx->use_certificate_chain(boost::asio::buffer(*cert_pem), ec);
  if (ec) return std::unexpected("failed to parse certificate");
  // The marker ends both the BEGIN and the END line of a key, so two matches make one key and four
  // make two. Starting at "PRIVATE" lets it match typed headers such as "RSA PRIVATE KEY" as well.
  std::size_t keys = count(*key_pem, "PRIVATE KEY-----") / 2;
  if (keys == 0) return std::unexpected("The private key file contained no keys");
  if (keys > 1) return std::unexpected("The private key file containsed multiple keys (it must only contain one)");
  ctx->use_private_key(boost::asio::buffer(*key_pem), boost::asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("failed to parse PEM");
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    return std::unexpected("the private key does not belong to the certificate");
  // The context keeps this pointer and does not copy the list, so the array must have static
  // lifetime. The cast only satisfies the void* parameter; the callback reads the bytes as const.
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), select_protocol<sizeof http11_only>,
                             const_cast<unsigned char*>(http11_only));
  return ctx;
}

void offer_http2(boost::asio::ssl::context& ctx) {
  // A context holds one ALPN callback, so this replaces the one set by http_tls_context.
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), select_protocol<sizeof h2_then_http11>,
                             const_cast<unsigned char*>(h2_then_http11));
}

}  // namespace tarvik::server
