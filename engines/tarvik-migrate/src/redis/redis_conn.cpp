// A blocking connection to a Redis source. A read waits at most the source read time-out,
// except on the follower's subscriptions, which sit in a read until a message comes or
// another thread shuts the socket down.

#include "redis/redis_conn.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tarvik-migrate/source_io.hpp"
#include "tls_socket.hpp"

namespace tarvik::inline migrate {
namespace {

// Applies to each address, not to the whole connect: a host with three silent addresses can take
// 30 seconds to fail.
constexpr std::chrono::milliseconds kConnectTimeout{10000};

// A read or write that waits longer than `limit` (zero: for good) fails with EAGAIN.
void set_wait_limit(int fd, std::chrono::milliseconds limit) {
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Both
  // fields at zero switch the limit off.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out fails with these codes, as a
// non-blocking one does when it has nothing ready.
bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::string no_answer() {
  return "no answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(source_read_timeout()).count()) + " s";
}

// Reports the oldest entry of OpenSSL's error queue and clears the rest, so that leftovers are not
// blamed on a later call. With an empty queue the cause is looked for in errno.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return errno ? std::strerror(errno) : "TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Returns a connected, blocking descriptor that the caller must close; on failure the descriptor
// is closed here. The socket is non-blocking only during the connect, so that the wait can be
// limited and cancelled.
std::expected<int, std::string> connect_one(const addrinfo* ai, const std::string& where) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::unexpected(where + ": " + std::strerror(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    const SocketWait w = wait_source_connect(fd, kConnectTimeout);
    if (w.outcome == SocketWait::Outcome::TimedOut || w.outcome == SocketWait::Outcome::Cancelled) {
      ::close(fd);
      return std::unexpected(where + (w.outcome == SocketWait::Outcome::Cancelled ? ": the wait was cancelled"
                                                                                 : ": connection timed out"));
    }
    // The end of the wait does not tell whether the connect worked; a background connect leaves
    // its result in SO_ERROR, where 0 means connected.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (w.outcome == SocketWait::Outcome::Failed) err = errno;
    if (err != 0) {
      ::close(fd);
      return std::unexpected(where + ": " + std::strerror(err));
    }
  } else if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(where + ": " + std::strerror(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  // Sends small commands at once instead of holding them back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before any TLS handshake or AUTH, so these waits are limited as well.
  set_wait_limit(fd, source_read_timeout());
  return fd;
}

std::string address_text(const addrinfo* ai) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  // An IPv6 address gets brackets to keep its own colons apart from the one before the port.
  return ai->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

}  // namespace

// Owns the descriptor and the TLS state, and feeds received bytes to ReplyReader. Once `ssl` is
// set, both directions go through TLS; until then they use the bare socket.
struct RedisConn::Stream final : ReplyReader {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  WatchedSocket watch;

  ~Stream() override {
    // The watch ends while the descriptor is still open, because the system may give a closed
    // number to an unrelated socket.
    watch.reset();
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Returns at least one byte, or 0 when the peer has closed the connection; running out of time
  // is an error, not an end.
  std::expected<std::size_t, std::string> read_some(char* into, std::size_t n) override {
    if (ssl) {
      for (;;) {
        // SSL_read takes its length as an int, so larger requests are capped.
        const int got = SSL_read(ssl, into, static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max())));
        if (got > 0) return static_cast<std::size_t>(got);
        const int e = SSL_get_error(ssl, got);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        // A peer that drops the connection without a TLS close message is treated as an end of
        // data, like the orderly close above.
        if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
        // Has to stand before the retry below: a timed-out socket also shows up as WANT_READ, and
        // retrying it would make the time limit void.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_SYSCALL) && timed_out(errno)) return std::unexpected(no_answer());
        if (e == SSL_ERROR_WANT_READ) continue;
        return std::unexpected(ssl_error_text());
      }
    }
    for (;;) {
      const ssize_t got = ::recv(fd, into, std::min<std::size_t>(n, 2147483647), 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (timed_out(errno)) return std::unexpected(no_answer());
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }

  // Loops because a single call may take only part of the bytes. After an error some of them may
  // already have been sent, so the peer can be left with half a command.
  std::expected<void, std::string> write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (ssl) {
        const int n = SSL_write(ssl, bytes.data() + done,
                                static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30)));
        if (n <= 0) return std::unexpected(ssl_error_text());
        done += static_cast<std::size_t>(n);
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // signal that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    return {};
  }

  // Expects a connected descriptor. The context and session go straight into the members, so the
  // destructor frees them when a later step fails.
  std::expected<void, std::string> start_tls(const std::string& host, bool verify) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return std::unexpected(ssl_error_text());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (verify) {
      SSL_CTX_set_default_verify_paths(ctx);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
      // Without verification neither the certificate chain nor the host name is checked; the
      // traffic is still encrypted.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    ssl = SSL_new(ctx);
    if (!ssl) return std::unexpected(ssl_error_text());
    if (!set_tls_socket(ssl, fd)) return std::unexpected(ssl_error_text());
    // Names the host in the handshake, so a server with several certificates can choose the
    // matching one.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (verify) {
      // The certificate must name the host (or its address) the URL gave.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      in6_addr a6{};
      in_addr a4{};
      // Certificates list addresses and DNS names as different kinds of entry, so a host that
      // parses as an address needs the address check. This must be set before SSL_connect, which
      // carries it out.
      if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    if (SSL_connect(ssl) != 1) {
      // A plain port that takes the TLS hello as the start of a command never answers it.
      if (ERR_peek_error() == 0 && timed_out(errno)) return std::unexpected("TLS handshake: " + no_answer());
      std::string why = ssl_error_text();
      // The verification result says what was wrong with the certificate, which the general
      // OpenSSL text does not.
      if (verify && SSL_get_verify_result(ssl) != X509_V_OK)
        why = std::string("certificate check failed: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl));
      return std::unexpected("TLS handshake: " + why);
    }
    return {};
  }
};

RedisConn::RedisConn(std::unique_ptr<Stream> s, std::string label) : stream_(std::move(s)), label_(std::move(label)) {}
// Defaulted here and not in the header, because moving or destroying the unique_ptr needs the full
// definition of Stream.
RedisConn::RedisConn(RedisConn&&) noexcept = default;
RedisConn& RedisConn::operator=(RedisConn&&) noexcept = default;
RedisConn::~RedisConn() = default;

// Runs a pipeline of one command. An error reply from Redis comes back as a normal value, so
// callers have to test is_error; the error branch means that no reply was obtained.
std::expected<RedisReply, std::string> CommandRunner::query(const RedisCommand& command) {
  auto replies = pipeline({command});
  if (!replies) return std::unexpected(replies.error());
  if (replies->empty()) return RedisReply::nil_bulk();
  return std::move(replies->front());
}

std::expected<RedisConn, std::string> RedisConn::connect(const RedisUrl& url) {
  const std::string label = url.label();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(url.port);
  const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    return std::unexpected(label + ": the host name is not known");
  }
  // Stands only if the loop has no address to try. Otherwise each failed attempt replaces it, and
  // the last address's error is reported.
  std::expected<int, std::string> fd = std::unexpected(label + ": no address");
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = connect_one(ai, address_text(ai));
    if (fd) break;
  }
  ::freeaddrinfo(found);
  if (!fd) return std::unexpected(fd.error());
  // From here the Stream owns the descriptor, so every early return below closes it.
  auto stream = std::make_unique<Stream>();
  stream->fd = *fd;
  stream->watch = WatchedSocket(*fd);
  if (url.tls)
    if (auto t = stream->start_tls(url.host, url.verify); !t) return std::unexpected(label + ": " + t.error());
  RedisConn conn(std::move(stream), label);
  if (url.password) {
    // AUTH takes either the password alone or user and password. It follows the TLS handshake, so
    // with TLS the password does not travel in the clear.
    RedisCommand auth{"AUTH"};
    if (url.user) auth.push_back(*url.user);
    auth.push_back(*url.password);
    auto r = conn.query(auth);
    if (!r) return std::unexpected(r.error());
    if (r->is_error()) return std::unexpected(label + ": AUTH refused: " + r->text);
  }
  return conn;
}

std::expected<void, std::string> RedisConn::write_all(const std::string& bytes) { return stream_->write(bytes); }

// Writes all commands at once and then reads exactly one reply for each, in order. If a read fails
// midway, later replies may still be on their way and the connection no longer pairs commands with
// replies.
std::expected<std::vector<RedisReply>, std::string> RedisConn::pipeline(const std::vector<RedisCommand>& commands) {
  std::string out;
  for (const auto& c : commands) encode_command(c, out);
  if (auto w = write_all(out); !w) return std::unexpected(label_ + ": " + w.error());
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto r = stream_->read_reply();
    if (!r) return std::unexpected(label_ + ": " + r.error());
    replies.push_back(std::move(*r));
  }
  return replies;
}

// Three commands give five replies: MULTI's, three for the queued commands, and EXEC's last.
// EXEC's array then holds one result per command, in order.
std::expected<void, std::string> RedisConn::transaction(const std::vector<RedisCommand>& commands) {
  std::vector<RedisCommand> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  all.insert(all.end(), commands.begin(), commands.end());
  all.push_back({"EXEC"});
  auto replies = pipeline(all);
  if (!replies) return std::unexpected(replies.error());
  // Looks at the queueing replies before EXEC's, because after a command is refused there EXEC
  // only says that the transaction was dropped, not which command caused it.
  for (std::size_t i = 0; i + 1 < replies->size(); ++i)
    if ((*replies)[i].is_error()) return std::unexpected(lossy_utf8(all[i][0]) + ": " + (*replies)[i].text);
  const RedisReply& exec = replies->back();
  if (exec.is_error()) return std::unexpected(exec.text);
  if (!exec.is_array()) return std::unexpected("EXEC answered " + describe_reply(exec));
  // Redis does not roll back: when a command fails inside EXEC, the effects of the others remain
  // although an error is returned here.
  for (std::size_t i = 0; i < exec.elements.size() && i < commands.size(); ++i)
    if (exec.elements[i].is_error()) return std::unexpected(lossy_utf8(commands[i][0]) + ": " + exec.elements[i].text);
  return {};
}

// Leaves the reply unread. The caller must fetch it with read_reply, or the next pipeline would
// take it for its own first reply.
std::expected<void, std::string> RedisConn::send(const RedisCommand& command) {
  std::string out;
  encode_command(command, out);
  return write_all(out);
}

std::expected<RedisReply, std::string> RedisConn::read_reply() { return stream_->read_reply(); }

void RedisConn::wait_without_limit() { set_wait_limit(stream_->fd, std::chrono::milliseconds(0)); }

// The duplicate refers to the same socket, so a shutdown through it also ends a read blocked on
// the original. The caller must close it.
std::expected<int, std::string> RedisConn::clone_socket() {
  const int d = ::fcntl(stream_->fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(std::string(std::strerror(errno)));
  return d;
}

// --- the local side ---

cache::CommandContext LocalCacheConn::context() const {
  // Built anew for each execution, so that the time in it is current.
  cache::CommandContext c;
  c.key_prefix = cache::key_prefix_for(db_, "");
  c.now_ms = cache::now_ms();
  c.admin = true;
  return c;
}

namespace {

// Encodes the cache's reply to bytes and parses them again, so that local results have the same
// form as those read from a connection.
std::expected<RedisReply, std::string> converted(const cache::RespReply& r) {
  MemoryReplyReader reader(r.encoded(2));
  return reader.read_reply();
}

}  // namespace

// Executes the commands one after another, each as a separate call to the store; use transaction
// when they must take effect together.
std::expected<std::vector<RedisReply>, std::string> LocalCacheConn::pipeline(const std::vector<RedisCommand>& commands) {
  std::vector<RedisReply> out;
  out.reserve(commands.size());
  for (const auto& c : commands) {
    auto outcome = store_.execute(context(), c);
    if (outcome.block) {
      // A command that would block gets a nil instead of a wait, which keeps reply i matched to
      // command i.
      out.push_back(RedisReply::nil_bulk());
      continue;
    }
    auto r = converted(outcome.reply);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<void, std::string> LocalCacheConn::transaction(const std::vector<RedisCommand>& commands) {
  auto r = transaction_of(commands);
  if (!r) return std::unexpected(std::move(r.error().message));
  return {};
}

// The number in a Refusal is the index of the refused command, for callers that need to trace it
// back. It is also 0 when the transaction failed as a whole, so 0 alone does not prove that the
// first command was at fault.
std::expected<void, LocalCacheConn::Refusal> LocalCacheConn::transaction_of(const std::vector<RedisCommand>& commands) {
  auto answer = converted(store_.exec_transaction(context(), commands, {}));
  if (!answer) return std::unexpected(Refusal{0, answer.error()});
  if (answer->is_error()) return std::unexpected(Refusal{0, answer->text});
  if (!answer->is_array()) return std::unexpected(Refusal{0, "EXEC answered " + describe_reply(*answer)});
  for (std::size_t i = 0; i < answer->elements.size() && i < commands.size(); ++i)
    if (const RedisReply& e = answer->elements[i]; e.is_error())
      return std::unexpected(
          Refusal{i, lossy_utf8(commands[i][0]) + ": " + e.text +
                         (e.text.starts_with("OOM") ? " (the database's cache is full: raise its memory limit)" : "")});
  return {};
}

}  // namespace tarvik::migrate
