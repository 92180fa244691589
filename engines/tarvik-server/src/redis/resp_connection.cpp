// One Redis-protocol connection. A connection runs on one thread (or a strand of its own) as
// two coroutines: the main one parses, runs and answers requests, and a reader that fills the
// input buffer when the main one cannot read for itself. Everything else that can concern the
// connection (an item in its outbox, a write to a key a blocked command waits for, new input)
// sets one flag and cancels one timer on the strand, so the main coroutine waits in a single
// place and no wake-up that lands between a check and the wait is lost.
//
// A plain connection on a context run by one thread reads for itself between requests: it waits
// until the socket is readable and reads it there, so a request costs one wait, one read and one
// write, with no hop through the reader. A read that came back short has emptied the socket; the
// next wait then follows it without a read in between, for as long as the connection has not let
// the context run meanwhile (only a run of the context can take a readiness event from under a
// wait not yet registered). For the same reason that wait is only queued on the socket, without
// re-arming its readiness: a request then costs no system call besides its read and its write.
// Elsewhere (TLS, strands of contexts run by several threads) the reader reads ahead of the
// main coroutine up to a small limit, so the next request of a client that waits for each
// answer is already being read.
//
// Before login only AUTH, HELLO with AUTH, PING, QUIT and COMMAND are served, all in RESP2.
// A plain connection that logged in on another context than its database's home (see
// DatabaseHomes) is handed over there before its session is made: its socket leaves this
// context's reactor for the home's, where a new connection takes it on with the input read so
// far and the replies not yet written. Nothing else refers to it yet, so nothing has to follow.
// Replies to requests that arrived together are written together, in order.
//
// A co_await result is always stored before it is tested: this compiler miscompiles a co_await
// inside an if condition.

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "access/lockout.hpp"
#include "http/tcp_keepalive.hpp"
#include "runtime/log.hpp"
#include "access/login_deadline.hpp"
#include "access/login_recheck.hpp"
#include "redis/drained_wait.hpp"
#include "redis/host_times.hpp"
#include "redis/resp_listener.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-cache/resp.hpp"
#include "tarvik-cache/script/script_fiber.hpp"
#include "tarvik-cache/session.hpp"
#include "tarvik-cache/store.hpp"

namespace tarvik::server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using cache::RespReply;
using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 16384;
// How much unparsed input the reader takes in without being asked.
constexpr std::size_t read_ahead_limit = 65536;
// Before login only a few small commands are served: a stranger's announced bulk length must
// not reserve memory. A credential (a signed token included) fits many times over.
constexpr std::size_t login_input_limit = 16384;
// Past this much pending output the replies of a pipeline are written before the rest runs.
constexpr std::size_t output_flush_at = 65536;
// While a command is blocked the socket is still watched for the peer closing, but only this
// much of what it sends meanwhile is taken in.
constexpr std::size_t blocked_input_limit = 1 << 20;
// While a reply waits for the peer to make room, its input is still taken in, up to this much:
// a client that sends a whole pipeline before it reads the first answer (redis-py's pipeline
// does) would otherwise wait on the server as the server waits on it. Past it the connection
// stops reading again, so a peer that sends without ever reading holds no more than this.
constexpr std::size_t stalled_input_limit = 512u << 20;
// The most that published messages and monitor lines may hold in a connection's outbox while
// it does not write them out: a subscriber that stops reading is dropped past it, as a Redis
// pub/sub client is past its output buffer's hard limit, instead of holding the server's memory.
constexpr std::size_t outbox_limit = 32u << 20;
// The most plain commands of a pipeline run under one taking of the store lock.
constexpr std::size_t max_run = 64;
// How long a script runs on the connection's thread before the blocking pool carries it on: a
// script that needs no more answers as quickly as a command, and the thread's other
// connections wait about this long at most for one that needs more.
constexpr auto script_budget = std::chrono::milliseconds(2);

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

// While requests keep coming, the thread of a context that serves connections directly does not
// go to sleep in its readiness wait between them: it polls for readiness until none came for a
// short while. A sleeping thread costs each request that finds it asleep a wake-up, which the
// client pays for in the send of its request, and which delays the answer of a client that
// waits for each one. A context without requests sleeps as before.
//
// Polling pays only while the machine has processors to spare. When other threads want them
// too, a thread that never sleeps spends much of its time waiting for a processor, with every
// request of its connections waiting behind it, and the time it burns is taken from the others,
// clients among them; a thread that sleeps is instead run soon after a request wakes it. So each
// thread weighs, over its polling, the time it waited to run against the time it ran (the
// kernel counts both), and when it waited more than half as long as it ran, it does not poll
// for a while. On a virtual machine the host may be the crowded one, which the thread's own
// counts do not show; so it also stops polling when the host kept this machine's busy
// processors waiting more than half as long as they ran.
//
// Between turns that found nothing, a thread that serves many connections naps instead of
// looking again at once. It sleeps outside its readiness wait, so a request landing meanwhile
// wakes nobody: its sender pays no wake-up, and the requests of the nap are served together by
// the next turn. While it naps, its processor is free for the others, clients among them, where
// looking again and again would keep it busy with system calls that mostly find nothing. A
// thread whose requests come from only a few connections keeps looking without naps: a client
// that waits for each answer would find every nap added to its round trip, with no other
// requests to batch. Connections are counted over short windows of time, so that idle ones
// held open in a pool do not count, and ones that went quiet soon stop counting.
//
// A nap is a small share of the time each sending connection takes between its requests, as
// counted over the last window: then it adds little to any connection's round, however many
// share the thread, while the more of them send, the more requests it gathers. Each nap costs
// the thread two trips through the scheduler, which on a virtual machine cost more than the
// requests a very short nap gathers, so a nap is never shorter than a floor; and never so long
// that a thread's polling could run out during one.
constexpr auto stay_awake_for = std::chrono::microseconds(200);
constexpr unsigned nap_share = 8;
constexpr auto shortest_nap = std::chrono::microseconds(10);
constexpr auto longest_nap = std::chrono::microseconds(100);
constexpr unsigned nap_from_connections = 4;
constexpr auto counting_window = std::chrono::milliseconds(1);
// The kernel may stretch a sleep by the thread's timer slack, 50 microseconds by default, which
// would make a nap several times as long as asked; a napping thread narrows it to this.
constexpr unsigned long nap_slack_ns = 1000;
constexpr std::uint64_t judged_after_ns = 20'000'000;
constexpr auto rest_when_crowded = std::chrono::milliseconds(200);
// Turns between two readings of the kernel's counts: a reading is a system call.
constexpr unsigned turns_between_readings = 256;
// A thread that polls is judged about every `judged_after_ns` of its running; the host's
// counts of a longer stretch back are too old to judge by.
constexpr auto host_reading_kept_for = std::chrono::seconds(1);

// The calling thread's time on a processor and time waiting for one, in nanoseconds.
struct SchedTimes {
  std::uint64_t ran = 0, waited = 0;
};

class SchedCounts {
 public:
  SchedCounts() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~SchedCounts() {
    if (fd_ >= 0) ::close(fd_);
  }
  SchedCounts(const SchedCounts&) = delete;
  SchedCounts& operator=(const SchedCounts&) = delete;

  // None where the kernel does not keep them: such a thread polls as before.
  std::optional<SchedTimes> read() const {
    if (fd_ < 0) return std::nullopt;
    char text[96];
    const ssize_t n = ::pread(fd_, text, sizeof text, 0);
    if (n <= 0) return std::nullopt;
    const char* p = text;
    const char* end = text + n;
    SchedTimes t;
    auto [after_ran, e1] = std::from_chars(p, end, t.ran);
    if (e1 != std::errc() || after_ran == end) return std::nullopt;
    auto [after_waited, e2] = std::from_chars(after_ran + 1, end, t.waited);
    if (e2 != std::errc()) return std::nullopt;
    return t;
  }

 private:
  int fd_;
};

struct Wakefulness {
  Clock::time_point last_request{};
  Clock::time_point no_polling_until{};
  bool polling = false;
  bool slack_narrowed = false;
  // Connections that sent requests in the current counting window and in the one before it.
  std::uint64_t window = 1;
  Clock::time_point window_start{};
  unsigned senders = 0, senders_before = 0;
  // Reads that brought requests in the two windows, and how long the one before lasted.
  unsigned requests = 0, requests_before = 0;
  Clock::duration window_before_length{};
  // Counted over polling since the last judgement.
  std::uint64_t ran = 0, waited = 0;
  // The host's counts at the last judgement.
  std::optional<HostTimes> host_since;
  Clock::time_point host_read_at{};
};
// Each such context is run by one thread, so its state is that thread's.
thread_local Wakefulness wakefulness;
thread_local const SchedCounts sched_counts;
thread_local const HostCounts host_counts;

// Whether the host kept this machine's processors waiting too long since the thread's last
// judgement. A reading of long ago would judge by an average of times long past: it only
// starts the next count.
bool host_crowded_since_last() {
  Wakefulness& w = wakefulness;
  const auto now = Clock::now();
  const std::optional<HostTimes> times = host_counts.read();
  const bool crowded =
      times && w.host_since && now - w.host_read_at < host_reading_kept_for && host_crowded(*w.host_since, *times);
  w.host_since = times;
  w.host_read_at = now;
  return crowded;
}

// Adds what the thread ran and waited since `since` to its tally; true once the tally shows it
// waits too long for a processor to keep polling.
bool crowded(std::optional<SchedTimes>& since) {
  if (!since) return false;
  auto now = sched_counts.read();
  if (!now) return false;
  Wakefulness& w = wakefulness;
  w.ran += now->ran - since->ran;
  w.waited += now->waited - since->waited;
  since = now;
  if (w.ran < judged_after_ns) return false;
  // The host is asked at every judgement, so that its next answer covers the same stretch.
  const bool host_too_long = host_crowded_since_last();
  const bool too_long = 2 * w.waited > w.ran || host_too_long;
  w.ran = w.waited = 0;
  return too_long;
}

// Each of the last window's senders sent about once in `window length * senders / requests`.
Clock::duration nap_length(const Wakefulness& w) {
  if (w.requests_before == 0) return shortest_nap;
  const Clock::duration between = w.window_before_length * w.senders_before / w.requests_before;
  return std::clamp<Clock::duration>(between / nap_share, shortest_nap, longest_nap);
}

asio::awaitable<void> poll_while_busy() {
  auto ex = co_await asio::this_coro::executor;
  std::optional<SchedTimes> since = sched_counts.read();
  bool rest = false;
  for (unsigned turn = 1; Clock::now() - wakefulness.last_request < stay_awake_for; ++turn) {
    if (turn % turns_between_readings == 0 && crowded(since)) {
      rest = true;
      break;
    }
    const Clock::time_point before = wakefulness.last_request;
    // A posted turn lets the context look for readiness without waiting, then run what it found.
    co_await asio::post(ex, asio::use_awaitable);
    const Wakefulness& w = wakefulness;
    const unsigned sending = std::max(w.senders, w.senders_before);
    if (w.last_request == before && sending >= nap_from_connections) {
      if (!wakefulness.slack_narrowed) {
        ::prctl(PR_SET_TIMERSLACK, nap_slack_ns);
        wakefulness.slack_narrowed = true;
      }
      std::this_thread::sleep_for(nap_length(w));
    }
  }
  if (rest || crowded(since)) wakefulness.no_polling_until = Clock::now() + rest_when_crowded;
  wakefulness.polling = false;
}

// `window` is the connection's own: the counting window it last sent a request in.
void note_request(const asio::any_io_executor& ex, std::uint64_t& window) {
  const auto now = Clock::now();
  Wakefulness& w = wakefulness;
  w.last_request = now;
  if (now - w.window_start >= counting_window) {
    const bool follows = now - w.window_start < 2 * counting_window;
    w.senders_before = follows ? w.senders : 0;
    w.requests_before = follows ? w.requests : 0;
    w.window_before_length = now - w.window_start;
    w.senders = 0;
    w.requests = 0;
    ++w.window;
    w.window_start = now;
  }
  ++w.requests;
  if (window != w.window) {
    window = w.window;
    ++w.senders;
  }
  if (wakefulness.polling || now < wakefulness.no_polling_until) return;
  wakefulness.polling = true;
  asio::co_spawn(ex, poll_while_busy(), [](std::exception_ptr) {});
}

template <class Stream>
struct Connection : std::enable_shared_from_this<Connection<Stream>> {
  template <class... A>
  Connection(asio::any_io_executor s, A&&... stream_args)
      : strand(s),
        stream(std::forward<A>(stream_args)...),
        signal(s),
        read_gate(s),
        direct(std::is_same_v<Stream, tcp::socket> && s.target<asio::io_context::executor_type>() != nullptr) {}

  // Where every handler of the connection runs, one at a time.
  asio::any_io_executor strand;
  Stream stream;
  asio::steady_timer signal;
  bool signalled = false;
  asio::steady_timer read_gate;
  bool want_read = false;
  bool reading = false;
  // A write waits for room in the peer's window (see stalled_input_limit).
  bool write_stalled = false;
  bool eof = false;
  // Set once the peer has reset its socket, or the connection was told to close (CLIENT KILL, an
  // outbox past its limit): what it asked for and was not yet started is then dropped, not run.
  // An orderly end of its stream alone does not set it: a client may shut down its sending side
  // and still wait for the answers to all it sent; one that closed the socket whole is found
  // out by the reset its next answer meets. Read from the blocking pool too, by a request
  // waiting there for the lock.
  std::atomic<bool> gone{false};
  bool closing = false;
  bool logged_in = false;  // the login deadline no longer applies
  std::shared_ptr<void> pending;  // its place among its address's connections not logged in
  std::string input;
  // The main coroutine reads for itself (see the top of this file).
  const bool direct;
  bool waiting_readable = false;
  DrainedWaitState drained_wait_state;
  // The polling's counting window this connection last sent a request in.
  std::uint64_t request_window = 0;
  // Counts the main coroutine's suspensions; `drained_at` holds the count when a read last
  // emptied the socket, which stays true only while the count has not moved. Every co_await
  // of the main coroutine that lets the context run (a wait, a write, a hand-off to the
  // blocking pool) counts: the context may take a readiness report meanwhile, and a drained
  // wait queued after that would never be answered.
  std::uint64_t suspensions = 0;
  std::optional<std::uint64_t> drained_at;
  std::array<char, read_chunk> chunk;

  std::mutex outbox_mu;
  std::deque<cache::ClientMessage> outbox;
  std::size_t outbox_bytes = 0;
  bool outbox_closed = false;
  // Whether the outbox holds anything, readable without its lock: an item put in after a look
  // that found none also wakes the connection, which then looks again.
  std::atomic<bool> outbox_filled{false};

  // From any thread, also from under a store lock: only posts.
  void wake() {
    asio::post(strand, [self = this->shared_from_this()] {
      self->signalled = true;
      self->signal.cancel();
      if (self->waiting_readable) {
        boost::system::error_code ec;
        self->socket().cancel(ec);
      }
    });
  }

  void peer_left(const boost::system::error_code& ec) {
    eof = true;
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) gone.store(true, std::memory_order_relaxed);
  }

  void request_read() {
    if (eof || reading || want_read || closing) return;
    want_read = true;
    read_gate.cancel();
  }

  asio::awaitable<void> wait(std::optional<Clock::time_point> deadline) {
    if (!signalled) {
      ++suspensions;
      signal.expires_at(deadline ? *deadline : Clock::time_point::max());
      co_await signal.async_wait(tuple_awaitable());
    }
    signalled = false;
  }

  // Whether the main coroutine reads for itself now: while the reader has a read pending, what
  // it reads must land first, so input comes through it until that read is done.
  bool reads_directly() const { return direct && !reading; }

  bool reads_while_stalled() const { return write_stalled && !eof && input.size() < stalled_input_limit; }

  // Of a connection that reads directly: true once the input grew, the peer closed or the
  // connection was signalled; false when the socket must first be waited for with
  // wait_readable.
  bool read_direct_step() {
    if (signalled || eof) {
      signalled = false;
      return true;
    }
    if (drained_at != suspensions) {
      boost::system::error_code ec;
      if (!stream.non_blocking()) stream.non_blocking(true, ec);
      const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      if (!ec) {
        input.append(chunk.data(), n);
        if (n < chunk.size()) drained_at = suspensions;
        note_request(strand, request_window);
        return true;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        peer_left(ec);
        return true;
      }
    }
    return false;
  }

  // What a finished wait_readable said: false when the socket failed (the connection then ends).
  bool waited_readable(const boost::system::error_code& ec) {
    waiting_readable = false;
    if (ec && ec != asio::error::operation_aborted) {
      peer_left(ec);
      return false;
    }
    return true;
  }

  // The wait between two direct read steps. The socket was read empty since the last
  // suspension (by read_direct_step, or before the request this follows), so the wait needs no
  // re-arming of its readiness.
  auto wait_readable() {
    ++suspensions;
    waiting_readable = true;
    return async_wait_drained(stream, drained_wait_state, tuple_awaitable());
  }

  // Returns once the reader's input grew, the peer closed or the connection was signalled. A
  // connection that reads directly does so from the session's own loop instead.
  asio::awaitable<void> read_more() {
    request_read();
    co_await wait(std::nullopt);
  }

  std::optional<cache::ClientMessage> next_item() {
    std::lock_guard lock(outbox_mu);
    if (outbox.empty()) return std::nullopt;
    cache::ClientMessage m = std::move(outbox.front());
    outbox.pop_front();
    outbox_bytes -= item_bytes(m);
    if (outbox.empty()) outbox_filled.store(false, std::memory_order_relaxed);
    return m;
  }

  static std::size_t item_bytes(const cache::ClientMessage& m) {
    return m.channel.size() + m.payload.size() + (m.pattern ? m.pattern->size() : 0);
  }

  cache::MessageSender sender() {
    std::weak_ptr<Connection> weak = this->shared_from_this();
    return [weak](const cache::ClientMessage& m) {
      auto self = weak.lock();
      if (!self) return false;
      {
        std::lock_guard lock(self->outbox_mu);
        if (self->outbox_closed) return false;
        if (m.kind == cache::ClientMessage::Kind::Close) self->gone.store(true, std::memory_order_relaxed);
        // One item is always taken, however large: only a backlog the peer leaves unread
        // ends the connection.
        const std::size_t size = item_bytes(m);
        if (!self->outbox.empty() && self->outbox_bytes + size > outbox_limit) {
          self->outbox_closed = true;
          self->outbox.clear();
          self->outbox_bytes = 0;
          cache::ClientMessage close;
          close.kind = cache::ClientMessage::Kind::Close;
          self->outbox.push_back(std::move(close));
          self->outbox_filled.store(true, std::memory_order_release);
          self->gone.store(true, std::memory_order_relaxed);
          self->drop_stalled();
          return false;
        }
        self->outbox.push_back(m);
        self->outbox_bytes += size;
        self->outbox_filled.store(true, std::memory_order_release);
      }
      self->wake();
      return true;
    };
  }

  // Ends a connection whose peer stopped reading: a write it is stuck in fails, and so does
  // every wait, so the connection closes even though the peer never takes another byte.
  void drop_stalled() {
    asio::post(strand, [self = this->shared_from_this()] {
      self->signalled = true;
      self->signal.cancel();
      boost::system::error_code ec;
      self->socket().shutdown(tcp::socket::shutdown_both, ec);
      self->socket().cancel(ec);
    });
  }

  void close_outbox() {
    std::lock_guard lock(outbox_mu);
    outbox_closed = true;
    outbox.clear();
    outbox_bytes = 0;
    outbox_filled.store(false, std::memory_order_relaxed);
  }

  auto& socket() { return stream.lowest_layer(); }
};

template <class Stream>
asio::awaitable<void> reader(std::shared_ptr<Connection<Stream>> c) {
  std::vector<char> chunk(read_chunk);
  for (;;) {
    while (!c->want_read && !c->closing && !c->reads_while_stalled() &&
           (c->direct || c->input.size() >= read_ahead_limit)) {
      c->read_gate.expires_at(Clock::time_point::max());
      co_await c->read_gate.async_wait(tuple_awaitable());
    }
    if (c->closing) co_return;
    c->want_read = false;
    c->reading = true;
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(chunk), tuple_awaitable());
    c->reading = false;
    // Already on the strand: the main coroutine is woken without a detour through the queue.
    if (ec) {
      c->peer_left(ec);
      c->signalled = true;
      c->signal.cancel();
      co_return;
    }
    c->input.append(chunk.data(), n);
    c->signalled = true;
    c->signal.cancel();
  }
}

// Writes what fits the socket at once: true when all of it was written, false when the
// connection failed, none when the rest must wait for room (or the stream cannot be written so).
template <class Stream>
std::optional<bool> write_now(Connection<Stream>& c, std::string& out) {
  if (out.empty()) return true;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // Replies usually fit the socket's buffer: written here, they need no completion to come
    // back through the strand. The reader's pending read is not disturbed by a write.
    boost::system::error_code ec;
    if (!c.stream.non_blocking()) c.stream.non_blocking(true, ec);
    std::size_t done = 0;
    while (!ec && done < out.size()) done += c.stream.write_some(asio::buffer(out.data() + done, out.size() - done), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      out.clear();
      return false;
    }
    out.erase(0, done);
    if (out.empty()) return true;
  }
  return std::nullopt;
}

template <class Stream>
asio::awaitable<bool> write_out(Connection<Stream>& c, std::string& out) {
  if (auto now = write_now(c, out)) co_return *now;
  ++c.suspensions;
  // Before login a connection reads nothing unasked: it may yet be handed to another context.
  if (c.logged_in) {
    c.write_stalled = true;
    c.read_gate.cancel();
  }
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(out), tuple_awaitable());
  c.write_stalled = false;
  out.clear();
  co_return !ec;
}

// Only references and trivially destructible values go into a co_await call expression: this
// compiler destroys the temporaries of such a call twice.
// A password refused here may be the key of a spread database homed on another member, which
// alone keeps its keys: that member is asked, and the client told where to connect.
std::expected<CacheLogin, std::string> check_here_or_elsewhere(const RespContext& ctx, const std::string& credential) {
  auto login = check_cache_credential(*ctx.auth, credential);
  if (!login && login.error() == wrongpass_text && ctx.login_elsewhere)
    if (auto elsewhere = ctx.login_elsewhere(credential)) return std::unexpected("ERR " + *elsewhere);
  return login;
}

asio::awaitable<std::expected<CacheLogin, std::string>> resolve(const RespContext& ctx, const std::string& credential) {
  if (!ctx.blocking) co_return check_here_or_elsewhere(ctx, credential);
  const RespContext* c = &ctx;
  const std::string* cred = &credential;
  co_return co_await on_blocking_pool(*ctx.blocking, [c, cred] { return check_here_or_elsewhere(*c, *cred); });
}

// The session of a connection that has logged in, with what it needs to be torn down.
struct LoggedIn {
  explicit LoggedIn(cache::CacheStore s) : store(std::move(s)) {}
  LoggedIn(const LoggedIn&) = delete;
  cache::CacheStore store;
  std::unique_ptr<cache::Session> session;
  ~LoggedIn() {
    if (!session) return;
    session->unwatch_all();
    store.drop_client(session->client_id());
  }
};

// Listeners on the wake-up signals of the keys a blocked command waits for.
class KeyListeners {
 public:
  KeyListeners(std::function<void()> wake) : wake_(std::move(wake)) {}
  ~KeyListeners() { clear(); }
  void watch(const std::vector<std::shared_ptr<cache::WakeSignal>>& signals) {
    clear();
    for (const auto& s : signals) ids_.emplace_back(s, s->add_listener(wake_));
  }
  bool same(const std::vector<std::shared_ptr<cache::WakeSignal>>& signals) const {
    if (signals.size() != ids_.size()) return false;
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (signals[i] != ids_[i].first) return false;
    return true;
  }
  void clear() {
    for (auto& [s, id] : ids_) s->remove_listener(id);
    ids_.clear();
  }

 private:
  std::function<void()> wake_;
  std::vector<std::pair<std::shared_ptr<cache::WakeSignal>, std::uint64_t>> ids_;
};

// A login whose credential passed: the session is made from it on the context where the
// connection is served.
struct PendingLogin {
  cache::CacheStore store;
  cache::SessionIdentity identity;
  bool hello = false;
  cache::Argv args;  // the HELLO to answer
  std::string lock_key;  // where this connection's failed AUTHs count
  // The credential it logged in with and the database that gave, looked at again while the
  // connection lasts.
  std::string credential;
  std::string database;
};

// What a plain connection that logged in takes along to its database's home context (see
// DatabaseHomes): the login, the input after it and the replies not yet written.
struct Handover {
  PendingLogin login;
  DatabaseHomes::Stay stay;
  std::string peer;
  std::string input;
  std::string out;
};

// Where the executor runs among the connection contexts, if it is one of them.
std::optional<std::size_t> context_index(const RespContext& ctx, const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  if (!io) return std::nullopt;
  const auto all = ctx.connections.contexts();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == &io->context()) return i;
  return std::nullopt;
}

template <class Stream>
class RespSession {
 public:
  RespSession(std::shared_ptr<Connection<Stream>> c, std::string peer, const RespContext& ctx)
      : c_(std::move(c)), peer_(std::move(peer)), ctx_(ctx), look_timer_(c_->strand) {}

  // `arrived`: the connection was handed over to this context right after it logged in.
  asio::awaitable<void> run(Handover* arrived) {
    out_.reserve(4096);
    bool logged_in = false;
    if (arrived) {
      out_ = std::move(arrived->out);
      stay_ = std::move(arrived->stay);
      bool finished = co_await finish_login(arrived->login);
      logged_in = finished;
    } else {
      bool before = co_await before_login();
      logged_in = before;
      // The connection goes on at its database's home; nothing more is written from here.
      if (handover_) co_return;
    }
    if (logged_in) co_await after_login();
    flush_traffic();
    co_await write_out(*c_, out_);
    co_await leave_store();
  }

  std::unique_ptr<Handover> take_handover() { return std::move(handover_); }

 private:
  // Forgetting the client takes the store lock, which a running script holds until it ends.
  // That wait happens off this thread (see turn_behind_script), so it goes on serving the other
  // connections of the database meanwhile: a SCRIPT KILL among them, and new logins.
  asio::awaitable<void> leave_store() {
    if (!session_ || !ctx_.blocking || script_fiber_.parked() || !session_->store.script_running()) co_return;
    ScriptWaitSlots::Slot slot = co_await turn_behind_script(session_->store);
    std::optional<LoggedIn>* held = &session_;
    auto forget = [held] { held->reset(); };
    if (!session_->store.script_running()) {
      forget();
      co_return;
    }
    ++c_->suspensions;
    co_await on_blocking_pool(*ctx_.blocking, forget);
  }

  // Waits, off the pool, while a script holds `store` and the pool already holds as many
  // connections waiting behind scripts as it may; the slot it took, if any, is kept for as long
  // as the wait on the pool that follows.
  asio::awaitable<ScriptWaitSlots::Slot> turn_behind_script(const cache::CacheStore& store) {
    ScriptWaitSlots::Slot slot;
    if (!ctx_.script_waits) co_return slot;
    asio::steady_timer pause(c_->strand);
    while (store.script_running()) {
      slot = ScriptWaitSlots::take(ctx_.script_waits);
      if (slot) break;
      ++c_->suspensions;
      pause.expires_after(script_wait_step);
      co_await pause.async_wait(tuple_awaitable());
    }
    co_return slot;
  }

  // Whether the credential of the login still gives its database: a revoked key, or one gone
  // with its database, ends the connection.
  asio::awaitable<bool> login_holds() {
    const CacheAuthenticator* auth = ctx_.auth.get();
    const std::string* credential = &credential_;
    const std::string* database = &database_;
    auto look = [auth, credential, database] {
      auto again = check_cache_credential(*auth, *credential);
      return again && again->database == *database;
    };
    if (!ctx_.blocking) co_return look();
    ++c_->suspensions;
    co_return co_await on_blocking_pool(*ctx_.blocking, look);
  }

  // login_holds when a look is due; a connection whose login no longer holds is told so, and
  // must end.
  asio::awaitable<bool> login_still_holds() {
    if (!recheck_.due()) co_return true;
    const bool holds = co_await login_holds();
    if (!holds)
      RespReply::error("ERR the credential this connection logged in with was revoked; connection closed")
          .encode(out_, session_->session->protocol());
    co_return holds;
  }

  // Whether the connection gets what others send it (published messages, monitor lines) while
  // it sends nothing itself.
  bool receives() const { return monitoring_ || session_->session->subscribed(); }

  // Before a wait without requests (of a subscriber, or of a blocked command): the wait ends
  // when the login is to be looked at again, at once after a change noted here and else at its
  // once-a-second look, so that a revoked key's connection ends then, not at its next request.
  void wake_for_look() {
    std::weak_ptr<Connection<Stream>> weak = c_;
    auto wake = [weak] {
      if (auto c = weak.lock()) c->wake();
    };
    if (!access_watch_) access_watch_.emplace(wake);
    const Clock::time_point at = recheck_.next_look();
    if (at == look_at_ && Clock::now() < at) return;  // armed for that look already
    look_at_ = at;
    look_timer_.expires_at(at);
    look_timer_.async_wait([wake](const boost::system::error_code& ec) {
      if (!ec) wake();
    });
  }

  // Phase 1; true once logged in.
  asio::awaitable<bool> before_login() {
    for (;;) {
      auto parsed = cache::parse_request(c_->input);
      if (std::holds_alternative<cache::ParseIncomplete>(parsed)) {
        if (c_->input.size() > login_input_limit) {
          RespReply::error("ERR Protocol error: too big a request before authentication").encode(out_, 2);
          co_return false;
        }
        if (c_->eof) co_return false;
        bool written = co_await write_out(*c_, out_);
        if (!written) co_return false;
        c_->request_read();
        co_await c_->wait(std::nullopt);
        continue;
      }
      if (auto* err = std::get_if<cache::ParseError>(&parsed)) {
        RespReply::error("ERR Protocol error: " + err->message).encode(out_, 2);
        co_return false;
      }
      auto& req = std::get<cache::ParsedRequest>(parsed);
      c_->input.erase(0, req.consumed);
      const cache::Argv& args = req.args;
      if (args.empty()) continue;  // a blank line, "*0" or "*-1" asks for nothing and gets no answer
      std::string name = args.empty() ? std::string() : upper_ascii(args[0]);
      std::optional<std::string> credential;
      std::string user;  // the name an AUTH gives beside its secret: the target of its lock-out
      if (name == "AUTH") {
        if (args.size() < 2 || args.size() > 3) {
          RespReply::error("ERR wrong number of arguments for 'auth' command").encode(out_, 2);
          continue;
        }
        credential = args.back();
        if (args.size() == 3) user = args[1];
      } else if (name == "HELLO") {
        for (std::size_t i = 1; i < args.size(); ++i)
          if (upper_ascii(args[i]) == "AUTH") {
            if (i + 2 < args.size()) {
              user = args[i + 1];
              credential = args[i + 2];
            }
            break;
          }
        if (!credential) {
          RespReply::error("NOAUTH Authentication required.").encode(out_, 2);
          continue;
        }
      } else if (name == "PING") {
        RespReply::simple("PONG").encode(out_, 2);
        continue;
      } else if (name == "QUIT") {
        RespReply::ok().encode(out_, 2);
        co_return false;
      } else if (name == "COMMAND") {
        // Clients ask for the command list before they log in; it comes from an empty store.
        cache::CacheStore scratch(1'048'576);
        cache::CommandContext cmd;
        cmd.key_prefix = cache::db_key(0, "");
        cmd.now_ms = cache::now_ms();
        cmd.admin = true;
        auto answer = scratch.execute(cmd, args);
        (answer.block ? RespReply::null_bulk() : answer.reply).encode(out_, 2);
        continue;
      } else {
        RespReply::error("NOAUTH Authentication required.").encode(out_, 2);
        continue;
      }

      // Failed logins count per address and user name; past the limit the connection closes
      // and that address waits out the window for that name, while its other names go on.
      std::string lock_key = login_lockout_key("resp", peer_address(peer_), user);
      if (ctx_.attempts && !ctx_.attempts->begin_login(lock_key)) {
        RespReply::error("ERR " + too_many_attempts_note().message).encode(out_, 2);
        co_return false;
      }
      ++c_->suspensions;
      auto login = co_await resolve(ctx_, *credential);
      if (!login) {
        RespReply::error(login.error()).encode(out_, 2);
        // Only a refused password counts: one that opens a database of another member does not.
        if (ctx_.attempts && !login.error().starts_with("WRONGPASS")) ctx_.attempts->login_accepted(lock_key);
        else if (ctx_.attempts) ctx_.attempts->login_refused(lock_key);
        if (ctx_.attempts && ctx_.attempts->login_locked(lock_key)) co_return false;
        continue;
      }
      if (ctx_.attempts) ctx_.attempts->login_accepted(lock_key);
      auto store = ctx_.caches->open(login->database);
      if (!store) {
        RespReply::error("WRONGPASS " + store.error().message).encode(out_, 2);
        continue;
      }
      PendingLogin pending{std::move(*store), std::move(login->identity), name == "HELLO", args, std::move(lock_key),
                           *credential, login->database};
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // Only a connection that reads for itself moves: its reader then waits on its gate, with
        // no operation on the socket.
        const std::optional<std::size_t> here = context_index(ctx_, c_->strand);
        if (ctx_.homes && here && c_->direct && !c_->reading) {
          stay_ = DatabaseHomes::enter(ctx_.homes, login->database, *here);
          if (stay_.index() != *here) {
            handover_ = std::make_unique<Handover>(
                Handover{std::move(pending), std::move(stay_), std::move(peer_), std::string(), std::move(out_)});
            co_return true;
          }
        }
      }
      bool finished = co_await finish_login(pending);
      co_return finished;
    }
  }

  // Answers SCRIPT KILL and FUNCTION KILL, the only requests that need no session, for as long
  // as a script runs and nothing else is asked; false when the connection must end.
  asio::awaitable<bool> serve_kills_while_a_script_runs(PendingLogin& login) {
    cache::CommandContext ctx;
    ctx.key_prefix = cache::key_prefix_for(0, login.identity.name_space);
    ctx.admin = login.identity.admin;
    while (login.store.script_running()) {
      auto parsed = cache::parse_request(c_->input);
      if (auto* req = std::get_if<cache::ParsedRequest>(&parsed)) {
        const cache::Argv& args = req->args;
        const std::string name = args.size() == 2 ? upper_ascii(args[0]) : std::string();
        if ((name != "SCRIPT" && name != "FUNCTION") || upper_ascii(args[1]) != "KILL") co_return true;
        c_->input.erase(0, req->consumed);
        login.store.kill_script(ctx, name == "FUNCTION").encode(out_, 2);
        if (!co_await write_out(*c_, out_)) co_return false;
        continue;
      }
      if (!std::holds_alternative<cache::ParseIncomplete>(parsed) || c_->eof) co_return true;
      // Looks again at the script now and then while the client sends nothing.
      c_->request_read();
      co_await c_->wait(Clock::now() + std::chrono::milliseconds(50));
    }
    co_return true;
  }

  // Makes the session of a login and answers the request that logged in; false when the
  // connection must end.
  asio::awaitable<bool> finish_login(PendingLogin& login) {
    c_->logged_in = true;
    c_->pending.reset();
    credential_ = login.credential;
    database_ = login.database;
    auto auth = ctx_.auth;
    FailedAttempts* attempts = ctx_.attempts;
    cache::CredentialCheck check = [auth, attempts, lock_key = login.lock_key](
                                       std::string_view cred) -> std::optional<RespReply> {
      if (attempts && !attempts->begin_login(lock_key)) return RespReply::error("ERR " + too_many_attempts_note().message);
      auto again = check_cache_credential(*auth, cred);
      if (!again) {
        if (attempts) attempts->login_refused(lock_key);
        return RespReply::error(again.error());
      }
      if (attempts) attempts->login_accepted(lock_key);
      return std::nullopt;
    };
    // Making the session registers the client under the store lock, which a running script
    // holds. A plain AUTH is then answered at once, and the connection serves SCRIPT KILL and
    // FUNCTION KILL on its own until the script ends or another request comes: a new
    // connection is how a client stops a script that holds its cache.
    bool answered = false;
    if (ctx_.blocking && !login.hello && login.store.script_running()) {
      RespReply::ok().encode(out_, 2);
      answered = true;
      if (!co_await write_out(*c_, out_) || !co_await serve_kills_while_a_script_runs(login)) co_return false;
    }
    session_.emplace(login.store);
    // Otherwise the session is made on the blocking pool while a script runs, as the script's
    // other requests run.
    std::optional<cache::SessionOutcome> hello;
    auto open_session = [this, &login, &check, &hello] {
      session_->session = std::make_unique<cache::Session>(login.store, login.identity, peer_, c_->sender(), check);
      if (login.hello) hello = session_->session->handle_login_hello(login.args);
    };
    ScriptWaitSlots::Slot slot;
    if (ctx_.blocking && login.store.script_running()) slot = co_await turn_behind_script(login.store);
    if (ctx_.blocking && login.store.script_running()) {
      ++c_->suspensions;
      co_await on_blocking_pool(*ctx_.blocking, open_session);
    }
    else
      open_session();
    if (!hello) {
      if (!answered) RespReply::ok().encode(out_, 2);
    } else {
      auto& o = *hello;
      if (o.kind == cache::SessionOutcome::Kind::Reply)
        o.reply.encode(out_, session_->session->protocol());
      else
        RespReply::ok().encode(out_, 2);
    }
    co_return co_await write_out(*c_, out_);
  }

  asio::awaitable<void> after_login() {
    cache::Session& s = *session_->session;
    // Requests are read from `at` on; the served ones are cut off the buffer only before it is
    // refilled, so a pipeline costs one move of the buffer, not one per request.
    std::size_t at = 0;
    auto compact = [&] {
      if (at == c_->input.size())
        c_->input.clear();
      else
        c_->input.erase(0, at);
      at = 0;
    };
    // A run's rows and sizes are kept as long as its argument lists and written in place,
    // which takes no check of room for each command.
    auto lengthen_run = [&] {
      run_requests_.emplace_back();
      run_rows_.push_back(nullptr);
      run_sizes_.push_back(0);
    };
    if (run_requests_.empty()) lengthen_run();
    for (;;) {
      // Requests are parsed into the run's argument lists, whose room is kept from run to run.
      // A client that waits for each answer has sent nothing more: the input is all served.
      cache::ParseStep parsed;
      if (at < c_->input.size())
        parsed = cache::parse_request_into(std::string_view(c_->input).substr(at), run_requests_[0]);
      if (parsed.kind == cache::ParseStep::Kind::Incomplete) {
        compact();
        flush_traffic();
        // The usual turn, a reply that fits the socket and an empty outbox, suspends only in
        // the read: each nested coroutine would cost a frame and a trip through the scheduler.
        std::optional<bool> written = write_now(*c_, out_);
        if (!written) {
          bool written_later = co_await write_out(*c_, out_);
          written = written_later;
        }
        if (!*written) co_return;
        answering_.reset();
        if (c_->eof) co_return;
        if (c_->outbox_filled.load(std::memory_order_acquire)) {
          bool delivered = co_await deliver_outbox();
          if (!delivered) co_return;
        }
        if (receives()) wake_for_look();
        // A connection that reads directly does so here, in this loop: a nested coroutine
        // would cost each request a frame and a trip through the scheduler.
        bool read_here = false;
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          if (c_->reads_directly()) {
            read_here = true;
            for (;;) {
              const bool read = c_->read_direct_step();
              if (read) break;
              auto [ec] = co_await c_->wait_readable();
              const bool fine = c_->waited_readable(ec);
              if (!fine) break;
            }
          }
        }
        if (!read_here) co_await c_->read_more();
        const bool still = co_await login_still_holds();
        if (!still) co_return;
        if (c_->outbox_filled.load(std::memory_order_acquire)) {
          bool delivered = co_await deliver_outbox();
          if (!delivered) co_return;
        }
        continue;
      }
      if (parsed.kind == cache::ParseStep::Kind::Error) {
        RespReply::error("ERR Protocol error: " + parsed.error).encode(out_, 2);
        co_return;
      }
      // A blank line or *0 between commands gets no answer: interactive clients and scripts
      // send them, and an answer would put every later reply out of step.
      if (run_requests_[0].empty()) {
        at += parsed.consumed;
        traffic_in_ += parsed.consumed;
        continue;
      }
      const std::size_t first_size = parsed.consumed;
      if (run_requests_[0].empty()) {  // "*0" and "*-1" ask for nothing and get no answer
        at += first_size;
        traffic_in_ += first_size;
        continue;
      }
      // A client that left while its earlier requests ran or waited has the rest dropped, as
      // it would have, had they reached the server after it left.
      if (c_->gone.load(std::memory_order_relaxed)) co_return;
      const bool holds = co_await login_still_holds();
      if (!holds) co_return;
      // The plain commands that follow this one in the buffer run with it under one taking of
      // the store lock; any other request ends the run and is read again on its own turn.
      std::size_t count = 0;
      run_sizes_[0] = first_size;
      // A script holds the store lock for as long as it runs, up to its time limit. While one
      // runs, every request of its database waits for that lock off this thread (a few on the
      // blocking pool, the rest on their timers; see ScriptWaitSlots), so this thread goes on
      // serving the other databases' connections meanwhile. A script itself
      // starts here, on a fiber, and only one that outlasts the fiber's budget is carried on
      // from where it stood by the blocking pool: a short script costs what a command costs.
      ScriptWaitSlots::Slot slot;
      if (ctx_.blocking && session_->store.script_running()) slot = co_await turn_behind_script(session_->store);
      const cache::CommandSpec* row = s.plain_row(run_requests_[0]);
      const bool behind_script = ctx_.blocking && session_->store.script_running();
      const bool script =
          ctx_.blocking && !behind_script &&
          (row ? cache::Session::runs_script(*row, run_requests_[0])
               : cache::Session::runs_script(run_requests_[0]) || s.exec_runs_script(run_requests_[0]));
      const bool off_thread = behind_script || script;
      // Answers held back for a pipeline go out before a request that may wait long: a client
      // that closed its socket meets them with a reset, and so is found out before much more
      // of its pipeline runs.
      if (off_thread && (behind_script || waited_before_) && !out_.empty()) {
        flush_traffic();
        bool written = co_await write_out(*c_, out_);
        if (!written) co_return;
      }
      waited_before_ = false;
      if (off_thread) answering_.emplace(ctx_.in_flight);
      if (behind_script) {
        cache::Session* on = &s;
        const cache::Argv* request = &run_requests_[0];
        cache::CacheStore* store = &session_->store;
        const std::atomic<bool>* gone = &c_->gone;
        // The request starts only once the script ahead of it let go of the lock; a client
        // that left before then has it dropped.
        auto behind = [on, request, store, gone]() -> std::optional<cache::SessionOutcome> {
          { auto wait_for_script = store->lock(); }
          if (gone->load(std::memory_order_relaxed)) return std::nullopt;
          return on->handle(*request);
        };
        watch_for_leaving();
        waited_before_ = true;
        ++c_->suspensions;
        std::optional<cache::SessionOutcome> done = co_await on_blocking_pool(*ctx_.blocking, behind);
        if (!done) co_return;
        single_ = std::move(*done);
      } else if (script) {
        const bool finished = start_script(s, run_requests_[0]);
        if (!finished) {
          cache::ScriptFiber* fiber = &script_fiber_;
          auto rest = [fiber] { fiber->finish(); };
          watch_for_leaving();
          waited_before_ = true;
          ++c_->suspensions;
          co_await on_blocking_pool(*ctx_.blocking, rest);
        }
      } else if (row) {
        std::size_t look = at + first_size;
        run_rows_[0] = row;
        for (count = 1; count < max_run; ++count) {
          if (look == c_->input.size()) break;
          if (run_requests_.size() == count) lengthen_run();
          const cache::ParseStep next =
              cache::parse_request_into(std::string_view(c_->input).substr(look), run_requests_[count]);
          if (next.kind != cache::ParseStep::Kind::Parsed) break;
          const cache::CommandSpec* next_row = s.plain_row(run_requests_[count]);
          if (!next_row) break;
          look += next.consumed;
          run_rows_[count] = next_row;
          run_sizes_[count] = next.consumed;
        }
      }
      const bool plain = count > 0;
      std::size_t ran = 1;
      if (plain) {
        ran = s.handle_plain_run(std::span<const cache::Argv>(run_requests_.data(), count),
                                 std::span<const cache::CommandSpec* const>(run_rows_.data(), count));
      } else if (!off_thread) {
        single_ = s.handle(run_requests_[0]);
      }
      for (std::size_t i = 0; i < ran; ++i) {
        at += run_sizes_[i];
        traffic_in_ += run_sizes_[i];
        // A plain command's reply is written from where the command left it. Only a blocked
        // command needs a coroutine of its own to be answered; each would cost a frame and a
        // trip through the scheduler.
        const cache::RespReply* reply = plain ? s.plain_reply(i) : nullptr;
        if (reply) {
          const std::size_t before = out_.size();
          reply->encode(out_, s.protocol());
          apply_reply_mode(s, before);
        } else {
          if (plain) single_ = s.plain_blocked(i, run_requests_[i]);
          if (single_.kind == cache::SessionOutcome::Kind::Blocked) {
            bool answered = co_await answer_blocked(s, single_, compact);
            if (!answered) co_return;
          } else {
            const bool quit = answer_now(s, single_);
            if (quit) co_return;
          }
        }
        if (out_.size() >= output_flush_at) {
          flush_traffic();
          bool written = co_await write_out(*c_, out_);
          if (!written) co_return;
        }
      }
    }
  }

  // While a request waits or runs on the blocking pool, the socket is watched for the peer
  // closing, which marks the connection gone; only so much of what it sends meanwhile is taken
  // in.
  void watch_for_leaving() {
    if (c_->input.size() < blocked_input_limit) c_->request_read();
  }

  // Runs a request that runs a script on the session's fiber, its outcome into single_; false
  // when the script outlasted the fiber's budget and waits, parked, for its finish.
  bool start_script(cache::Session& s, const cache::Argv& request) {
    cache::Session* on = &s;
    const cache::Argv* req = &request;
    cache::SessionOutcome* into = &single_;
    auto work = [on, req, into] {
      try {
        *into = on->handle(*req);
      } catch (const std::exception& e) {
        *into = cache::SessionOutcome::of(RespReply::error(std::string("ERR ") + e.what()));
      }
    };
    return script_fiber_.start(work);
  }

  // Writes what is pending, waits for a blocked command and writes its answer as the reply mode
  // says; false when the connection must end.
  template <class Compact>
  asio::awaitable<bool> answer_blocked(cache::Session& s, cache::SessionOutcome& o, Compact& compact) {
    compact();
    bool written = co_await write_out(*c_, out_);
    if (!written) co_return false;
    auto reply = co_await blocked(s, o);
    if (!reply) co_return false;
    // What was pending went out before the wait, so the whole buffer is this answer.
    reply->encode(out_, s.protocol());
    apply_reply_mode(s, 0);
    co_return true;
  }

  // The answer of one request that did not block; true when the connection ends after it.
  bool answer_now(cache::Session& s, const cache::SessionOutcome& o) {
    // The answer is written in place; a reply mode that drops it cuts it off again.
    const std::size_t before = out_.size();
    bool quit = false;
    switch (o.kind) {
      case cache::SessionOutcome::Kind::Reply: o.reply.encode(out_, s.protocol()); break;
      case cache::SessionOutcome::Kind::Replies:
        for (const auto& r : o.replies) r.encode(out_, s.protocol());
        break;
      case cache::SessionOutcome::Kind::Quit:
        o.reply.encode(out_, s.protocol());
        quit = true;
        break;
      case cache::SessionOutcome::Kind::Monitor:
        monitoring_ = true;
        RespReply::ok().encode(out_, s.protocol());
        break;
      case cache::SessionOutcome::Kind::Blocked: break;
    }
    if (o.push)
      traffic_out_ += out_.size() - before;
    else
      apply_reply_mode(s, before);
    return quit;
  }

  // Keeps or drops the answer written from `start` on, as the reply mode says, and counts it.
  void apply_reply_mode(cache::Session& s, std::size_t start) {
    bool keep = true;
    switch (s.reply_mode()) {
      case cache::ReplyMode::On:
        keep = !skip_next_;
        skip_next_ = false;
        break;
      case cache::ReplyMode::Off: keep = false; break;
      case cache::ReplyMode::Skip:
        s.set_reply_mode(cache::ReplyMode::On);
        skip_next_ = true;
        break;
    }
    if (!keep) out_.resize(start);
    traffic_out_ += out_.size() - start;
  }

  // The byte counts of INFO go to the store once per batch of requests, not once per request.
  void flush_traffic() {
    if (!session_ || (traffic_in_ == 0 && traffic_out_ == 0)) return;
    session_->store.add_traffic(traffic_in_, traffic_out_);
    traffic_in_ = traffic_out_ = 0;
  }

  // Writes what other connections queued for this one; false when the connection must end.
  asio::awaitable<bool> deliver_outbox() {
    // Nothing more reaches a connection whose login no longer holds.
    const bool holds = co_await login_still_holds();
    if (!holds) co_return false;
    while (auto item = c_->next_item()) {
      if (item->kind == cache::ClientMessage::Kind::Unblock) {
        // Only for the wait in progress: one that ended meanwhile has nothing to end.
        if (in_blocked_wait_) unblock_ = item->payload == "error" ? Unblock::Error : Unblock::Timeout;
        continue;
      }
      auto reply = cache::push_message_reply(*item);
      if (!reply) co_return false;
      std::string pushed;
      reply->encode(pushed, session_->session->protocol());
      bool written = co_await write_out(*c_, pushed);
      if (!written) co_return false;
    }
    co_return true;
  }

  // The end of a blocked command's wait. A timeout past what the clock can count from now
  // (BLPOP k inf, XREAD BLOCK of centuries) is a wait without end, not one already over.
  static std::optional<Clock::time_point> block_deadline(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return std::nullopt;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (*timeout_ms >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*timeout_ms));
  }

  // Waits for a blocked command; its final reply, or none when the connection must end.
  asio::awaitable<std::optional<RespReply>> blocked(cache::Session& s, cache::SessionOutcome& first) {
    const std::optional<Clock::time_point> deadline = block_deadline(first.timeout_ms);
    std::weak_ptr<Connection<Stream>> weak = c_;
    KeyListeners listeners([weak] {
      if (auto c = weak.lock()) c->wake();
    });
    listeners.watch(first.waiters);
    const cache::Argv request = std::move(first.request);
    in_blocked_wait_ = true;
    unblock_ = Unblock::None;
    struct EndWait {
      bool& flag;
      ~EndWait() { flag = false; }
    } end_wait{in_blocked_wait_};
    for (;;) {
      // Each attempt runs after the listeners are in place, so a write landing between the
      // attempt and the wait still wakes it.
      auto o = s.rerun_blocked(request, false);
      if (o.kind != cache::SessionOutcome::Kind::Blocked) co_return std::move(o.reply);
      if (!listeners.same(o.waiters)) {
        listeners.watch(o.waiters);
        continue;
      }
      if (c_->input.size() < blocked_input_limit) c_->request_read();
      wake_for_look();
      co_await c_->wait(deadline);
      // A client that went away while blocked takes nothing: the command is not run again.
      if (c_->eof) co_return std::nullopt;
      bool delivered = co_await deliver_outbox();
      if (!delivered) co_return std::nullopt;
      if (unblock_ == Unblock::Error) {
        s.end_blocked();
        co_return RespReply::error("UNBLOCKED client unblocked via CLIENT UNBLOCK");
      }
      if (unblock_ == Unblock::Timeout || (deadline && Clock::now() >= *deadline)) {
        auto last = s.rerun_blocked(request, true);
        if (last.kind == cache::SessionOutcome::Kind::Blocked) co_return RespReply::null_bulk();
        co_return std::move(last.reply);
      }
    }
  }

  std::shared_ptr<Connection<Stream>> c_;
  std::string peer_;
  const RespContext& ctx_;
  std::string credential_;
  std::string database_;
  LoginRecheck recheck_;
  // Wakes the waits of wake_for_look: a change noted here, and the next look's time.
  std::optional<AccessWatch> access_watch_;
  asio::steady_timer look_timer_;
  Clock::time_point look_at_{};
  bool monitoring_ = false;
  std::string out_;
  // The last request waited on the blocking pool: the next one that goes there sends the
  // answers held before it first.
  bool waited_before_ = false;
  bool skip_next_ = false;
  // CLIENT UNBLOCK of the command this connection waits for (see blocked).
  enum class Unblock : std::uint8_t { None, Timeout, Error };
  bool in_blocked_wait_ = false;
  Unblock unblock_ = Unblock::None;
  // The run of requests being answered, kept so their room is reused; only the first ones of
  // a run hold its requests.
  std::vector<cache::Argv> run_requests_;
  std::vector<const cache::CommandSpec*> run_rows_;
  std::vector<std::size_t> run_sizes_;
  // The outcome of a request that is not a plain command, or of a plain one that blocked.
  cache::SessionOutcome single_;
  // Counts, from the start of a request run off this thread until its answer is written, in
  // what a stop waits for.
  std::optional<AnswersInFlight::Mark> answering_;
  std::uint64_t traffic_in_ = 0, traffic_out_ = 0;
  std::optional<LoggedIn> session_;
  // Where this connection's scripts start (see after_login). Declared after the session, so
  // that a script still parked at the end is finished while its session is there.
  cache::ScriptFiber script_fiber_{script_budget};
  // The connection's place at its database's home, for as long as it is served.
  DatabaseHomes::Stay stay_;
  std::unique_ptr<Handover> handover_;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<void> arrive_at_home(int fd, tcp protocol, std::unique_ptr<Handover> handover, RespContext ctx);

template <class Stream>
asio::awaitable<void> serve_connection(const std::shared_ptr<Connection<Stream>>& c, std::string& peer,
                                       const RespContext& ctx, Handover* arrived) {
  asio::co_spawn(c->strand, reader(c), [](std::exception_ptr) {});
  std::unique_ptr<Handover> leaving;
  {
    RespSession<Stream> session(c, std::move(peer), ctx);
    co_await session.run(arrived);
    leaving = session.take_handover();
  }
  c->close_outbox();
  c->closing = true;
  c->read_gate.cancel();
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    if (leaving) {
      // The socket leaves this context's reactor and joins the home's, where a new connection
      // takes it over with what was read and not yet written.
      leaving->input = std::move(c->input);
      const tcp::endpoint local = c->socket().local_endpoint(ec);
      const int fd = ec ? -1 : c->socket().release(ec);
      if (!ec) {
        asio::io_context& home = *ctx.connections.contexts()[leaving->stay.index()];
        asio::co_spawn(home, arrive_at_home(fd, local.protocol(), std::move(leaving), ctx),
                       [](std::exception_ptr) {});
        co_return;
      }
    }
  }
  c->socket().shutdown(tcp::socket::shutdown_both, ec);
  c->socket().close(ec);
}

asio::awaitable<void> arrive_at_home(int fd, tcp protocol, std::unique_ptr<Handover> handover, RespContext ctx) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  auto c = std::make_shared<Connection<tcp::socket>>(socket.get_executor(), std::move(socket));
  c->input = std::move(handover->input);
  std::string peer = std::move(handover->peer);
  Handover* arrived = handover.get();
  co_await serve_connection(c, peer, ctx, arrived);
}

// A connection that has not logged in by the deadline is closed: its pending reads and
// handshake end with an error, and its coroutines with them.
template <class Stream>
auto close_unless_logged_in(const std::shared_ptr<Connection<Stream>>& c) {
  return [weak = std::weak_ptr<Connection<Stream>>(c)] {
    auto c = weak.lock();
    if (!c || c->logged_in) return;
    c->closing = true;
    boost::system::error_code ec;
    c->socket().close(ec);
    c->read_gate.cancel();
    c->signal.cancel();
  };
}

asio::awaitable<void> connection_task(tcp::socket socket, RespContext ctx, std::shared_ptr<void> pending) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  probe_idle_peer(socket);
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::string peer = endpoint_text(remote);
  auto strand = socket.get_executor();
  if (ctx.tls) {
    using Tls = asio::ssl::stream<tcp::socket>;
    auto c = std::make_shared<Connection<Tls>>(strand, std::move(socket), *ctx.tls);
    c->pending = std::move(pending);
    LoginDeadline deadline(strand, close_unless_logged_in(c));
    auto [hs] = co_await c->stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable());
    if (hs) co_return;
    co_await serve_connection(c, peer, ctx, nullptr);
  } else {
    auto c = std::make_shared<Connection<tcp::socket>>(strand, std::move(socket));
    c->pending = std::move(pending);
    LoginDeadline deadline(strand, close_unless_logged_in(c));
    co_await serve_connection(c, peer, ctx, nullptr);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, RespContext ctx) {
  for (;;) {
    auto home = ctx.connections.connection_executor(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(home, tuple_awaitable());
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      co_await pause_after_failed_accept(acceptor.get_executor());
      continue;
    }
    std::shared_ptr<void> place;
    if (ctx.cap && !(place = ctx.cap->take())) {
      refuse_connection(socket, "-ERR max number of clients reached\r\n");
      continue;
    }
    std::shared_ptr<void> pending;
    if (ctx.pending_cap) {
      boost::system::error_code peer_ec;
      auto peer = socket.remote_endpoint(peer_ec);
      if (peer_ec || !(pending = ctx.pending_cap->take(endpoint_address(peer)))) {
        refuse_connection(socket, "-ERR " + std::string(too_many_pending_text) + "\r\n");
        continue;
      }
    }
    asio::co_spawn(socket.get_executor(), connection_task(std::move(socket), ctx, std::move(pending)),
                   [place = std::move(place)](std::exception_ptr) {});
  }
}

}  // namespace

std::expected<tcp::endpoint, std::string> start_resp_listener(asio::io_context& io, tcp::endpoint address,
                                                              RespContext context) {
  if (!context.homes && context.connections.contexts().size() > 1)
    context.homes = std::make_shared<DatabaseHomes>(context.connections.contexts().size());
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_error("tarvik::cache", "cannot listen for the Redis protocol",
              {{"addr", endpoint_text(address)}, {"error", ec.message()}});
    return std::unexpected(ec.message());
  }
  auto bound = acceptor.local_endpoint(ec);
  log_info("tarvik::cache", "Redis protocol (Skelmet) listening",
           {{"addr", endpoint_text(bound)}, {"tls", context.tls != nullptr}});
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(context)), [](std::exception_ptr) {});
  return bound;
}

}  // namespace tarvik::server
