// The Redis-protocol listener against real clients: redis-cli and redis-py talk to a listener
// started in this process over loopback, with a credential source of fixed test secrets.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "access/login_recheck.hpp"
#include "redis/resp_listener.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik::server;
namespace asio = boost::asio;

// Set to refuse "tenant-one" from then on, as a revoked key is.
std::atomic<bool> tenant_one_revoked{false};

// Fixed secrets: an admin key and two tenants of the database shop (the first with a second
// key), a server key (no database) and a key of the system database.
class TestSecrets final : public CacheAuthenticator {
 public:
  std::optional<CachePrincipal> authenticate(std::string_view credential) const override {
    if (credential == "tenant-one" && tenant_one_revoked) return std::nullopt;
    CachePrincipal p;
    p.database = "shop";
    if (credential == "admin-secret") {
      p.admin = true;
      p.key_id = "k1";
    } else if (credential == "tenant-one" || credential == "tenant-one-again") {
      p.role = "app";
      p.tenant = "t1";
      p.key_id = credential == "tenant-one" ? "k2" : "k4";
    } else if (credential == "tenant-two") {
      p.role = "app";
      p.tenant = "t2";
      p.key_id = "k3";
    } else if (credential == "server-key") {
      p.admin = true;
      p.database.clear();
    } else if (credential == "other-secret") {
      p.admin = true;
      p.database = "other";
    } else if (credential == "system-key") {
      p.admin = true;
      p.database = "system";
    } else {
      return std::nullopt;
    }
    return p;
  }
};

struct ListenerOptions {
  std::shared_ptr<asio::ssl::context> tls;
  bool one_context = false;  // every connection on one thread
  FailedAttempts* attempts = nullptr;
  BlockingPool* blocking = nullptr;
};

// Accepts on one context and deals the connections over two others, each run by one thread,
// as serve does.
class CacheListener {
 public:
  explicit CacheListener(std::shared_ptr<asio::ssl::context> tls = nullptr) : CacheListener(ListenerOptions{tls}) {}
  explicit CacheListener(ListenerOptions options) {
    RespContext ctx;
    ctx.auth = std::make_shared<TestSecrets>();
    ctx.caches = std::make_shared<OpenCaches>(dir_.path(), 64ull << 20);
    ctx.tls = std::move(options.tls);
    ctx.attempts = options.attempts;
    ctx.blocking = options.blocking;
    ctx.connections = options.one_context ? ConnectionContexts({&io_[0]}) : ConnectionContexts({&io_[0], &io_[1]});
    auto bound = start_resp_listener(io_[2], {asio::ip::make_address("127.0.0.1"), 0}, ctx);
    if (bound) port_ = bound->port();
    for (auto& io : io_) {
      guards_.push_back(asio::make_work_guard(io));
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~CacheListener() {
    for (auto& io : io_) io.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  tarvik_test::TempDir dir_;
  // The accepting one last: it goes first, while the contexts its pending accept opened a
  // socket on are still there.
  asio::io_context io_[3]{asio::io_context(1), asio::io_context(1), asio::io_context(1)};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

struct Ran {
  int status = -1;
  std::string out;
};

Ran shell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string cli(unsigned short port, const std::string& args, const std::string& secret = "admin-secret") {
  std::string auth = secret.empty() ? "" : " -a " + secret + " --no-auth-warning";
  return shell("timeout 20 redis-cli -p " + std::to_string(port) + auth + " " + args).out;
}

// Requests and reads for scripts that speak to the server over a plain socket. Replies may come in several
// reads on a busy machine, so a script waits for the bytes it expects, or for the server to
// fall quiet.
constexpr const char* kSocketReads = R"py(
def cmd(*args):
    out = b'*%d\r\n' % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b'$%d\r\n%s\r\n' % (len(a), a)
    return out
def read_exactly(s, n, wait=5):
    s.settimeout(wait)
    got = b''
    while len(got) < n:
        part = s.recv(65536)
        assert part, got
        got += part
    return got
def read_until_quiet(s, wait=2):
    s.settimeout(wait)
    got = b''
    try:
        while True:
            part = s.recv(65536)
            if not part: break
            got += part
    except TimeoutError:
        pass
    return got
def signed_in(password='admin-secret'):
    import socket
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(cmd('AUTH', password))
    assert read_exactly(s, 5) == b'+OK\r\n'
    return s
)py";

// Runs a redis-py script with the port as its first argument; the script asserts and prints OK.
Ran python_in(const std::filesystem::path& dir, unsigned short port, const std::string& body,
              const std::string& arg = "") {
  auto path = dir / "client.py";
  std::ofstream(path) << "import sys, threading, time, redis\nport = int(sys.argv[1])\n" << kSocketReads << body
                      << "\nprint('OK')\n";
  return shell("timeout 30 /usr/bin/python3 " + path.string() + " " + std::to_string(port) + " " + arg);
}

Ran python(const CacheListener& l, const std::string& body) { return python_in(l.dir(), l.port(), body); }

TEST(CacheProtocol, LoginRules) {
  CacheListener l;
  ASSERT_NE(l.port(), 0);
  // Before login only PING, QUIT, COMMAND and the two login forms are served.
  EXPECT_EQ(cli(l.port(), "PING", ""), "PONG\n");
  EXPECT_EQ(cli(l.port(), "GET k", ""), "NOAUTH Authentication required.\n\n");
  EXPECT_NE(cli(l.port(), "COMMAND COUNT", ""), "NOAUTH Authentication required.\n");
  EXPECT_EQ(cli(l.port(), "SET k v", "wrong"),
            "AUTH failed: WRONGPASS invalid username-password pair or user is disabled.\n"
            "NOAUTH Authentication required.\n\n");
  EXPECT_NE(cli(l.port(), "PING", "server-key").find("use a database's connection secret, not a server key"),
            std::string::npos);
  EXPECT_NE(cli(l.port(), "PING", "system-key").find("use a database's connection secret, not a server key"),
            std::string::npos);
  EXPECT_EQ(cli(l.port(), "SET k v"), "OK\n");
  EXPECT_EQ(cli(l.port(), "GET k"), "v\n");

  auto r = python(l, R"py(
import socket
def talk(data):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(data)
    time.sleep(0.3)
    out = read_until_quiet(s)
    s.close()
    return out
# A refused command leaves the connection able to log in; AUTH takes a user name or not.
assert talk(b'GET k\r\nAUTH admin-secret\r\nAUTH someone admin-secret\r\nGET k\r\n') == \
    b'-NOAUTH Authentication required.\r\n+OK\r\n+OK\r\n$1\r\nv\r\n', 'login'
assert talk(b'AUTH\r\nAUTH a b c\r\n') == b"-ERR wrong number of arguments for 'auth' command\r\n" * 2
# A credential holding a line feed or a control byte is refused without being looked up.
assert talk(b'*2\r\n$4\r\nAUTH\r\n$13\r\nadmin-secret\n\r\n').startswith(b'-WRONGPASS invalid')
# HELLO without AUTH before login is refused; HELLO 3 AUTH logs in and answers in RESP3.
assert talk(b'HELLO 3\r\n') == b'-NOAUTH Authentication required.\r\n'
hello = talk(b'HELLO 3 AUTH default admin-secret\r\nGET k\r\n')
assert hello.startswith(b'%8\r\n$6\r\nserver\r\n$5\r\nredis\r\n'), hello
assert b'$5\r\nproto\r\n:3\r\n' in hello and hello.endswith(b'$1\r\nv\r\n'), hello
# HELLO 4 still logs in, and answers its refusal in RESP2.
assert talk(b'HELLO 4 AUTH u admin-secret\r\nPING\r\n') == b'-NOPROTO unsupported protocol version\r\n+PONG\r\n'
# A later AUTH is checked, but never moves the connection to another identity.
assert talk(b'AUTH tenant-one\r\nSET own 1\r\nAUTH nope\r\nAUTH admin-secret\r\nGET own\r\n') == \
    b'+OK\r\n+OK\r\n-WRONGPASS invalid username-password pair or user is disabled.\r\n+OK\r\n$1\r\n1\r\n'
# A malformed request ends the connection with the parser's message.
assert talk(b'AUTH admin-secret\r\n*x\r\n') == b'+OK\r\n-ERR Protocol error: bad number\r\n'
assert talk(b'QUIT\r\nPING\r\n') == b'+OK\r\n'
# Empty requests ("*0", the null array "*-1") get no answer, before login or after.
assert talk(b'*-1\r\n*0\r\nPING\r\n') == b'+PONG\r\n'
assert talk(b'AUTH admin-secret\r\n*-1\r\nPING\r\n*0\r\n*-1\r\nPING\r\n') == b'+OK\r\n+PONG\r\n+PONG\r\n'
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// Before login the listener reserves no room for an announced request, keeps no silent
// connection past the login time, and counts failed logins per address.
TEST(CacheProtocol, BeforeLoginLimits) {
  FailedAttempts attempts;
  CacheListener l(ListenerOptions{.attempts = &attempts});
  auto r = python(l, R"py(
import socket
begun = time.time()
silent = socket.create_connection(('127.0.0.1', port))
kept = socket.create_connection(('127.0.0.1', port))
kept.sendall(b'AUTH admin-secret\r\n')
assert read_exactly(kept, 5) == b'+OK\r\n'
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'*2\r\n$4\r\nAUTH\r\n$100000000\r\n' + b'x' * 20000)
assert read_until_quiet(s) == b'-ERR Protocol error: too big a request before authentication\r\n'
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b''.join(b'AUTH wrong%d\r\n' % i for i in range(25)))
out = read_until_quiet(s)
assert out == b'-WRONGPASS invalid username-password pair or user is disabled.\r\n' * 20, out
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\n')
assert read_until_quiet(s) == b'-ERR too many failed attempts; wait 15 minutes and try again\r\n'
silent.settimeout(20)
assert silent.recv(100) == b''
assert 9 < time.time() - begun < 15, time.time() - begun
kept.sendall(b'PING\r\n')
assert read_exactly(kept, 7) == b'+PONG\r\n'
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A script that runs to its time limit holds only its own database: another database's
// connections on the same thread are answered meanwhile, and SCRIPT KILL reaches the script.
TEST(CacheProtocol, AScriptHoldsOnlyItsOwnDatabase) {
  BlockingPool pool(8);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
a = redis.Redis(port=port, password='admin-secret')
b = redis.Redis(port=port, password='other-secret')
assert b.ping()
answers = []
def run():
    try:
        a.eval('while true do pcall(function() while true do end end) end', 0)
    except redis.ResponseError as e:
        answers.append(str(e))
t = threading.Thread(target=run)
t.start()
time.sleep(0.5)
for _ in range(5):
    t0 = time.time()
    assert b.ping()
    assert time.time() - t0 < 0.1, time.time() - t0
assert redis.Redis(port=port, password='admin-secret').script_kill()
t.join(10)
assert len(answers) == 1 and 'killed by user with SCRIPT KILL' in answers[0], answers
assert a.ping()
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A connection of the script's database that closes while the script runs leaves the thread
// free: a new connection logs in at once and its SCRIPT KILL or FUNCTION KILL stops the script,
// long before the script's time limit.
TEST(CacheProtocol, KillReachesAScriptAfterAnotherConnectionClosed) {
  BlockingPool pool(8);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
a = redis.Redis(port=port, password='admin-secret')
a.config_set('lua-time-limit', 5000)
a.function_load("#!lua name=spin\nredis.register_function('spin', function() while true do end end)")
for start, kill, killed in [(cmd('EVAL', 'while true do end', '0'), cmd('SCRIPT', 'KILL'), b'SCRIPT KILL'),
                            (cmd('FCALL', 'spin', '0'), cmd('FUNCTION', 'KILL'), b'FUNCTION KILL')]:
    idle = signed_in()
    runner = signed_in()
    runner.sendall(start)
    time.sleep(0.3)
    idle.close()
    time.sleep(0.2)
    t0 = time.time()
    k = signed_in()
    k.sendall(kill)
    assert read_exactly(k, 5, wait=2) == b'+OK\r\n'
    reply = read_exactly(runner, 1, wait=2)
    reply += read_until_quiet(runner, wait=0.5)
    assert reply == b'-ERR Script killed by user with ' + killed + b'...\r\n', reply
    assert time.time() - t0 < 2, time.time() - t0
    k.sendall(cmd('PING'))
    assert read_exactly(k, 7) == b'+PONG\r\n'
    runner.close()
    k.close()
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// The connections of a database that wait for its running script (logins, requests, goodbyes)
// hold only a few of the blocking pool's threads, which go on serving every other database's
// work meanwhile; each is answered once the script ends.
TEST(CacheProtocol, WaitersBehindAScriptHoldFewPoolThreads) {
  BlockingPool pool(64);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
import socket
a = redis.Redis(port=port, password='admin-secret')
asking = [signed_in() for _ in range(40)]
leaving = [signed_in() for _ in range(40)]
runner = signed_in()
runner.sendall(cmd('EVAL', 'while true do end', '0'))
time.sleep(0.3)
arriving = []
for _ in range(40):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(cmd('AUTH', 'admin-secret') + cmd('PING'))
    arriving.append(s)
for i, s in enumerate(asking): s.sendall(cmd('SADD', 'seen', str(i)))
for s in leaving: s.close()
time.sleep(1)
# Another database is served while the script still runs.
other = socket.create_connection(('127.0.0.1', port))
other.sendall(cmd('AUTH', 'other-secret') + cmd('PING'))
assert read_exactly(other, 12, wait=5) == b'+OK\r\n+PONG\r\n'
other.close()
k = signed_in()
k.sendall(cmd('SCRIPT', 'KILL'))
assert read_exactly(k, 5) == b'+OK\r\n'
for s in arriving: assert read_exactly(s, 12, wait=10) == b'+OK\r\n+PONG\r\n'
for s in asking: assert read_exactly(s, 4, wait=10) == b':1\r\n'
assert a.scard('seen') == 40
)py");
  // Parked on the pool, the 120 waiters would have taken all 64 threads, and the login of the
  // client sending SCRIPT KILL would have waited behind them for the script's end.
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A drop moves a cache's files aside right after forgetting it. A snapshot pass that was saving
// the cache meanwhile must not make its journal again under the old name, where it would lie
// orphaned beside the databases and be found by a later database of that name.
TEST(CacheProtocol, AForgottenCacheLeavesNoJournalUnderItsName) {
  tarvik_test::TempDir dir;
  OpenCaches caches(dir.path());
  const auto databases = dir.path() / "databases";
  const auto aside = dir.path() / "dropped";
  std::filesystem::create_directories(aside);
  tarvik::cache::CommandContext ctx;
  ctx.admin = true;
  int left = 0;
  for (int round = 0; round < 60; ++round) {
    {
      auto store = caches.open("gone");
      ASSERT_TRUE(store) << store.error().message;
      ctx.now_ms = tarvik::cache::now_ms();
      for (int k = 0; k < 3000; ++k)
        (void)store->execute(ctx, {"SET", "k" + std::to_string(k), std::string(200, 'v')});
      std::thread pass([&] { caches.snapshot_pass(false); });
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
      caches.forget("gone");
      std::error_code ec;
      for (std::string f : {"gone-cache.tarvik", "gone-cache.journal"})
        std::filesystem::rename(databases / f, aside / (std::to_string(round) + f), ec);
      pass.join();
    }
    std::error_code ec;
    left += std::filesystem::remove(databases / "gone-cache.journal", ec);
    std::filesystem::remove(databases / "gone-cache.tarvik", ec);
  }
  EXPECT_EQ(left, 0) << "of 60 drops";
}

// A script that outlasts its time on the connection's thread is carried on by the blocking pool
// and answers as one that did not: its writes and reply, the replies pipelined behind it in
// order, and its time limit counted from its start.
TEST(CacheProtocol, ScriptsMovedOffTheirThreadAnswerAsBefore) {
  BlockingPool pool(8);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
import socket
s = signed_in()
long = ("local n = 0 for i = 1, 3000000 do n = n + 1 if i % 100000 == 0 then redis.call('INCR', KEYS[1]) end end "
        "return {n, redis.call('GET', KEYS[1])}")
s.sendall(cmd('EVAL', long, '1', 'k') + cmd('GET', 'k') + cmd('EVAL', 'return 7', '0') + cmd('PING'))
want = b'*2\r\n:3000000\r\n$2\r\n30\r\n$2\r\n30\r\n:7\r\n+PONG\r\n'
got = read_exactly(s, len(want), wait=20)
assert got == want, got
a = redis.Redis(port=port, password='admin-secret')
a.config_set('lua-time-limit', 200)
t0 = time.time()
try:
    a.eval('while true do end', 0)
    raise SystemExit('runaway script returned')
except redis.ResponseError as e:
    assert 'script stopped after 200 ms (lua-time-limit)' in str(e), e
assert 0.15 < time.time() - t0 < 5, time.time() - t0
assert a.get('k') == b'30'
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// redis-py's transaction pipeline with a registered script: the script is queued in the MULTI
// and run at EXEC with the other commands. A long one there is carried on by the pool like any
// script, and the connection's other requests wait for it in order.
TEST(CacheProtocol, ScriptsQueuedInAMultiRunAtExec) {
  BlockingPool pool(8);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
import socket
a = redis.Redis(port=port, password='admin-secret')
incr = a.register_script("return redis.call('INCRBY', KEYS[1], ARGV[1])")
p = a.pipeline(transaction=True)
p.set('n', 1)
incr(keys=['n'], args=[5], client=p)
p.get('n')
assert p.execute() == [True, 6, b'6'], 'pipeline'
s = signed_in()
long = "local n = 0 for i = 1, 3000000 do n = n + 1 end return redis.call('INCRBY', 'n', 1)"
s.sendall(cmd('MULTI') + cmd('EVAL', long, '0') + cmd('EXEC') + cmd('GET', 'n'))
want = b'+OK\r\n+QUEUED\r\n*1\r\n:7\r\n$1\r\n7\r\n'
got = read_exactly(s, len(want), wait=20)
assert got == want, got
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A pipeline of scripts sent in one write is answered whole. A hand-off to the pool (of a script
// that outlasts its time on the thread, or of a request behind a running script) lets the
// connection's context run, so the connection must read its socket again after it rather than
// wait for a readiness report already taken.
TEST(CacheProtocol, PipelinedScriptsAreAllAnswered) {
  BlockingPool pool(8);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
import socket
s = signed_in()
s.sendall(cmd('EVAL', 'return 1', '0') * 10000 + cmd('PING'))
want = b':1\r\n' * 10000 + b'+PONG\r\n'
got = read_exactly(s, len(want), wait=20)
assert got == want, (len(got), got[-40:])
# Scripts between plain commands, and a request cut between two writes.
mixed = (cmd('EVAL', "return redis.call('INCR', KEYS[1])", '1', 'n') + cmd('GET', 'n') + cmd('PING')) * 2000
s.sendall(mixed[:12345]); time.sleep(0.05); s.sendall(mixed[12345:])
want = b''.join(b':%d\r\n$%d\r\n%d\r\n+PONG\r\n' % (i, len(str(i)), i) for i in range(1, 2001))
assert read_exactly(s, len(want), wait=20) == want
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A client that leaves has none of its requests run that had not started: not the rest of a
// pipeline of long scripts, whether it reset its socket or was killed meanwhile (one that closed
// it is found out by the answer after the running script's), and not the commands it queued
// behind another client's script before it reset. Only the script that was running goes on. One
// that only shut down its sending side still gets every answer.
TEST(CacheProtocol, AClientThatLeftHasItsWaitingRequestsDropped) {
  BlockingPool pool(8);
  CacheListener l(ListenerOptions{.one_context = true, .blocking = &pool});
  auto r = python(l, R"py(
import socket, struct
a = redis.Redis(port=port, password='admin-secret', socket_timeout=20)
# A script that tells it began, then runs for the milliseconds of its argument.
slow = ("redis.call('INCR', KEYS[1]) redis.call('PUBLISH', 'began', KEYS[1]) local t0 = redis.call('TIME') "
        "repeat local t = redis.call('TIME') until (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) > ARGV[1] * 1000")
sub = a.pubsub()
sub.subscribe('began')
assert sub.get_message(timeout=5)['type'] == 'subscribe'
def began(key):
    deadline = time.time() + 5
    while time.time() < deadline:
        m = sub.get_message(timeout=1)
        if m and m['type'] == 'message' and m['data'] == key.encode():
            return
    raise SystemExit('no script of %s began' % key)
def leave(s, how, client_id):
    if how == 'reset':
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    if how == 'kill':
        assert a.execute_command('CLIENT', 'KILL', 'ID', client_id) == 1
    s.close()
def gone(client_id):
    for _ in range(200):
        if all(c['id'] != str(client_id) for c in a.client_list()):
            return
        time.sleep(0.05)
    raise SystemExit('client %d still listed' % client_id)
def entered(how):
    s = signed_in()
    s.sendall(cmd('CLIENT', 'ID'))
    line = read_exactly(s, 3)
    while not line.endswith(b'\r\n'):
        line += read_exactly(s, 1)
    return s, int(line[1:-2])
for how, most in [('close', 2), ('reset', 1), ('kill', 2)]:
    s, client_id = entered(how)
    s.sendall(cmd('EVAL', slow, '1', how, '300') * 8)
    began(how)
    leave(s, how, client_id)
    gone(client_id)
    ran = int(a.get(how))
    assert 1 <= ran <= most, (how, ran)
for how in ['reset']:
    s, client_id = entered(how)
    holder = signed_in()
    holder.sendall(cmd('EVAL', slow, '1', 'holder', '500'))
    began('holder')
    s.sendall(cmd('INCR', 'behind-' + how) * 100)
    time.sleep(0.1)
    leave(s, how, client_id)
    assert read_exactly(holder, 5, wait=5) == b'$-1\r\n'
    gone(client_id)
    assert a.get('behind-' + how) is None, (how, a.get('behind-' + how))
    holder.close()
# A client that kills itself is answered, and nothing after that runs.
s, client_id = entered('self')
s.sendall(cmd('CLIENT', 'KILL', 'ID', str(client_id), 'SKIPME', 'no') + cmd('SET', 'after-self-kill', '1'))
assert read_until_quiet(s) == b':1\r\n'
assert a.get('after-self-kill') is None
s = signed_in()
s.sendall(cmd('EVAL', slow, '1', 'half', '100') * 3 + cmd('INCR', 'half'))
s.shutdown(socket.SHUT_WR)
got = read_exactly(s, 19, wait=10)
assert got == b'$-1\r\n' * 3 + b':4\r\n', ('answers lost after a half close', got)
s.close()
t0 = time.time()
assert redis.Redis(port=port, password='admin-secret').ping()
assert time.time() - t0 < 5
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, TenantsDoNotShareKeysOrChannels) {
  CacheListener l;
  EXPECT_EQ(cli(l.port(), "SET k one", "tenant-one"), "OK\n");
  EXPECT_EQ(cli(l.port(), "GET k", "tenant-two"), "\n");
  EXPECT_EQ(cli(l.port(), "KEYS '*'", "tenant-one"), "k\n");
  auto r = python(l, R"py(
one = redis.Redis(port=port, password='tenant-one')
two = redis.Redis(port=port, password='tenant-two')
p = one.pubsub()
p.subscribe('ch')
assert p.get_message(timeout=2)['type'] == 'subscribe'
assert two.publish('ch', 'x') == 0
assert one.publish('ch', 'y') == 1
m = p.get_message(timeout=2)
assert m['channel'] == b'ch' and m['data'] == b'y', m
# Users and pub/sub figures stay within the caller's namespace; the admin key sees them all.
p.psubscribe('n*')
assert p.get_message(timeout=2)['type'] == 'psubscribe'
admin = redis.Redis(port=port, password='admin-secret')
assert sorted(two.acl_users()) == ['token:app:k3'], two.acl_users()
assert two.acl_getuser('token:app:k2') is None
assert not any('k2' in line for line in two.acl_list()), two.acl_list()
assert sorted(admin.acl_users()) == ['key:k1', 'token:app:k2', 'token:app:k3'], admin.acl_users()
seen = lambda c: (c.info('stats')['pubsub_channels'], c.info('stats')['pubsub_patterns'], c.info('clients')['pubsub_clients'])
assert seen(two) == (0, 0, 0), seen(two)
assert seen(one) == (1, 1, 1), seen(one)
assert seen(admin) == (1, 1, 1), seen(admin)
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A connection to the listener on `port` that has sent AUTH with `secret` (its answer unread).
asio::ip::tcp::socket signed_in_socket(asio::io_context& io, unsigned short port, const std::string& secret) {
  asio::ip::tcp::socket c(io);
  c.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(c, asio::buffer("*2\r\n$4\r\nAUTH\r\n$" + std::to_string(secret.size()) + "\r\n" + secret + "\r\n"));
  return c;
}

// A connection whose key is revoked is told so at its next request and closed; the others go on.
TEST(CacheProtocol, ARevokedKeyEndsItsConnections) {
  CacheListener l;
  asio::io_context io;
  auto open = [&](const std::string& secret) { return signed_in_socket(io, l.port(), secret); };
  auto ask = [](asio::ip::tcp::socket& c, const std::string& request) {
    asio::write(c, asio::buffer(request));
    std::string got(512, '\0');
    boost::system::error_code ec;
    const std::size_t n = c.read_some(asio::buffer(got), ec);
    return ec ? std::string("<closed>") : got.substr(0, n);
  };
  const std::string get = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
  auto one = open("tenant-one");
  auto admin = open("admin-secret");
  EXPECT_EQ(ask(one, ""), "+OK\r\n");
  EXPECT_EQ(ask(admin, ""), "+OK\r\n");
  EXPECT_EQ(ask(one, get), "$-1\r\n");

  tenant_one_revoked = true;
  note_access_change();
  EXPECT_EQ(ask(one, get), "-ERR the credential this connection logged in with was revoked; connection closed\r\n");
  EXPECT_EQ(ask(one, get), "<closed>");
  EXPECT_EQ(ask(admin, get), "$-1\r\n");
  tenant_one_revoked = false;
}

// What a socket receives until the server closes it, or until `limit` passes without that
// (then "<open>" ends the text).
std::string received_until_closed(asio::ip::tcp::socket& c, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got + "<open>";
    pollfd p{c.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::recv(c.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

// A revoked key's connections that send nothing, a subscriber and a blocked pop, end with the
// revocation's error, without a request of their own: at once when it is noted here, and at
// their once-a-second look when it is not (a revocation from a primary or the cluster). What is
// published or pushed after the revocation does not reach them.
TEST(CacheProtocol, ARevokedKeyEndsItsSubscribersAndBlockedPops) {
  CacheListener l;
  asio::io_context io;
  auto open = [&](const std::string& secret) { return signed_in_socket(io, l.port(), secret); };
  // Replies are read to their known length, however they arrive.
  auto read_exactly = [](asio::ip::tcp::socket& c, std::size_t n) {
    std::string got(n, '\0');
    boost::system::error_code ec;
    asio::read(c, asio::buffer(got), ec);
    return ec ? std::string("<closed>") : got;
  };
  auto ask = [&](asio::ip::tcp::socket& c, const std::string& request, const std::string& expected) {
    asio::write(c, asio::buffer(request));
    return read_exactly(c, expected.size());
  };
  const std::string revoked = "-ERR the credential this connection logged in with was revoked; connection closed\r\n";
  // Another key of the same tenant publishes and pushes.
  const std::string publish = "*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$5\r\nafter\r\n";
  const std::string push = "*3\r\n$5\r\nRPUSH\r\n$1\r\nq\r\n$4\r\nelem\r\n";
  const std::string length = "*2\r\n$4\r\nLLEN\r\n$1\r\nq\r\n";
  for (const bool noted_here : {true, false}) {
    SCOPED_TRACE(noted_here ? "revoked here" : "revoked elsewhere");
    auto admin = open("admin-secret");
    auto other = open("tenant-one-again");
    auto subscriber = open("tenant-one");
    auto popper = open("tenant-one");
    for (auto* c : {&admin, &other, &subscriber, &popper}) EXPECT_EQ(read_exactly(*c, 5), "+OK\r\n");
    const std::string subscribed = "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n";
    EXPECT_EQ(ask(subscriber, "*2\r\n$9\r\nSUBSCRIBE\r\n$2\r\nch\r\n", subscribed), subscribed);
    EXPECT_EQ(ask(other, "*3\r\n$7\r\nPUBLISH\r\n$2\r\nch\r\n$6\r\nbefore\r\n", ":1\r\n"), ":1\r\n");
    const std::string before = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$6\r\nbefore\r\n";
    EXPECT_EQ(read_exactly(subscriber, before.size()), before);
    asio::write(popper, asio::buffer(std::string("*3\r\n$5\r\nBLPOP\r\n$1\r\nq\r\n$1\r\n0\r\n")));
    // The pop waits before the key is revoked (the admin key's CLIENT LIST shows it then).
    bool blocked = false;
    for (int i = 0; i < 100 && !blocked; ++i) {
      asio::write(admin, asio::buffer(std::string("*2\r\n$6\r\nCLIENT\r\n$4\r\nLIST\r\n")));
      std::string head;
      while (head.size() < 24 && !head.ends_with("\r\n")) head += read_exactly(admin, 1);
      ASSERT_TRUE(head.starts_with("$") && head.ends_with("\r\n")) << head;
      blocked = read_exactly(admin, std::stoul(head.substr(1)) + 2).find("cmd=blpop") != std::string::npos;
      if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(blocked);

    tenant_one_revoked = true;
    if (noted_here) {
      note_access_change();
      // The subscriber may or may not have gone by then: it is counted or not, but not served.
      const std::string counted = ask(other, publish, ":0\r\n");
      EXPECT_TRUE(counted == ":0\r\n" || counted == ":1\r\n") << counted;
      EXPECT_EQ(ask(other, push, ":1\r\n"), ":1\r\n");
    }
    const auto limit = std::chrono::seconds(5);
    EXPECT_EQ(received_until_closed(subscriber, limit), revoked);
    EXPECT_EQ(received_until_closed(popper, limit), revoked);
    if (!noted_here) EXPECT_EQ(ask(other, push, ":1\r\n"), ":1\r\n");
    EXPECT_EQ(ask(other, length, ":1\r\n"), ":1\r\n");
    EXPECT_EQ(ask(other, "*2\r\n$3\r\nDEL\r\n$1\r\nq\r\n", ":1\r\n"), ":1\r\n");
    tenant_one_revoked = false;
  }
}

TEST(CacheProtocol, PipelinesAndTransactions) {
  CacheListener l;
  auto r = python(l, R"py(
c = redis.Redis(port=port, password='admin-secret')
other = redis.Redis(port=port, password='admin-secret')
p = c.pipeline(transaction=False)
for i in range(500):
    p.incr('n')
p.get('n')
out = p.execute()
assert out[:3] == [1, 2, 3] and out[-1] == b'500', out[-3:]
# The pipeline's last command shows in CLIENT LIST.
assert [e['cmd'] for e in other.client_list() if e['cmd'] != 'client'] == ['get'], other.client_list()

# MULTI/EXEC runs the queue; a write by another client to a watched key empties it.
with c.pipeline() as t:
    t.set('a', 1).incr('a').get('a')
    assert t.execute() == [True, 2, b'2']
with c.pipeline() as t:
    t.watch('a')
    other.set('a', 10)
    t.multi()
    t.incr('a')
    try:
        t.execute()
        raise SystemExit('watched write did not abort')
    except redis.WatchError:
        pass
assert c.get('a') == b'10'
with c.pipeline() as t:
    t.watch('a')
    t.multi()
    t.incr('a')
    assert t.execute() == [11]

# A refused command while queueing aborts the whole transaction.
raw = c.connection_pool.get_connection('x')
raw.send_command('MULTI'); assert raw.read_response() == b'OK'
raw.send_command('SET', 'q', '1'); assert raw.read_response() == b'QUEUED'
raw.send_command('NOSUCH'); 
try:
    raw.read_response(); raise SystemExit('unknown command queued')
except redis.ResponseError as e:
    assert str(e).startswith("unknown command 'nosuch'"), e
raw.send_command('EXEC')
try:
    raw.read_response(); raise SystemExit('exec ran')
except redis.ResponseError as e:
    assert 'Transaction discarded because of previous errors' in str(e), e
assert c.get('q') is None
# SELECT queued in a transaction moves the connection once it ran.
raw.send_command('MULTI'); raw.read_response()
raw.send_command('SELECT', '3'); raw.read_response()
raw.send_command('SET', 'in3', 'x'); raw.read_response()
raw.send_command('EXEC'); assert raw.read_response() == [b'OK', b'OK']
raw.send_command('GET', 'in3'); assert raw.read_response() == b'x'
# A plain command after a SELECT runs in the newly selected database.
raw.send_command('SELECT', '0'); assert raw.read_response() == b'OK'
raw.send_command('GET', 'in3'); assert raw.read_response() is None
raw.send_command('SELECT', '3'); assert raw.read_response() == b'OK'
raw.send_command('GET', 'in3'); assert raw.read_response() == b'x'
raw.send_command('SELECT', '16')
try:
    raw.read_response(); raise SystemExit('select 16')
except redis.ResponseError as e:
    assert str(e) == 'DB index is out of range'
assert c.get('in3') is None

# A request larger than many reads, and requests cut anywhere between two sends.
big = b'x' * (3 << 20)
assert c.set('big', big) and c.get('big') == big
import socket
s = socket.create_connection(('127.0.0.1', port))
wire = b'AUTH admin-secret\r\n' + b'*2\r\n$4\r\nINCR\r\n$3\r\ncut\r\n' * 200
for i in range(0, len(wire), 7):
    s.sendall(wire[i:i + 7])
want = b'+OK\r\n' + b''.join(b':%d\r\n' % i for i in range(1, 201))
got = read_exactly(s, len(want))
assert got == want, got[-40:]
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A client that sends its whole pipeline before it reads an answer (as redis-py does) is served
// even when both the requests and the replies are larger than the sockets hold.
TEST(CacheProtocol, APipelineSentWholeBeforeReadingIsAnswered) {
  CacheListener l;
  auto r = python(l, R"py(
s = signed_in()
arg = b'e' * 1000
n = 20000
s.settimeout(10)
s.sendall(cmd('ECHO', arg) * n)
one = b'$1000\r\n' + arg + b'\r\n'
assert read_exactly(s, len(one) * n, 10) == one * n
s.sendall(cmd('PING'))
assert read_exactly(s, 7) == b'+PONG\r\n'
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A pipeline's plain commands are run together; one that blocks holds back the rest, which run
// only after it was answered, in order, and each shows in MONITOR as it runs.
TEST(CacheProtocol, PipelinedCommandsAfterABlockedOneWaitForIt) {
  CacheListener l;
  auto r = python(l, R"py(
import socket
read = read_exactly
c = redis.Redis(port=port, password='admin-secret')
c.ping()
m = socket.create_connection(('127.0.0.1', port))
m.sendall(b'AUTH admin-secret\r\nMONITOR\r\n')
assert read(m, 10) == b'+OK\r\n+OK\r\n'
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\n' + b'INCR n\r\n' * 3 +
          b'BLPOP w 5\r\nLLEN w\r\nINCR n\r\nLPUSH n x\r\nINCR n\r\n')
first = b'+OK\r\n:1\r\n:2\r\n:3\r\n'
assert read(s, len(first)) == first
time.sleep(0.3)
assert c.get('n') == b'3'
c.rpush('w', 'a', 'b')
wrong = b'-WRONGTYPE Operation against a key holding the wrong kind of value\r\n'
rest = b'*2\r\n$1\r\nw\r\n$1\r\na\r\n:1\r\n:4\r\n' + wrong + b':5\r\n'
assert read(s, len(rest)) == rest
time.sleep(0.3)
lines = read_until_quiet(m)
names = [x.split(b'] ', 1)[1].split(b' ')[0] for x in lines.split(b'\r\n') if b'] ' in x]
assert names == [b'"INCR"', b'"INCR"', b'"INCR"', b'"BLPOP"', b'"GET"', b'"RPUSH"',
                 b'"LLEN"', b'"INCR"', b'"LPUSH"', b'"INCR"'], names
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// The listener deals connections over two contexts in turn, and each goes on at its database's
// home once logged in, so every second connection here moves after its login. What it sent
// before and after the login in the same packet is answered in order, and messages and wake-ups
// from other connections reach it where it went.
TEST(CacheProtocol, ConnectionsMovedToTheirDatabasesContextServeAsBefore) {
  CacheListener l;
  auto r = python(l, R"py(
import socket
read = read_exactly
def connect():
    return socket.create_connection(('127.0.0.1', port))
a = connect()
a.sendall(b'AUTH admin-secret\r\n')
assert read(a, 5) == b'+OK\r\n'
b = connect()
b.sendall(b'PING\r\nAUTH admin-secret\r\nSET k v\r\nGET k\r\nSUBSCRIBE ch\r\n')
want = b'+PONG\r\n+OK\r\n+OK\r\n$1\r\nv\r\n*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n'
assert read(b, len(want)) == want
a.sendall(b'PUBLISH ch hi\r\n')
assert read(a, 4) == b':1\r\n'
msg = b'*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n'
assert read(b, len(msg)) == msg
c = connect()
d = connect()
d.sendall(b'HELLO 3 AUTH default admin-secret\r\nBLPOP q 5\r\n')
hello = read_until_quiet(d, 0.5)
assert hello.startswith(b'%') and b'proto' in hello, hello
a.sendall(b'LPUSH q x\r\n')
assert read(a, 4) == b':1\r\n'
popped = b'*2\r\n$1\r\nq\r\n$1\r\nx\r\n'
assert read(d, len(popped)) == popped
c.sendall(b'AUTH admin-secret\r\nCLIENT LIST\r\n')
listed = read_until_quiet(c, 0.5)
assert listed.startswith(b'+OK\r\n$') and listed.count(b'id=') == 4, listed
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, PublishReachesSubscribersAndPatterns) {
  CacheListener l;
  auto r = python(l, R"py(
c = redis.Redis(port=port, password='admin-secret')
sub = redis.Redis(port=port, password='admin-secret').pubsub()
sub.psubscribe('news.*')
sub.subscribe('news.1')
kinds = [sub.get_message(timeout=2) for _ in range(2)]
assert [k['type'] for k in kinds] == ['psubscribe', 'subscribe'], kinds
assert [k['data'] for k in kinds] == [1, 2], kinds
assert c.publish('news.1', 'hi') == 2
m1 = sub.get_message(timeout=2); m2 = sub.get_message(timeout=2)
assert m1['type'] == 'message' and m1['data'] == b'hi', m1
assert m2['type'] == 'pmessage' and m2['pattern'] == b'news.*', m2
assert c.pubsub_numpat() == 1 and c.pubsub_numsub('news.1') == [(b'news.1', 1)]
# A subscribed RESP2 connection may only manage its subscriptions.
sub.unsubscribe(); sub.punsubscribe()
time.sleep(0.2)
assert c.publish('news.1', 'gone') == 0
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
  // The subscribe-mode refusal names the command in lower case.
  auto raw = python(l, R"py(
import socket
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\nSUBSCRIBE a a\r\nGet k\r\nPING\r\nUNSUBSCRIBE\r\nUNSUBSCRIBE\r\n')
time.sleep(0.5)
out = s.recv(65536)
want = (b'+OK\r\n' + b'*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n' * 2 +
        b"-ERR Can't execute 'get': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context\r\n"
        b'*2\r\n$4\r\npong\r\n$0\r\n\r\n*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:0\r\n*3\r\n$11\r\nunsubscribe\r\n$-1\r\n:0\r\n')
assert out == want, out
)py");
  EXPECT_EQ(raw.out, "OK\n") << raw.out;
}

// A subscriber that stops reading is dropped once its unread messages pass the outbox's
// bound; one that reads gets every message, however large, and so do other clients.
TEST(CacheProtocol, ASubscriberThatStopsReadingIsDropped) {
  CacheListener l;
  auto r = python(l, R"py(
import socket
c = redis.Redis(port=port, password='admin-secret')
stalled = socket.socket()
stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stalled.connect(('127.0.0.1', port))
stalled.sendall(cmd('AUTH', 'admin-secret') + cmd('SUBSCRIBE', 'feed'))
reader = c.pubsub()
reader.subscribe('feed')
assert reader.get_message(timeout=2)['type'] == 'subscribe'
time.sleep(0.3)
big = b'x' * (1 << 20)
counts = []
for i in range(200):
    counts.append(c.publish('feed', big))
    m = reader.get_message(timeout=5)
    assert m is not None and m['data'] == big, (i, m)
    if counts[-1] == 1: break
assert counts[0] == 2 and counts[-1] == 1, (len(counts), counts[-3:])
assert c.publish('feed', b'x' * (40 << 20)) == 1
m = reader.get_message(timeout=10)
assert m is not None and len(m['data']) == 40 << 20
# The stalled connection was closed by the server: what it still holds ends in end of stream.
stalled.settimeout(5)
while stalled.recv(1 << 20): pass
assert c.set('after', 'ok') and c.get('after') == b'ok'
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, BlockingPopsWakeOnWrite) {
  CacheListener l;
  auto r = python(l, R"py(
c = redis.Redis(port=port, password='admin-secret')
pusher = redis.Redis(port=port, password='admin-secret')
def push():
    time.sleep(0.3)
    pusher.rpush('q', 'job')
threading.Thread(target=push).start()
start = time.time()
assert c.blpop('q', timeout=5) == (b'q', b'job')
assert time.time() - start < 3
# Nobody writes: the timeout answers null after about its length.
start = time.time()
assert c.blpop('empty', timeout=0.5) is None
assert 0.4 < time.time() - start < 3
# A client that disconnected while blocked takes nothing.
import socket
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\nBLPOP gone 0\r\n')
time.sleep(0.3)
s.close()
time.sleep(0.3)
pusher.rpush('gone', 'kept')
time.sleep(0.3)
assert c.lrange('gone', 0, -1) == [b'kept'], c.lrange('gone', 0, -1)
# A timeout longer than the clock can count waits until the push, as one of 0 does.
for args, push in ((('BLPOP', 'far', 'inf'), lambda: pusher.rpush('far', 'x')),
                   (('BRPOP', 'far', '1e10'), lambda: pusher.rpush('far', 'y')),
                   (('XREAD', 'BLOCK', '9223372036854775807', 'STREAMS', 'fs', '$'),
                    lambda: pusher.xadd('fs', {'f': 'v'}))):
    got = []
    waiter = redis.Redis(port=port, password='admin-secret')
    t = threading.Thread(target=lambda a=args: got.append(waiter.execute_command(*a)))
    t.start()
    t.join(0.5)
    assert t.is_alive() and got == [], (args, got)
    push()
    t.join(5)
    assert got and got[0], (args, got)
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// With many connections busy on each context, its thread naps between polling turns: requests,
// pushed messages and a blocked command's wake-up that land during a nap are all still served.
// A blocked pop, move or stream read whose key a transaction leaves holding another kind waits
// on for the next push, as Redis does; CLIENT UNBLOCK ends a wait as its timeout would, or with UNBLOCKED.
TEST(CacheProtocol, BlockedPopsWaitThroughOtherKindsAndUnblock) {
  CacheListener l;
  auto r = python(l, R"py(
other = redis.Redis(port=port, password='admin-secret')
def blocked(command, *args):
    c = redis.Redis(port=port, password='admin-secret')
    cid = c.client_id()
    got = []
    def run():
        try:
            got.append(c.execute_command(command, *args))
        except redis.ResponseError as e:
            got.append('error: %s' % e)
    t = threading.Thread(target=run)
    t.start()
    time.sleep(0.3)
    return cid, t, got
popped = lambda got: list(got[:2]) == [b'k', b'real']
for args, fill, push, took in (
        (('BLPOP', 'k', 0), lambda p: p.rpush('k', 'x'), lambda: other.rpush('k', 'real'), popped),
        (('BZPOPMIN', 'k', 0), lambda p: p.zadd('k', {'x': 1}), lambda: other.zadd('k', {'real': 1}), popped),
        (('XREAD', 'BLOCK', 0, 'STREAMS', 'k', '$'), lambda p: p.xadd('k', {'f': 'x'}),
         lambda: other.xadd('k', {'f': 'real'}), lambda got: got[0][0] == b'k' and got[0][1][0][1] == {b'f': b'real'}),
        (('BLMOVE', 'k', 'to', 'LEFT', 'LEFT', 0), lambda p: p.rpush('k', 'x'), lambda: other.rpush('k', 'real'),
         lambda got: got == b'real')):
    other.delete('k')
    cid, t, got = blocked(*args)
    p = other.pipeline(transaction=True)
    fill(p)
    p.delete('k'); p.set('k', 'string'); p.execute()
    t.join(0.5)
    assert t.is_alive() and got == [], (args, got)
    other.delete('k'); push()
    t.join(5)
    assert got and took(got[0]), (args, got)
cid, t, got = blocked('BLPOP', 'none', 0)
assert other.execute_command('CLIENT', 'UNBLOCK', cid) == 1
t.join(5)
assert got == [None], got
cid, t, got = blocked('BLPOP', 'none', 0)
assert other.execute_command('CLIENT', 'UNBLOCK', cid, 'ERROR') == 1
t.join(5)
assert got == ['error: UNBLOCKED client unblocked via CLIENT UNBLOCK'], got
assert other.execute_command('CLIENT', 'UNBLOCK', cid) == 0
assert other.execute_command('CLIENT', 'UNBLOCK', other.client_id()) == 0
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, ManyBusyConnectionsAreAllServed) {
  CacheListener l;
  auto r = python(l, R"py(
clients = [redis.Redis(port=port, password='admin-secret') for _ in range(12)]
for c in clients: c.ping()
sub = clients[0].pubsub()
sub.subscribe('news')
assert sub.get_message(timeout=5)['type'] == 'subscribe'
errors = []
def work(i, c):
    try:
        for n in range(1, 301):
            assert c.incr(f'n{i}') == n
            assert c.get(f'n{i}') == str(n).encode()
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=work, args=(i, c)) for i, c in enumerate(clients[2:])]
for t in threads: t.start()
got = []
def pop(): got.append(clients[1].blpop('jobs', timeout=10))
popper = threading.Thread(target=pop)
popper.start()
time.sleep(0.2)
pusher = redis.Redis(port=port, password='admin-secret')
pusher.rpush('jobs', 'j1')
assert pusher.publish('news', 'hello') == 1
for t in threads: t.join()
popper.join()
assert not errors, errors
assert got == [(b'jobs', b'j1')], got
m = sub.get_message(timeout=5)
assert m and m['data'] == b'hello', m
assert pusher.mget([f'n{i}' for i in range(10)]) == [b'300'] * 10
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, ScriptsRunThroughTheConnection) {
  CacheListener l;
  auto r = python(l, R"py(
c = redis.Redis(port=port, password='admin-secret')
assert c.eval("redis.call('SET', KEYS[1], ARGV[1]); return redis.call('GET', KEYS[1])", 1, 'sk', 'v1') == b'v1'
c.config_set('lua-time-limit', 200)
start = time.time()
try:
    c.eval('while true do end', 0)
    raise SystemExit('runaway script returned')
except redis.ResponseError as e:
    pass
assert time.time() - start < 10
assert c.ping()
# Function libraries: loaded by an admin, called by anyone with the caller's own keys.
lib = "#!lua name=counters\nredis.register_function('bump', function(keys) return redis.call('INCR', keys[1]) end)"
assert c.execute_command('FUNCTION', 'LOAD', lib) == b'counters'
assert c.fcall('bump', 1, 'n') == 1 and c.fcall('bump', 1, 'n') == 2
t = redis.Redis(port=port, password='tenant-one')
assert t.fcall('bump', 1, 'n') == 1
try:
    t.execute_command('FUNCTION', 'LOAD', 'REPLACE', lib); raise SystemExit('tenant replaced a library')
except redis.ResponseError as e:
    assert "no permissions to run the 'function|load'" in str(e), e
# Scripts see no host libraries.
for lib in ('os', 'io', 'require', 'loadfile', 'dofile', 'debug'):
    assert c.eval("return type(rawget(_G, '%s'))" % lib, 0) == b'nil', lib
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, ClientRegistryMonitorAndReplyModes) {
  CacheListener l;
  auto r = python(l, R"py(
import socket
c = redis.Redis(port=port, password='admin-secret')
me = c.client_id()
assert c.client_getname() is None
c.client_setname('worker')
assert c.client_getname() == 'worker'
info = c.client_info()
assert info['name'] == 'worker' and info['cmd'] == 'client' and info['resp'] == '2', info
try:
    c.client_setname('has space'); raise SystemExit('name with space')
except redis.ResponseError as e:
    assert 'cannot contain spaces' in str(e)
# A tenant sees only itself and may not kill.
t = redis.Redis(port=port, password='tenant-one')
assert len(t.client_list()) == 1
try:
    t.client_kill_filter(_id=me); raise SystemExit('tenant killed')
except redis.ResponseError as e:
    assert str(e).startswith("this user has no permissions to run the 'client|kill'"), e

# KILL TYPE pubsub closes only subscribed clients.
sub = redis.Redis(port=port, password='admin-secret').pubsub()
sub.subscribe('x'); sub.get_message(timeout=2)
plain = redis.Redis(port=port, password='admin-secret'); plain.ping()
assert c.execute_command('CLIENT', 'KILL', 'TYPE', 'pubsub') == 1
assert plain.ping()
assert c.execute_command('CLIENT', 'KILL', 'TYPE', 'master') == 0
assert not c.execute_command('CLIENT', 'LIST', 'TYPE', 'replica')

# MONITOR shows every command with its arguments quoted; credentials and line breaks never
# appear as they were sent.
m = socket.create_connection(('127.0.0.1', port))
m.sendall(b'AUTH admin-secret\r\nMONITOR\r\n')
time.sleep(0.3)
m.recv(100)
c.set('k', 'a"b\r\n+FAKE')
c.execute_command('AUTH', 'admin-secret')
time.sleep(0.3)
lines = m.recv(65536).split(b'\r\n')
setline = [x for x in lines if b'"SET"' in x][0]
assert setline.startswith(b'+') and setline.endswith(b'"SET" "k" "a\\"b\\r\\n+FAKE"'), setline
assert b' [0 127.0.0.1:' in setline
authline = [x for x in lines if b'"AUTH"' in x][0]
assert b'admin-secret' not in authline, authline

# CLIENT REPLY OFF writes nothing until ON; SKIP drops the next reply only.
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\nCLIENT REPLY OFF\r\nPING\r\nCLIENT REPLY ON\r\nCLIENT REPLY SKIP\r\nECHO a\r\nECHO b\r\n')
time.sleep(0.5)
assert s.recv(65536) == b'+OK\r\n+OK\r\n+OK\r\n$1\r\nb\r\n'
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, ErrorRepliesNeverCarryLineBreaks) {
  CacheListener l;
  auto r = python(l, R"py(
import socket
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\n*2\r\n$11\r\nNOPE\r\n+OK\r\n\r\n$3\r\na\nb\r\nPING\r\n')
want = b"+OK\r\n-ERR unknown command 'nope  +ok  ', with args beginning with: 'a b'\r\n+PONG\r\n"
out = read_exactly(s, len(want), 10)
assert out == want, out
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

TEST(CacheProtocol, ServesOverTls) {
  tarvik_test::TempDir keys;
  auto cert = keys.path() / "cert.pem", key = keys.path() / "key.pem";
  ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-keyout " + key.string() + " -out " + cert.string()).status, 0);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert.string());
  tls->use_private_key_file(key.string(), asio::ssl::context::pem);
  CacheListener l(tls);
  EXPECT_EQ(cli(l.port(), "--tls --insecure SET k v"), "OK\n");
  EXPECT_EQ(cli(l.port(), "--tls --insecure GET k"), "v\n");
  // A client that does not speak TLS gets nothing.
  EXPECT_NE(cli(l.port(), "PING", ""), "PONG\n");
}

// The executable starts the listener from --cache-listen and logs clients in with the same
// keys as the HTTP API: a database's key reaches that database's cache, the server admin key
// reaches none.
TEST(CacheProtocol, ServeLogsInWithDatabaseKeys) {
  tarvik_test::Server s({"--cache-listen", "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  auto out = s.wait_for_output("Redis protocol (Skelmet) listening");
  ASSERT_TRUE(out) << s.output();
  auto at = out->find("listening addr=127.0.0.1:", out->find("Redis protocol"));
  ASSERT_NE(at, std::string::npos) << *out;
  auto port = static_cast<unsigned short>(std::stoi(out->substr(at + 25)));
  const std::string shop_key = tarvik_test::make_database_key(s.port(), s.admin_key());
  ASSERT_FALSE(shop_key.empty());

  EXPECT_EQ(cli(port, "PING", ""), "PONG\n");
  EXPECT_EQ(cli(port, "GET k", ""), "NOAUTH Authentication required.\n\n");
  EXPECT_NE(cli(port, "GET k", "tk_nothing").find("WRONGPASS invalid username-password pair"), std::string::npos);
  EXPECT_NE(cli(port, "GET k", s.admin_key()).find("use a database's connection secret, not a server key"),
            std::string::npos);
  EXPECT_EQ(cli(port, "SET k v", shop_key), "OK\n");
  EXPECT_EQ(cli(port, "GET k", shop_key), "v\n");
  EXPECT_NE(cli(port, "CLIENT INFO", shop_key).find("user=key:"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(s.data_dir() / "databases" / "shop-cache.tarvik"));
}

unsigned short cache_port_of(tarvik_test::Server& s) {
  auto out = s.wait_for_output("Redis protocol (Skelmet) listening");
  if (!out) return 0;
  auto at = out->find("listening addr=127.0.0.1:", out->find("Redis protocol"));
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(out->substr(at + 25)));
}

// A cache whose snapshot keeps failing on a full disk is tried again at every pass, once a
// second; the log names the failure once, not at every pass, and names its end.
TEST(CacheProtocol, AFailingSnapshotIsLoggedOnceNotEverySecond) {
  tarvik_test::TempDir base;
  const auto dir = base.path() / "data";
  const auto small = dir / "databases";
  std::filesystem::create_directories(small);
  const std::string admin = tarvik_test::init_data_dir(dir);
  ASSERT_FALSE(admin.empty());
  tarvik_test::SmallDisk disk(small, "8m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount (needs root): " << disk.error();
  tarvik_test::Server s(tarvik_test::ServeOptions{.args = {"--cache-listen", "127.0.0.1:0"},
                                                  .env = {{"TARVIK_NO_HARDEN", "1"}},
                                                  .data_dir = dir,
                                                  .init = false});
  ASSERT_TRUE(s.started()) << s.output();
  const unsigned short port = cache_port_of(s);
  ASSERT_NE(port, 0) << s.output();
  const std::string secret = tarvik_test::make_database_key(s.port(), admin);
  ASSERT_FALSE(secret.empty());
  auto r = python_in(base.path(), port, "secret = '" + secret + "'\n" + R"py(
import errno, os
s = signed_in(secret)
s.sendall(cmd('SET', 'first', 'v'))
assert read_exactly(s, 5) == b'+OK\r\n'
with open(os.path.join(sys.argv[2], 'filler'), 'wb', buffering=0) as f:
    try:
        while True:
            f.write(b'x' * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
def send(key, value):
    s.sendall(cmd('SET', key, value))
    reply = b''
    while not reply.endswith(b'\r\n'):
        reply += read_exactly(s, 1)
    return reply
assert any(send('k%d' % i, 'x' * 1000).startswith(b'-MISCONF') for i in range(400))
)py",
                     small.string());
  ASSERT_EQ(r.out, "OK\n") << r.out;
  ASSERT_TRUE(s.wait_for_output("cache snapshot failed")) << s.output();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string out = s.output();
  const auto first = out.find("cache snapshot failed");
  EXPECT_EQ(out.find("cache snapshot failed", first + 1), std::string::npos) << out;
  std::filesystem::remove(small / "filler");
  EXPECT_TRUE(s.wait_for_output("cache snapshot saved again")) << s.output();
}

// SIGTERM while a script runs on past its fiber's budget: the stop waits for the script (here
// ended by its time limit), and its client gets the answer rather than a closed connection.
TEST(CacheProtocol, AStopWaitsForTheAnswerOfARunningScript) {
  tarvik_test::Server s({"--cache-listen", "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  const unsigned short port = cache_port_of(s);
  ASSERT_NE(port, 0) << s.output();
  const std::string shop_key = tarvik_test::make_database_key(s.port(), s.admin_key());
  ASSERT_FALSE(shop_key.empty());
  asio::io_context io;
  auto c = signed_in_socket(io, port, shop_key);
  auto answer = [&c](const std::string& request) {
    asio::write(c, asio::buffer(request));
    std::string got(512, '\0');
    boost::system::error_code ec;
    const std::size_t n = c.read_some(asio::buffer(got), ec);
    return ec ? std::string("<closed>") : got.substr(0, n);
  };
  ASSERT_EQ(answer(""), "+OK\r\n");
  ASSERT_EQ(answer("*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$14\r\nlua-time-limit\r\n$4\r\n1000\r\n"), "+OK\r\n");
  const std::string script = "redis.call('SET', 'written', '1') while true do end";
  asio::write(c, asio::buffer("*3\r\n$4\r\nEVAL\r\n$" + std::to_string(script.size()) + "\r\n" + script +
                              "\r\n$1\r\n0\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = -2;
  std::thread stop([&] { status = s.stop(SIGTERM, std::chrono::seconds(30)); });
  const std::string got = received_until_closed(c, std::chrono::seconds(30));
  stop.join();
  EXPECT_EQ(status, 0) << s.output();
  EXPECT_TRUE(got.starts_with("-") && got.find("lua-time-limit") != std::string::npos && got.ends_with("\r\n"))
      << got;
}

// On a full disk the cache acknowledges no write its journal could not keep: writes answer
// MISCONF while reads go on, they are taken again once there is room, and after a SIGKILL the
// restarted server holds every write it acknowledged.
TEST(CacheProtocol, AFullDiskRefusesWritesAndLosesNothingAcknowledged) {
  tarvik_test::TempDir base;
  const auto dir = base.path() / "data";
  const auto small = dir / "databases";
  std::filesystem::create_directories(small);
  const std::string admin = tarvik_test::init_data_dir(dir);
  ASSERT_FALSE(admin.empty());
  ASSERT_TRUE(std::filesystem::is_empty(small));
  tarvik_test::SmallDisk disk(small, "8m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount (needs root): " << disk.error();
  const std::string body = R"py(
import errno, os, socket
acked = {}
filler = os.path.join(sys.argv[2], 'filler')
def fill():
    with open(filler, 'wb', buffering=0) as f:
        try:
            while True:
                f.write(b'x' * 65536)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
def send(s, key, value):
    s.sendall(cmd('SET', key, value))
    reply = b''
    while not reply.endswith(b'\r\n'):
        reply += read_exactly(s, 1)
    if reply == b'+OK\r\n':
        acked[key] = value
    return reply
s = signed_in(secret)
assert send(s, 'first', 'v') == b'+OK\r\n'
fill()
os.truncate(filler, max(0, os.path.getsize(filler) - 65536))
replies = [send(s, 'k%d' % i, 'v%d' % i + 'x' * 1000) for i in range(400)]
refused = [r for r in replies if r != b'+OK\r\n']
assert refused and all(r.startswith(b'-MISCONF Errors writing to the journal: No space left on device') for r in refused), set(refused)
assert replies[-1].startswith(b'-MISCONF'), replies[-1]
s.sendall(cmd('GET', 'first'))
assert read_exactly(s, 7) == b'$1\r\nv\r\n'
os.remove(filler)
deadline = time.time() + 10
while send(s, 'again', 'v') != b'+OK\r\n':
    assert time.time() < deadline, 'writes did not resume'
    time.sleep(0.2)
for i in range(50):
    assert send(s, 'after%d' % i, 'w%d' % i) == b'+OK\r\n'
open(sys.argv[3], 'w').write(repr(acked))
)py";
  std::string secret;
  std::filesystem::path acked_file = base.path() / "acked.txt";
  {
    tarvik_test::Server s(tarvik_test::ServeOptions{.args = {"--cache-listen", "127.0.0.1:0"},
                                                    .env = {{"TARVIK_NO_HARDEN", "1"}},
                                                    .data_dir = dir,
                                                    .init = false});
    ASSERT_TRUE(s.started()) << s.output();
    const unsigned short port = cache_port_of(s);
    ASSERT_NE(port, 0) << s.output();
    secret = tarvik_test::make_database_key(s.port(), admin);
    ASSERT_FALSE(secret.empty());
    auto r = python_in(base.path(), port, "secret = " + std::string("'") + secret + "'\n" + body,
                       small.string() + " " + acked_file.string());
    ASSERT_EQ(r.out, "OK\n") << r.out;
    s.stop(SIGKILL);
  }
  tarvik_test::Server s(tarvik_test::ServeOptions{.args = {"--cache-listen", "127.0.0.1:0"},
                                                  .env = {{"TARVIK_NO_HARDEN", "1"}},
                                                  .data_dir = dir,
                                                  .init = false});
  ASSERT_TRUE(s.started()) << s.output();
  const unsigned short port = cache_port_of(s);
  ASSERT_NE(port, 0) << s.output();
  auto r = python_in(base.path(), port, "secret = '" + secret + "'\n" + R"py(
import ast
acked = ast.literal_eval(open(sys.argv[2]).read())
assert len(acked) > 51, len(acked)
c = redis.Redis(port=port, password=secret)
got = c.mget(list(acked))
lost = [k for k, v in zip(acked, got) if v != acked[k].encode()]
assert not lost, (len(lost), len(acked), lost[:5])
)py", acked_file.string());
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// With only the server's certificate given (--tls-cert), the cache listener speaks TLS with it
// too, as the PostgreSQL and Kafka listeners do: a key sent with AUTH never crosses in the clear.
TEST(CacheProtocol, ServeTakesTheServersCertificateForCacheClients) {
  tarvik_test::TempDir keys;
  auto cert = keys.path() / "cert.pem", key = keys.path() / "key.pem";
  ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-keyout " + key.string() + " -out " + cert.string()).status, 0);
  tarvik_test::Server s({"--cache-listen", "127.0.0.1:0", "--tls-cert", cert.string(), "--tls-key", key.string()},
                        {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  auto out = s.wait_for_output("Redis protocol (Skelmet) listening");
  ASSERT_TRUE(out) << s.output();
  auto at = out->find("listening addr=127.0.0.1:", out->find("Redis protocol"));
  ASSERT_NE(at, std::string::npos) << *out;
  auto port = static_cast<unsigned short>(std::stoi(out->substr(at + 25)));
  auto made = shell("curl -sk -X POST https://127.0.0.1:" + std::to_string(s.port()) +
                    "/v1/databases -H 'authorization: Bearer " + s.admin_key() + "' -d '{\"name\":\"shop\"}'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("\"key\":\"([^\"]*)\""))) << made.out;
  const std::string shop_key = m[1];
  EXPECT_EQ(cli(port, "--tls --insecure SET k v", shop_key), "OK\n");
  EXPECT_EQ(cli(port, "--tls --insecure GET k", shop_key), "v\n");
  const std::string clear = cli(port, "GET k", shop_key);
  EXPECT_EQ(clear.find("v\n"), std::string::npos) << clear;
  EXPECT_EQ(clear.find("OK"), std::string::npos) << clear;
}

}  // namespace

// What redis-cli and redis-py users found different from redis-server 7.0, with redis-server's
// answers as the expected ones.
TEST(CacheProtocol, AnswersAsRedisGivesThem) {
  CacheListener l;
  auto r = python(l, R"py(
import socket
c = redis.Redis(port=port, password='admin-secret')
def talk(data, expect):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'AUTH admin-secret\r\n' + data)
    got = read_exactly(s, 5 + len(expect))[5:]
    s.close()
    assert got == expect, (data, got)
# HRANDFIELD WITHVALUES: pairs in RESP3, flat in RESP2.
c.hset('h', mapping={'a': '1', 'b': '2'})
pairs = b'*2\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n'
hello = socket.create_connection(('127.0.0.1', port))
hello.sendall(b'HELLO 3 AUTH default admin-secret\r\n')
time.sleep(0.3)
read_until_quiet(hello, 0.5)
hello.sendall(b'HRANDFIELD h 2 WITHVALUES\r\n')
assert read_exactly(hello, len(pairs)) == pairs
assert c.execute_command('HRANDFIELD', 'h', '2', 'WITHVALUES') == [b'a', b'1', b'b', b'2']
# Blank lines and *0 between commands get no answer.
talk(b'\r\nPING\r\n   \r\n*0\r\nPING\r\n', b'+PONG\r\n+PONG\r\n')
# XGROUP SETID rewinds with - and takes ENTRIESREAD -1 as not known.
c.xadd('s', {'a': '1'}, id='1-1')
c.xgroup_create('s', 'g', id='$', entries_read=1)
assert c.execute_command('XGROUP', 'SETID', 's', 'g', '-') == b'OK'
g = c.xinfo_groups('s')[0]
assert g['last-delivered-id'] == b'0-0' and g['entries-read'] is None, g
assert c.execute_command('XGROUP', 'SETID', 's', 'g', '+', 'ENTRIESREAD', '-1') == b'OK'
assert c.xinfo_groups('s')[0]['last-delivered-id'] == b'18446744073709551615-18446744073709551615'
try:
    c.execute_command('XGROUP', 'SETID', 's', 'g', '1-1', 'ENTRIESREAD', '-5')
    raise SystemExit('ENTRIESREAD -5 taken')
except redis.ResponseError as e:
    assert str(e) == 'value for ENTRIESREAD must be positive or -1', e
# XADD 0-0 is refused and leaves no stream behind.
try:
    c.xadd('fresh', {'a': '1'}, id='0-0')
    raise SystemExit('0-0 taken')
except redis.ResponseError as e:
    assert 'must be greater than 0-0' in str(e) and c.exists('fresh') == 0, e
# FUNCTION LOAD reads the engine's name and the name key without regard to case.
for head in ('#!LUA name=caps', '#!lua NAME=caps2'):
    lib = head.split('=')[1]
    assert c.execute_command('FUNCTION', 'LOAD', head + '\nredis.register_function("f_%s", function() return 7 end)' % lib) == lib.encode()
assert c.execute_command('FCALL', 'f_caps2', '0') == 7
# cjson: what a script encodes reads back the same, sparse arrays as Redis writes them.
assert c.eval("""
local t = {name='x', n=42, f=2.5, list={1, 2, {a='b'}}, map={k='v', inner={1, 'two'}}}
local back = cjson.decode(cjson.encode(t))
return {back.name, back.n, tostring(back.f), back.list[3].a, back.map.inner[2], cjson.encode({[1]='a', [3]='c'})}
""", 0) == [b'x', 42, b'2.5', b'b', b'two', b'["a",null,"c"]']
# A blocking command in a script is refused at once; a client waiting in BLPOP is counted.
start = time.time()
try:
    c.eval("return redis.call('BLPOP', 'none', 5)", 0)
    raise SystemExit('BLPOP ran in a script')
except redis.ResponseError as e:
    assert str(e) == 'This Redis command is not allowed from script', e
assert time.time() - start < 2
waiter = threading.Thread(target=lambda: redis.Redis(port=port, password='admin-secret').blpop('none', 2))
waiter.start()
time.sleep(0.5)
assert c.info('clients')['blocked_clients'] == 1, c.info('clients')
waiter.join()
assert c.info('clients')['blocked_clients'] == 0
# A subscriber under CLIENT REPLY OFF still has its subscription confirmed.
talk(b'CLIENT REPLY OFF\r\nSUBSCRIBE ch\r\n', b'*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n')
# A length line that runs on without its end is refused long before 1 MiB.
s = socket.create_connection(('127.0.0.1', port))
s.sendall(b'AUTH admin-secret\r\n*1\r\n$')
try:
    for i in range(16):
        s.sendall(b'9' * 65536)
except OSError:
    pass
got = read_until_quiet(s)
assert got.endswith(b'-ERR Protocol error: too big bulk count string\r\n'), got
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// What redis-py meets in scripts, functions and streams, with redis-server 7.0's answers as the
// expected ones: scripts make and read no globals that are not there, commands that would wait
// are refused or answer at once, and XADD keeps an id written out with the largest sequence.
TEST(CacheProtocol, RedisPyScriptsFunctionsAndStreamsAnswerAsRedis) {
  CacheListener l;
  auto r = python(l, R"py(
c = redis.Redis(port=port, password='admin-secret')
def error_of(f, *args):
    try:
        f(*args)
    except redis.ResponseError as e:
        return str(e)
    raise SystemExit('no error: %r' % (args,))
readonly = 'user_script:1: Attempt to modify a readonly table'
for body, want in (
        ('x = 1', readonly),
        ('function f() end', readonly),
        ("rawset(_G, 'x', 1)", 'Attempt to modify a readonly table'),
        ('setmetatable(_G, nil)', 'Attempt to modify a readonly table'),
        ('return x', "user_script:1: Script attempted to access nonexistent global variable 'x'"),
        ("return redis.call('blpop', 'q', 0)", 'This Redis command is not allowed from script'),
        ("return redis.call('bzpopmin', 'z', 0)", 'This Redis command is not allowed from script'),
        ("return redis.call('wait', 0, 0)", 'This Redis command is not allowed from script'),
        ("return redis.call('xread', 'block', 0, 'streams', 's', '$')",
         'xread command is not allowed with BLOCK option from scripts')):
    assert error_of(c.eval, body, 0) == want, (body, error_of(c.eval, body, 0))
assert c.eval("local t = {} t.x = 1 return t.x", 0) == 1
assert c.eval("return redis.call('blmpop', 0, 1, 'q', 'left')", 0) is None
# Inside MULTI a blocking pop still runs and answers at once.
p = c.pipeline(transaction=True)
p.blpop('q', 0); p.execute_command('WAIT', 0, 0)
assert p.execute() == [None, 0]
# A library that makes a global is refused when it loads, not on every call.
got = error_of(c.function_load, "#!lua name=leaky\ncount = 0\nredis.register_function('f', function() return 1 end)")
assert got == 'Error registering functions: library:2: Attempt to modify a readonly table', got
assert c.function_load("#!lua name=tidy\nlocal count = 0\nredis.register_function('f', function() count = count + 1 return count end)") == b'tidy'
assert c.fcall('f', 0) == 1
# XADD keeps an id with the largest sequence as written; past the last id no other is made.
top = '18446744073709551615-18446744073709551615'
assert c.xadd('s', {'a': 1}, id='5-18446744073709551615') == b'5-18446744073709551615'
assert c.xadd('e', {'a': 1}, id=top) == top.encode()
assert error_of(c.xadd, 'e', {'a': 2}) == 'The stream has exhausted the last possible ID, unable to add more items'
# XSETID keeps the stream's counters true to it.
c.xadd('s', {'b': 2}, id='6-0')
assert error_of(c.execute_command, 'XSETID', 's', '7-0', 'ENTRIESADDED', 1) == \
    'The entries_added specified in XSETID is smaller than the target stream length'
assert error_of(c.execute_command, 'XSETID', 's', '7-0', 'MAXDELETEDID', '8-0') == \
    'The ID specified in XSETID is smaller than the provided max_deleted_entry_id'
# A "#!lua" first line names the script's flags.
assert error_of(c.eval, "#!lua flags=no-writes\nreturn redis.call('set', 'k', 'v')", 0) == \
    'Write commands are not allowed from read-only scripts.'
assert error_of(c.eval, "#!lua flags=bogus\nreturn 1", 0) == 'Unexpected flag in script shebang: bogus'
assert c.eval("#!lua\nreturn 1", 0) == 1
)py");
  EXPECT_EQ(r.out, "OK\n") << r.out;
}
