#include "node/call_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/pinned_ca.hpp"

namespace tarvik::mesh::node_detail {

namespace {

int poll_ms(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so that a wait short of a millisecond still waits.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::optional<Address> numeric_address(std::string_view address) {
  const auto parts = host_and_port(address);
  if (!parts) return std::nullopt;
  const auto& [host, port] = *parts;
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p == 0 || p > 65535) return std::nullopt;
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(p));
    a.size = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(p));
    a.size = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return a;
}

// The socket under the channel's TLS: a plain socket's reads and writes, but writing with
// MSG_NOSIGNAL, so that a member that closed the connection costs the write a failure and never
// the process a SIGPIPE.
int sock_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))), data,
                           static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int sock_read(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r =
      ::recv(static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))), data, static_cast<std::size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

long sock_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sock_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* no_signal_socket() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik call channel");
    if (!m) return m;
    BIO_meth_set_write(m, sock_write);
    BIO_meth_set_read(m, sock_read);
    BIO_meth_set_ctrl(m, sock_ctrl);
    BIO_meth_set_create(m, sock_create);
    return m;
  }();
  return method;
}

}  // namespace

// The waker's eventfd, shared with every waker handed out, so that a waker called after the
// channel is gone writes to its own descriptor and never to one the number was given to since.
struct CallChannel::Wake {
  int fd = -1;
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

CallChannel::CallChannel(std::string address, int fd, std::shared_ptr<Wake> wake, ssl_st* ssl)
    : address_(std::move(address)), fd_(fd), wake_(std::move(wake)), ssl_(ssl) {}

CallChannel::~CallChannel() {
  // No close_notify: the member reads the end of the connection as the end of its caller.
  SSL_free(ssl_);
  ::close(fd_);
}

std::expected<std::unique_ptr<CallChannel>, std::string> CallChannel::open(std::string_view address, ssl_ctx_st* tls,
                                                                           std::string_view fingerprint, MemberId self,
                                                                           std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto to = numeric_address(address);
  if (!to) return std::unexpected(std::string(address) + ": not a numeric socket address");
  const int fd = ::socket(to->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  auto wake = std::make_shared<Wake>();
  wake->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  SSL* ssl = wake->fd >= 0 ? SSL_new(tls) : nullptr;
  if (!ssl) {
    ::close(fd);
    return std::unexpected(std::string("a call channel cannot be made"));
  }
  // From here the channel owns the descriptor and the TLS state, whatever happens next.
  std::unique_ptr<CallChannel> ch(new CallChannel(std::string(address), fd, std::move(wake), ssl));
  const int one = 1;
  const int unacked = static_cast<int>(kUnackedLimit.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to->storage), to->size) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(std::string(address) + ": " + std::strerror(errno));
    const int ready = ch->await(POLLOUT, until);
    if (ready <= 0) return std::unexpected(std::string(address) + " did not answer");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(std::string(address) + ": " + std::strerror(err));
  }

  const BIO_METHOD* method = no_signal_socket();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return std::unexpected(std::string("a call channel cannot be made"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_tlsext_host_name(ssl, std::string(kMeshDnsName).c_str());
  SSL_set1_host(ssl, std::string(kMeshDnsName).c_str());
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return std::unexpected(std::string(address) + ": TLS refused");
    if (ch->await(events, until) <= 0) return std::unexpected(std::string(address) + ": TLS did not finish");
  }
  // The member this channel is for, not merely one of the cluster.
  X509* peer = SSL_get1_peer_certificate(ssl);
  const std::string shown = peer ? cert_fingerprint(peer) : std::string();
  if (peer) X509_free(peer);
  if (shown.empty() || shown != fingerprint) return std::unexpected(std::string(address) + " is not the member called");

  std::string hello;
  if (!append_frame(hello, frames::Hello{self}) ||
      !ch->write(hello, std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
    return std::unexpected(std::string(address) + ": the greeting cannot be written");
  return ch;
}

int CallChannel::await(short events, std::chrono::steady_clock::time_point until) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_->fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, poll_ms(until));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 1;  // the read or write that follows names the failure
    if (r == 0) return 0;
    if (fds[1].revents & POLLIN) {
      std::uint64_t n = 0;
      [[maybe_unused]] const auto got = ::read(wake_->fd, &n, sizeof n);
      return -1;
    }
    return 1;
  }
}

bool CallChannel::write(std::string_view bytes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    ERR_clear_error();
    const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (r > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else return false;
    // A waker is for the wait of an answer: here it only means to look again.
    int ready = 0;
    while ((ready = await(events, until)) < 0) {
    }
    if (ready == 0) return false;
  }
  return true;
}

CallChannel::Event CallChannel::next(std::chrono::steady_clock::duration slice, Frame& out, std::uint32_t limit) {
  const auto until = std::chrono::steady_clock::now() + slice;
  for (;;) {
    const std::size_t have = buf_.size() - begin_;
    if (have >= 4) {
      const std::uint32_t len = frame_length(buf_.data() + begin_);
      if (len > limit) return Event::closed;
      if (have >= 4 + std::size_t{len}) {
        auto frame = decode_frame(std::string_view(buf_.data() + begin_ + 4, len));
        begin_ += 4 + std::size_t{len};
        if (begin_ == buf_.size()) {
          buf_.clear();
          begin_ = 0;
        }
        if (!frame) return Event::closed;
        out = std::move(*frame);
        return Event::frame;
      }
    }
    if (begin_ > 0) {
      buf_.erase(0, begin_);
      begin_ = 0;
    }
    // The chunk is read into the buffer's room as it is, without clearing it first.
    const std::size_t at = buf_.size();
    int r = 0;
    buf_.resize_and_overwrite(at + kReadChunk, [&](char* p, std::size_t) {
      ERR_clear_error();
      r = SSL_read(ssl_, p + at, static_cast<int>(kReadChunk));
      return at + (r > 0 ? static_cast<std::size_t>(r) : 0);
    });
    if (r > 0) continue;
    const int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return Event::closed;
    const int ready = await(events, until);
    if (ready == 0) return Event::timeout;
    if (ready < 0) return Event::woken;
  }
}

std::function<void()> CallChannel::waker() const {
  return [wake = wake_] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(wake->fd, &one, sizeof one);
  };
}

bool CallChannel::fit_for_a_call() {
  if (begin_ != buf_.size() || SSL_has_pending(ssl_)) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  // Readable while idle: the member closed it, or sent what no call asked for.
  return r == 0;
}

}  // namespace tarvik::mesh::node_detail
