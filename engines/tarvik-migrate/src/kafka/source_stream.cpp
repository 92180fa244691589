// The stream under a broker connection: TCP with a connect time-out, optionally TLS over it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tarvik-migrate/kafka_client.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tls_socket.hpp"

namespace tarvik::inline migrate {

// Owns the OpenSSL objects of one connection but not the socket. SSL_shutdown writes to that
// socket, so this must be destroyed before the descriptor is closed. Either pointer can be null
// when start_tls gives up halfway.
struct SourceStream::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10000};

// Names the same limit that connect_source_stream sets on the socket.
std::string no_answer() {
  return "no answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(source_read_timeout()).count()) + " s";
}

// Reports the oldest queued error and clears the rest, so that a later failure is not described by
// a stale one.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A connect that gives up after the time-out; the socket is left blocking.
KafkaResult<int> connect_one(const addrinfo& a) {
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The old flags are kept so that the socket can be made blocking again; reads and writes later
  // rely on blocking with a time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, a.ai_addr, a.ai_addrlen);
  // EINPROGRESS is the normal result for a non-blocking connect. An immediate success skips both
  // branches.
  if (rc != 0 && errno == EINPROGRESS) {
    const SocketWait w = wait_source_connect(fd, kConnectTimeout);
    if (w.outcome == SocketWait::Outcome::TimedOut || w.outcome == SocketWait::Outcome::Cancelled) {
      ::close(fd);
      return std::unexpected(
          std::string(w.outcome == SocketWait::Outcome::Cancelled ? "the wait was cancelled" : "connection timed out"));
    }
    // The end of the wait says that the connect has finished, not that it worked; SO_ERROR holds
    // the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (w.outcome == SocketWait::Outcome::Failed) err = errno;
    if (err != 0) {
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
  } else if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(err)));
  }
  ::fcntl(fd, F_SETFL, flags);
  // The caller owns the descriptor from here; the error paths above have closed it.
  return fd;
}

// The numeric address, so that an error shows which of a host's addresses failed. IPv6 goes in
// brackets to keep its colons apart from the port.
std::string address_text(const addrinfo& a) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (a.ai_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(a.ai_addr);
    ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    port = ntohs(s->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(a.ai_addr);
  ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
  port = ntohs(s->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Runs the TLS handshake over a socket that is already connected. On failure it frees its own
// objects but leaves fd open, and the caller closes it.
KafkaResult<std::unique_ptr<SourceStream::Tls>> start_tls(int fd, const std::string& host, const StreamTls& opts) {
  auto tls = std::make_unique<SourceStream::Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) return std::unexpected(ssl_error_text());
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  if (opts.verify) {
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
    // The system's authorities are loaded first and the CA file adds to them; it does not replace
    // them.
    SSL_CTX_set_default_verify_paths(tls->ctx);
    if (opts.ca && SSL_CTX_load_verify_locations(tls->ctx, opts.ca->c_str(), nullptr) != 1)
      return std::unexpected("the CA file " + *opts.ca + ": " + ssl_error_text());
  } else {
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);
  }
  tls->ssl = SSL_new(tls->ctx);
  if (!tls->ssl) return std::unexpected(ssl_error_text());
  if (!set_tls_socket(tls->ssl, fd)) return std::unexpected(ssl_error_text());
  in6_addr ip6;
  in_addr ip4;
  // SNI carries host names, not addresses, so it is left out for an IP literal. The certificate is
  // then matched against its IP entries instead of its names.
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  if (!literal) SSL_set_tlsext_host_name(tls->ssl, host.c_str());
  if (opts.verify) {
    // The certificate must be for the host asked for, not merely signed by a known authority.
    X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
    if (literal) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  if (SSL_connect(tls->ssl) != 1) {
    // A plain port that takes the TLS hello as the start of a request never answers it.
    const int err = errno;
    // An empty error queue with EAGAIN means that the socket's receive or send time-out ran out.
    // errno was saved first because the calls in between could change it.
    if (ERR_peek_error() == 0 && (err == EAGAIN || err == EWOULDBLOCK)) return std::unexpected("TLS: " + no_answer());
    // The verification verdict names the exact fault of the certificate, so it goes before the
    // general error text.
    const long verdict = SSL_get_verify_result(tls->ssl);
    if (opts.verify && verdict != X509_V_OK)
      return std::unexpected(std::string("TLS: ") + X509_verify_cert_error_string(verdict));
    return std::unexpected("TLS: " + ssl_error_text());
  }
  return tls;
}

}  // namespace

// Takes over fd and closes it in the destructor. A null tls means plain TCP.
SourceStream::SourceStream(int fd, std::unique_ptr<Tls> tls)
    : fd_(fd), tls_(std::move(tls)), watch_(std::make_unique<WatchedSocket>(fd)) {}

// The order matters: the watch lets go of the descriptor, then TLS sends its closing message, then
// the socket is closed. Closed earlier, the number could already belong to another socket when the
// first two steps use it.
SourceStream::~SourceStream() {
  watch_.reset();
  tls_.reset();
  ::close(fd_);
}

// A send may take just part of the bytes, so this repeats until all are accepted. After an error
// an unknown part may have been sent, and the connection is not usable for another request.
KafkaResult<void> SourceStream::write_all(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (tls_) {
      const int n = SSL_write(tls_->ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return std::unexpected(ssl_error_text());
      done += static_cast<std::size_t>(n);
    } else {
      // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that would
      // end the process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::string(std::strerror(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return {};
}

// Fills out from buf_, where at_ is the next unread byte and have_ the end of the data. The buffer
// is refilled when it is used up, so one receive can serve many small reads. With 4 bytes left and
// n = 10 it copies 4, refills, then copies 6 if that many came. On an error out may be partly
// filled.
KafkaResult<void> SourceStream::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (at_ == have_) {
      at_ = have_ = 0;
      if (tls_) {
        const int got = SSL_read(tls_->ssl, buf_, sizeof buf_);
        if (got <= 0) {
          const int e = SSL_get_error(tls_->ssl, got);
          // The peer closed its TLS session properly, which matches a recv of 0 on a plain socket.
          if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(std::string("end of stream"));
          // A receive time-out comes through OpenSSL as one of these two codes, with errno telling
          // it from a real fault.
          if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_SYSCALL) && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::unexpected(no_answer());
          return std::unexpected(ssl_error_text());
        }
        have_ = static_cast<std::size_t>(got);
      } else {
        const ssize_t got = ::recv(fd_, buf_, sizeof buf_, 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(no_answer());
          return std::unexpected(std::string(std::strerror(errno)));
        }
        if (got == 0) return std::unexpected(std::string("end of stream"));
        have_ = static_cast<std::size_t>(got);
      }
    }
    const std::size_t take = std::min(n, have_ - at_);
    std::memcpy(out, buf_ + at_, take);
    at_ += take;
    out += take;
    n -= take;
  }
  return {};
}

// Resolves the host, connects to its addresses in the order given until one answers, sets the
// time-outs and then adds TLS if asked. The descriptor belongs to this function until the
// SourceStream takes it.
KafkaResult<std::unique_ptr<SourceStream>> connect_source_stream(const std::string& host, std::uint16_t port,
                                                                 const StreamTls& tls) {
  const std::string label = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return std::unexpected(label + ": the host name is not known");
  std::string last;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto made = connect_one(*a);
    if (made) {
      fd = *made;
      break;
    }
    // Each failure overwrites the one before, so the final error tells about the last address
    // tried.
    last = address_text(*a) + ": " + made.error();
  }
  ::freeaddrinfo(found);
  if (fd < 0) return std::unexpected(last);
  // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A broker that takes the connection and never answers fails the request in bounded time
  // (a fetch's own wait is far shorter).
  const auto limit = source_read_timeout();
  // Milliseconds split into seconds and microseconds: 2500 gives 2 and 500000. The limits are set
  // before the handshake, so they bound that as well.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SourceStream::Tls> session;
  if (tls.on) {
    // A cancel ends a handshake with a broker that never answers it, as it ends a request.
    WatchedSocket handshake(fd);
    auto started = start_tls(fd, host, tls);
    // The watch has to end before the descriptor is closed below or gets its own watch in
    // SourceStream.
    handshake.reset();
    if (!started) {
      ::close(fd);
      return std::unexpected(label + ": " + started.error());
    }
    session = std::move(*started);
  }
  return std::make_unique<SourceStream>(fd, std::move(session));
}

}  // namespace tarvik::migrate
