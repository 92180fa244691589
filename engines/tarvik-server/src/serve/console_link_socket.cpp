/*
 * Holds both ends of the Unix socket in the data directory. On the server, serve_console_links
 * binds it and starts accept_loop, which gives each connection a serve_one coroutine; that reads
 * one line, has answer_request handle it on the blocking pool and writes one line back. On the
 * command's side, ask_running_server does one exchange with plain blocking calls, and
 * request_console_link splits a link answer into its fields. Both ends depend on the same path and
 * line format, so a change to one needs the matching change in the other.
 */
#include "serve/console_link_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "replication/promotion.hpp"
#include "replication/replication_state.hpp"
#include "runtime/app_state.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {
namespace {

namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
// Awaited operations return their error code as the first tuple element instead of throwing, so
// each caller has to look at it.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// Caps the buffer, newline included: "recover " and the newline take 9 bytes, which leaves 1015
// for the address. A longer line makes the read fail, and the connection closes without an answer.
constexpr std::size_t request_limit = 1024;

fs::path socket_path(const fs::path& data) { return data / "console-link.sock"; }

// Compares the user id the kernel recorded for the peer with the server's own. The match is exact,
// so root is refused too when the server runs as another user, and a failed lookup counts as a
// stranger.
bool same_user(local::socket& socket) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  return peer.uid == ::geteuid();
}

// The asking side stops at the first newline, so a line break inside a message would cut the
// answer short.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Takes the request without its newline and returns the whole answer line with one. It runs on a
// blocking-pool thread, not on the socket's executor.
std::string answer_request(AppState& state, const std::string& line) {
  std::optional<std::string> email;
  LinkPurpose purpose;
  // The socket's owner is the server's own user, who may read the report and promote as the
  // server admin may over HTTP.
  if (line == "replication") return "ok " + replication_status(state).dump() + "\n";
  if (line == "promote") {
    auto* repl = state.replication_state.get();
    // A replica already marked promoted gets the same error as a server that never was one, so
    // promotion is not started again.
    if (!repl || !repl->replica || repl->replica->promoted.load()) return "error this server is not a replica\n";
    promote_to_primary(state, "requested");
    return "ok {\"promoted\":true,\"role\":\"primary\"}\n";
  }
  if (line == "setup") {
    purpose = LinkPurpose::setup;
  } else if (line.starts_with("recover ")) {
    purpose = LinkPurpose::recover;
    // Drops the 8 characters of "recover ". With nothing after them the address is an empty
    // string, not a missing value.
    email = line.substr(8);
  } else {
    return "error unknown request\n";
  }
  auto made = ConsoleStore::make_link(state.engine->system(), purpose, email);
  if (!made) return "error " + one_line(made.error().message) + "\n";
  // The command's own settings know neither the port this server chose nor its certificate.
  auto listening = state.listen;
  // Zero means no port is recorded, and the configured one stays. Only the local copy of the
  // address is changed.
  if (const std::uint16_t port = state.http_port.load(); port != 0) listening.port(port);
  const std::string base = console_link_base(state.public_url, socket_address_text(listening), state.http_tls);
  // The base goes last because the asking side splits at the first two spaces; whatever follows
  // them belongs to the base.
  return "ok " + made->code + " " + std::to_string(made->expires) + " " + one_line(base) + "\n";
}

// Each early return destroys the socket, so a refused peer sees the connection close and gets no
// error line.
asio::awaitable<void> serve_one(std::shared_ptr<AppState> state, local::socket socket) {
  if (!same_user(socket)) co_return;
  // A peer that sends nothing is not waited for long.
  asio::steady_timer limit(socket.get_executor(), std::chrono::seconds(5));
  // Closing the socket makes a pending read or write finish with an error, which resumes the
  // coroutine. A cancelled wait arrives with an error code and leaves the socket alone.
  limit.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close(ec);
  });
  asio::streambuf in(request_limit);
  auto [ec, n] = co_await asio::async_read_until(socket, in, '\n', use_nothrow);
  if (ec) co_return;
  // The read may take in more than one line, and n counts up to and including the newline: for
  // "setup\n" n is 6 and the line is 5 characters. Anything after it is ignored.
  std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n - 1));
  // Making a link or promoting can block, which would hold up the other coroutines on this
  // executor. The lambda owns copies of the state pointer and the line.
  auto work = [state, line] { return answer_request(*state, line); };
  const std::string answer = co_await on_blocking_pool(*state->blocking, std::move(work));
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), use_nothrow);
  (void)wec;
  (void)written;
  limit.cancel();
}

asio::awaitable<void> accept_loop(std::shared_ptr<AppState> state, std::shared_ptr<local::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Each connection runs in a coroutine of its own, so a slow peer does not delay the next
    // accept.
    asio::co_spawn(acceptor->get_executor(), serve_one(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

void serve_console_links(asio::io_context& io, std::shared_ptr<AppState> state) {
  const fs::path path = socket_path(state->data_dir);
  // This server holds the directory's stores, so a socket file left there is a dead server's.
  std::error_code fec;
  // bind fails when the path already exists. The result of the removal is not looked at, as a file
  // that could not be removed shows up as a bind error.
  fs::remove(path, fec);
  auto acceptor = std::make_shared<local::acceptor>(io);
  boost::system::error_code ec;
  acceptor->open(local(), ec);
  // Connecting takes write permission, which the usual umask already keeps from others; the
  // peer's user is checked on every connection besides.
  if (!ec) acceptor->bind(local::endpoint(path.string()), ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
  // Listening comes last: until then a connect is refused, so nobody gets in before the mode is
  // set. Each step runs only while ec is clear, so the warning names the first failure.
  if (!ec) acceptor->listen(16, ec);
  if (ec) {
    log_warn("tarvik", "setup-link and recovery-link need the server stopped: no console-link socket",
             {{"path", path.string()}, {"error", ec.message()}});
    return;
  }
  asio::co_spawn(io, accept_loop(std::move(state), std::move(acceptor)), asio::detached);
}

// The line must hold no newline, since the server reads only up to the first. Errors before an
// answer arrives leave from_server false, by which callers tell an absent server from one that
// refused.
std::expected<std::string, LinkRequestError> ask_running_server(const fs::path& data, const std::string& line) {
  const std::string path = socket_path(data).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its null byte: where sun_path has 108 bytes, as on Linux, 107
  // characters are the most.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(LinkRequestError{"the socket path is too long"});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(LinkRequestError{std::strerror(errno)});
  // Closes the descriptor on every return below. The error text is built before this destructor
  // runs, so close cannot change the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(LinkRequestError{std::strerror(errno)});
  // The limit of 30 seconds applies to each recv, not to the whole answer; when it passes, recv
  // fails and the loop gives up.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = line + "\n";
  // A server that has already closed the connection would otherwise end this process with SIGPIPE;
  // with the flag, send returns an error. A partial send counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::unexpected(LinkRequestError{std::strerror(errno)});
  std::string answer;
  char buf[4096];
  // Reads until a newline or 1 MiB, so an endless answer cannot fill the memory. A connection
  // closed before the newline is an error, even if some text came.
  while (answer.find('\n') == std::string::npos && answer.size() < (1u << 20)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::unexpected(LinkRequestError{"the server did not answer"});
    answer.append(buf, static_cast<std::size_t>(n));
  }
  answer.resize(answer.find('\n') == std::string::npos ? answer.size() : answer.find('\n'));
  if (answer.starts_with("error ")) return std::unexpected(LinkRequestError{answer.substr(6), true});
  if (!answer.starts_with("ok ")) return std::unexpected(LinkRequestError{"the server's answer is not understood", true});
  return answer.substr(3);
}

std::expected<ServerLink, LinkRequestError> request_console_link(const fs::path& data, LinkPurpose purpose,
                                                                const std::optional<std::string>& email) {
  // A newline would end the request early: "a\nb" would ask for a link for "a". The flag
  // from_server is set though no server was asked, because console_link_command shows the message
  // only then.
  if (email && email->find('\n') != std::string::npos)
    return std::unexpected(LinkRequestError{"an e-mail address has no line breaks", true});
  auto answer = ask_running_server(data, purpose == LinkPurpose::setup ? "setup" : "recover " + email.value_or(""));
  if (!answer) return std::unexpected(answer.error());
  // For the answer "CODE 900 BASE", the code ends at the first space, rest is "900 BASE" and
  // base_at is 3.
  const auto space = answer->find(' ');
  if (space == std::string::npos)
    return std::unexpected(LinkRequestError{"the server's answer is not understood", true});
  ServerLink link;
  link.made.code = answer->substr(0, space);
  const std::string rest = answer->substr(space + 1);
  const auto base_at = rest.find(' ');
  try {
    // Without a second space base_at is npos and the whole rest is read as the number. stoull
    // throws on text without leading digits or on a value out of range, and both become the error
    // below.
    link.made.expires = std::stoull(rest.substr(0, base_at));
  } catch (...) {
    return std::unexpected(LinkRequestError{"the server's answer is not understood", true});
  }
  // A missing or empty base stays unset, and console_link_command then builds one from its own
  // settings.
  if (base_at != std::string::npos && base_at + 1 < rest.size()) link.base = rest.substr(base_at + 1);
  return link;
}

}  // namespace tarvik::server
