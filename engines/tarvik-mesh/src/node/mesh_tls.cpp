// The mesh's TLS settings and the connecting step every dialer shares. Both sides speak
// TLS 1.3 or 1.2 with the suites and groups below only, and trust the cluster's authority
// alone. The listener asks for a client certificate without requiring one: a joining server
// has none yet, and what such a caller may do is the listener's decision, not the handshake's.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/pinned_ca.hpp"

namespace tarvik::mesh::node_detail {

namespace {

// Every suite here pairs an ephemeral ECDHE exchange with an authenticated cipher, so a node key
// that leaks later does not open recorded traffic. The ECDSA and RSA halves allow for either kind
// of node key. The TLS 1.3 names are listed apart because OpenSSL takes them through a different
// call.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a
// leftover entry cannot be blamed for a later, unrelated failure. The fallback is used when
// OpenSSL recorded no reason.
std::string library_error(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::expected<X509Ptr, std::string> cert_of(std::string_view pem) {
  auto der = pem_cert_to_der(pem);
  if (!der) return std::unexpected(der.error());
  // d2i_X509 moves the pointer it is given past what it has read, so it gets this copy and not the
  // buffer's own pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!x) return std::unexpected(library_error("not a certificate"));
  return x;
}

// The part both roles share. A caller gets either a context with all the protocol limits in place
// or an error, never one with a suite list left at the library's defaults.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> base_context(asio::ssl::context::method m) {
  auto ctx = std::make_shared<asio::ssl::context>(m);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  // The server preference matters on the listener only: there its order of suites decides, not the
  // caller's.
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(c, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(c, kGroups) != 1)
    return std::unexpected(library_error("the TLS library refused the mesh's suites"));
  return ctx;
}

// The trust store of the cluster authority alone.
std::expected<void, std::string> trust_only(SSL_CTX* c, X509* ca) {
  // Adding the certificate takes a reference of the store's own, so the caller keeps its X509.
  // Setting the store on the context hands the store over and frees the one held before; that is
  // why it is freed here on failure only.
  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_add_cert(store, ca) != 1) {
    if (store) X509_STORE_free(store);
    return std::unexpected(library_error("the authority certificate cannot be a trust anchor"));
  }
  SSL_CTX_set_cert_store(c, store);
  return {};
}

// Decodes the node's certificate and key and installs both. The context takes its own references,
// so the local handles may free theirs on return.
std::expected<void, std::string> own_key(SSL_CTX* c, const NodeCert& cert) {
  auto leaf = cert_of(cert.cert_pem);
  if (!leaf) return std::unexpected(leaf.error());
  auto key_der = pem_key_to_der(cert.key_pem);
  if (!key_der) return std::unexpected(key_der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size())));
  if (!key) return std::unexpected(library_error("not a private key"));
  // The certificate goes in first, so that the key is then compared with it. A mismatched pair is
  // thus reported when the member starts, not at its first handshake.
  if (SSL_CTX_use_certificate(c, leaf->get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return std::unexpected(library_error("the certificate and key do not match"));
  return {};
}

}  // namespace

// The context a member dials others with: it shows the node's own certificate and accepts a chain
// to the cluster authority only. The name in the peer's certificate is not set here;
// connect_member sets it for each connection.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> mesh_client_tls(const Identity& identity) {
  auto ca = cert_of(identity.caCertPem);
  if (!ca) return std::unexpected(ca.error());
  auto ctx = base_context(asio::ssl::context::tls_client);
  if (!ctx) return ctx;
  SSL_CTX* c = (*ctx)->native_handle();
  if (auto t = trust_only(c, ca->get()); !t) return std::unexpected(t.error());
  if (auto k = own_key(c, identity.cert); !k) return std::unexpected(k.error());
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> mesh_server_tls(const Identity& identity) {
  auto ca = cert_of(identity.caCertPem);
  if (!ca) return std::unexpected(ca.error());
  auto ctx = base_context(asio::ssl::context::tls_server);
  if (!ctx) return ctx;
  SSL_CTX* c = (*ctx)->native_handle();
  if (auto t = trust_only(c, ca->get()); !t) return std::unexpected(t.error());
  if (auto k = own_key(c, identity.cert); !k) return std::unexpected(k.error());
  // The authority follows the node certificate: a joining server finds its pin there.
  if (SSL_CTX_add1_chain_cert(c, ca->get()) != 1 || SSL_CTX_add_client_CA(c, ca->get()) != 1)
    return std::unexpected(library_error("the authority certificate cannot be sent"));
  // A caller without a certificate gets through, but one that sends a certificate must chain to
  // the authority or the handshake fails. A fingerprint read afterwards therefore belongs to a
  // certificate the authority signed.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);  // asked for, not required
  // With no cache, and no tickets sent in TLS 1.3, such a caller has nothing to resume from and
  // goes through the full handshake on each connection.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  return ctx;
}

namespace {
// The pin lives as long as the context that refers to it.
int pin_index() {
  // The index is registered once for the process, on first use. OpenSSL runs the callback for
  // every context it frees, also those without a pin, where the pointer is null and the delete
  // does nothing.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<PinnedCa*>(p); });
  return index;
}
}  // namespace

// For a server that has no identity yet: unlike mesh_client_tls, it loads neither a trust store
// nor a key of its own, and the fingerprint is all it is given to judge the other side by.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> pinned_client_tls(std::string ca_fingerprint) {
  auto ctx = base_context(asio::ssl::context::tls_client);
  if (!ctx) return ctx;
  SSL_CTX* c = (*ctx)->native_handle();
  auto* pin = new PinnedCa(std::move(ca_fingerprint));
  // From here the context owns the pin and deletes it through the callback of pin_index, so
  // nothing else may delete it.
  SSL_CTX_set_ex_data(c, pin_index(), pin);
  pin->install(c);
  return ctx;
}

// None means that the caller sent no certificate; the listener then refuses its Hello but still
// reads its other frames. The get1 call returns a reference of our own, hence the free.
std::optional<std::string> peer_fingerprint(TlsStream& stream) {
  X509* peer = SSL_get1_peer_certificate(stream.native_handle());
  if (!peer) return std::nullopt;
  std::string fp = cert_fingerprint(peer);
  X509_free(peer);
  return fp;
}

// Used on accepted and dialed sockets alike. Both options are improvements only, so a refusal is
// ignored and the connection goes on without them.
void tune_mesh_socket(asio::ip::tcp::socket::lowest_layer_type& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  using UserTimeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
  // Limits how long sent data may stay unacknowledged before the kernel drops the connection, so a
  // vanished peer shows as an error. The option counts in milliseconds.
  socket.set_option(UserTimeout(static_cast<int>(kUnackedLimit.count())), ignored);
}

// Tells a name that has no address from a resolver that failed for another reason, which
// connect_member reports in the resolver's own words.
bool names_no_address(const boost::system::error_code& ec) {
  return ec == asio::error::host_not_found || ec == asio::error::no_data;
}

// Connects and then shakes hands, each step with five seconds of its own, so a slow peer can use
// up both. Every failure comes back as text that starts with the address.
asio::awaitable<std::expected<std::shared_ptr<TlsStream>, std::string>> connect_member(std::string address,
                                                                                      asio::ssl::context& tls) {
  using R = std::expected<std::shared_ptr<TlsStream>, std::string>;
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<TlsStream>(ex, tls);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  // The timer, the stream and this flag are shared with the timer's handler, which may still run
  // after the coroutine has returned.
  auto timed_out = std::make_shared<bool>(false);
  auto arm = [&](std::chrono::seconds d) {
    timer->expires_after(d);
    *timed_out = false;
    // Closing the socket makes the pending connect or handshake fail at once. The flag then tells
    // that failure from one the peer caused. A cancelled or re-armed timer arrives here with an
    // error and must not close anything.
    timer->async_wait([timer, stream, timed_out](boost::system::error_code ec) {
      if (ec) return;
      *timed_out = true;
      boost::system::error_code ignored;
      stream->lowest_layer().close(ignored);
    });
  };

  // "host:port"; an IPv6 host in brackets.
  const auto parts = host_and_port(address);
  if (!parts) co_return R(std::unexpected(address + ": invalid socket address"));
  const auto& [host, port] = *parts;

  arm(std::chrono::seconds(5));
  boost::system::error_code ec;
  boost::system::error_code parse_ec;
  const auto ip = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    std::uint16_t p = 0;
    try {
      p = static_cast<std::uint16_t>(std::stoul(port));
    } catch (...) {
      co_return R(std::unexpected(address + ": invalid port"));
    }
    std::tie(ec) = co_await stream->lowest_layer().async_connect({ip, p}, use_tuple);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    if (!*timed_out && ((!rec && results.empty()) || names_no_address(rec))) {
      timer->cancel();
      co_return R(std::unexpected(address + ": could not resolve to any address"));
    }
    // All resolved addresses are tried in turn until one answers, within the same five seconds.
    if (rec) ec = rec;
    else std::tie(ec, std::ignore) = co_await asio::async_connect(stream->lowest_layer(), results, use_tuple);
  }
  timer->cancel();
  // The flag is looked at before ec, because after a timeout ec only tells that the socket was
  // closed under the operation.
  if (*timed_out) co_return R(std::unexpected(address + " did not answer"));
  if (ec) co_return R(std::unexpected(address + ": " + ec.message()));
  tune_mesh_socket(stream->lowest_layer());

  // The name sent and the name checked are one fixed mesh name, not the host that was dialed, so a
  // member can change its address and keep its certificate.
  SSL_set_tlsext_host_name(stream->native_handle(), std::string(kMeshDnsName).c_str());
  SSL_set1_host(stream->native_handle(), std::string(kMeshDnsName).c_str());
  arm(std::chrono::seconds(5));
  std::tie(ec) = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
  timer->cancel();
  if (*timed_out) co_return R(std::unexpected(address + ": TLS did not finish"));
  if (ec) {
    // A reason recorded by the pin check comes before the library's message. A peer that simply
    // hangs up gives one text, whether it ended the TLS stream properly or not.
    std::string why = PinnedCa::failure_text(stream->native_handle());
    if (why.empty()) why = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "tls handshake eof" : ec.message();
    co_return R(std::unexpected(address + ": " + why));
  }
  co_return R(stream);
}

}  // namespace tarvik::mesh::node_detail
