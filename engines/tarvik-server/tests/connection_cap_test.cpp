// The cap on open connections per listener, against the real executable: past it each
// listener refuses a new connection in its own protocol, and a freed place is taken again.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include "http/connection_cap.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

// Finds the port the system gave a listener started on port 0, read back from its startup notice.
// The notice text goes into the pattern unescaped, so regex characters in it would act as such. An
// empty result means no such line, and callers assert against it before using the port.
std::string listening_port(const std::string& output, const std::string& notice) {
  std::smatch m;
  // [^\n]* keeps the address on the same line as the notice; otherwise the match could run on to
  // the port of a listener announced later.
  const std::regex pattern(notice + R"([^\n]*addr=127\.0\.0\.1:(\d+))");
  return std::regex_search(output, m, pattern) ? std::string(m[1]) : std::string();
}

// The soft limit of open files of a process, from its limits table.
long open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  // The name column of /proc/<pid>/limits is 26 characters wide, so substr(26) starts at the soft
  // limit, and stol stops at the blanks before the hard one.
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  // No limit is negative, so a process that has gone or a table without the line fails the
  // caller's comparison.
  return -1;
}

// Runs a shell command line and returns its text. The exit status is dropped, so callers judge by
// the output alone. The appended redirection binds to the last command of a list only; earlier
// ones must redirect their own errors, as the server started with a low hard limit does.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  // A shell that could not be started gives an empty string, which fails the text that callers
  // look for.
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ConnectionCap, CapsFitTheOpenFileLimit) {
  struct Case {
    std::size_t wanted, listeners;
    std::uint64_t limit;
    std::size_t cap;
  };
  // The rows hold with 4096 descriptors kept back: 8192 - 4096 = 4096, shared by 4 listeners, is
  // 1024 each; 1048576 leaves 261120 each, so the wanted 10000 stands. With 4096 nothing is left,
  // and the result is 1 rather than 0. No listeners at all must give the wanted number back, not a
  // division by zero.
  const Case cases[] = {
      {10000, 4, 1048576, 10000},  // room for all
      {10000, 4, 8192, 1024},      // the reserve kept, the rest shared out
      {10000, 4, 4096, 1},         // nothing beside the reserve: still one each
      {10, 0, 8192, 10},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tarvik::server::fit_connection_cap(c.wanted, c.listeners, c.limit), c.cap) << c.limit;
}

// Under a hard limit too low for the caps, the server lowers them to what fits and says so.
TEST(ConnectionCap, ALowHardLimitLowersTheCaps) {
  TempDir dir;
  // The data directory has to exist before serve is run on it; an empty result here means that the
  // setup failed.
  ASSERT_FALSE(init_data_dir(dir.path()).empty());
  // The server is stopped once it listens (or after 60 s): a fixed few seconds were too few for a
  // sanitizer build to start on a loaded machine.
  const std::string log = (dir.path() / "serve.log").string();
  // prlimit sets soft and hard limit alike, so the server has no room to raise its own. The loop
  // polls the log 600 times at 0.1 s. The wait after the interrupt comes before cat, so that the
  // log is complete when it is read.
  const std::string out =
      run("TARVIK_NO_HARDEN=1 NO_COLOR=1 prlimit --nofile=4200:4200 " + tarvik_binary().string() + " serve --data " +
          dir.path().string() + " --listen 127.0.0.1:0 >" + log + " 2>&1 & p=$!; for i in $(seq 600); do grep -q " +
          "'listening on http' " + log + " && break; sleep 0.1; done; kill -INT $p; wait $p; cat " + log);
  // 4200 descriptors less the 4096 kept for the stores leave 104 for four listeners.
  EXPECT_NE(out.find("the open-file limit holds fewer connections than --max-connections; each listener takes "
                     "fewer limit=4200 asked=10000 max_connections=26"),
            std::string::npos)
      << out;
  // Lowered caps are a warning, not a startup failure: the server must still have come up.
  EXPECT_NE(out.find("listening on http"), std::string::npos) << out;
}

TEST(ConnectionCap, AddressSharesAreSeparate) {
  tarvik::server::AddressCap cap(2);
  // Both results must stay alive, since the place belongs to the returned object: dropping one
  // would free it and the third take would succeed.
  auto a1 = cap.take("203.0.113.9"), a2 = cap.take("203.0.113.9");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(cap.take("203.0.113.9"));
  EXPECT_TRUE(cap.take("203.0.113.10"));
  // Gives back one of the two places while a2 keeps the other, so the next take has exactly one to
  // get.
  a1.reset();
  EXPECT_TRUE(cap.take("203.0.113.9"));
}

TEST(ConnectionCap, EachListenerRefusesPastItsCap) {
  // Started with a low limit of open files, the server raises it to the hard limit.
  rlimit kept{};
  // The limits are saved because the test changes its own process, whose limits the server
  // inherits; they are put back once the server is constructed.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  rlimit low = kept;
  // Only the soft limit goes down. An unprivileged process cannot raise a hard limit again, so
  // lowering that would take away the room the server is expected to use.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Server server({"--max-connections", "3", "--pg-listen", "127.0.0.1:0", "--cache-listen", "127.0.0.1:0",
                 "--kafka-listen", "127.0.0.1:0"},
                {{"TARVIK_NO_HARDEN", "1"}});
  ::setrlimit(RLIMIT_NOFILE, &kept);
  ASSERT_TRUE(server.started()) << server.output();
  // With an unlimited hard limit the server is expected to settle on 1048576 instead of a
  // boundless value.
  EXPECT_EQ(open_files_limit(server.pid()),
            kept.rlim_max == RLIM_INFINITY ? 1048576L : static_cast<long>(kept.rlim_max));
  // This one wait stands for all three notices, as the output is copied once after it; a port
  // whose notice is not in that copy comes out empty and stops the test below.
  ASSERT_TRUE(server.wait_for_output("Kafka protocol"));
  const std::string out = server.output();
  const std::string pg = listening_port(out, "Postgres protocol listening");
  const std::string cache = listening_port(out, "Redis protocol");
  const std::string kafka = listening_port(out, "Kafka protocol");
  ASSERT_FALSE(pg.empty() || cache.empty() || kafka.empty()) << out;

  TempDir dir;
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before Python opens it. The raw string leaves \r\n for Python to interpret. Without first
  // bytes the helper only opens its later connection, so for Postgres and Kafka just the refusal
  // is judged. The 50 tries allow the server time to notice the closed connection.
  std::ofstream(dir.path() / "cap.py") << R"py(
import socket, sys
def fourth(port, first=b'', ask=False):
    held = [socket.create_connection(('127.0.0.1', port)) for _ in range(3)]
    if first:
        # Each held connection is served: the cap counts connections, not requests.
        for s in held:
            s.sendall(first)
            assert s.recv(100), port
    extra = socket.create_connection(('127.0.0.1', port))
    extra.settimeout(10)
    if ask:
        # Past its caps the HTTP listener reads the request (a health check is still answered).
        extra.sendall(b'GET /v1/databases HTTP/1.1\r\nhost: x\r\n\r\n')
    got = b''
    while True:
        part = extra.recv(4096)
        if not part:
            break
        got += part
    held.pop().close()
    # The freed place is taken by the next connection, which is served.
    for _ in range(50):
        again = socket.create_connection(('127.0.0.1', port))
        again.settimeout(10)
        if first:
            again.sendall(first)
        try:
            answer = again.recv(100) if first else b'open'
        except socket.timeout:
            answer = b'open'
        if answer and not answer.startswith((b'-ERR max', b'HTTP/1.1 503', b'E')):
            break
        __import__('time').sleep(0.1)
    return got, answer
http, cache, pg, kafka = (int(p) for p in sys.argv[1:])
got, again = fourth(cache, b'PING\r\n')
assert got == b'-ERR max number of clients reached\r\n' and again == b'+PONG\r\n', (got, again)
got, again = fourth(http, b'GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n', True)
assert got.startswith(b'HTTP/1.1 503') and b'"53300"' in got and again.startswith(b'HTTP/1.1 200'), (got, again)
# A full server is worth asking again, and says when.
assert b'\r\nretry-after: 1\r\n' in got.split(b'\r\n\r\n')[0] + b'\r\n', got
got, _ = fourth(pg)
assert got.startswith(b'E') and b'C53300\x00' in got and b'sorry, too many clients already' in got, got
got, _ = fourth(kafka)
assert got == b'', got
print('OK')
)py";
  // The ports must come in the order the script unpacks them: HTTP, cache, Postgres, Kafka.
  FILE* p = ::popen(("timeout 120 /usr/bin/python3 " + (dir.path() / "cap.py").string() + " " +
                     std::to_string(server.port()) + " " + cache + " " + pg + " " + kafka + " 2>&1")
                        .c_str(),
                    "r");
  std::string result;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) result.append(buf, n);
  ::pclose(p);
  // An assertion that fails in the script leaves its traceback in the result, so this comparison
  // also shows the reason.
  EXPECT_EQ(result, "OK\n");
}

// libpq opens with SSLRequest under its default sslmode=prefer: a refusal at either cap of the
// Postgres listener reaches psql as the reason itself, not as a failed TLS exchange, whatever
// sslmode it asks for.
TEST(ConnectionCap, PsqlShowsWhyThePostgresListenerRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--max-connections", "1"}, "sorry, too many clients already"},
      {{"--max-pending-per-address", "1"}, "too many connections from this address that have not logged in"},
  };
  // Each case needs its own server, because the cap under test is set on the command line and the
  // other one stays at its default.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--pg-listen", "127.0.0.1:0"});
    Server server(args, {{"TARVIK_NO_HARDEN", "1"}});
    ASSERT_TRUE(server.started()) << server.output();
    ASSERT_TRUE(server.wait_for_output("Postgres protocol listening"));
    const std::string pg = listening_port(server.output(), "Postgres protocol listening");
    ASSERT_FALSE(pg.empty()) << server.output();
    // An idle connection that has not logged in fills both caps.
    const int held = connect_loopback(static_cast<unsigned short>(std::stoi(pg)));
    ASSERT_GE(held, 0);
    // libpq asks for TLS first under prefer, never under disable, and under allow only after a
    // plain attempt fails, so the refusal meets both kinds of opening message.
    for (const char* mode : {"prefer", "disable", "allow"}) {
      const std::string out = run("PGCONNECT_TIMEOUT=10 timeout 30 psql 'postgres://shop:x@127.0.0.1:" + pg +
                                  "/shop?sslmode=" + mode + "' -Atc 'select 1'");
      EXPECT_NE(out.find(c.reason), std::string::npos) << c.args[0] << " sslmode=" << mode << ": " << out;
      // The reason alone is not enough: libpq reports each attempt it made, and a failed TLS
      // attempt would show up beside it.
      EXPECT_EQ(out.find("SSL"), std::string::npos) << c.args[0] << " sslmode=" << mode << ": " << out;
    }
    ::close(held);
  }
}

// A flood of idle connections from one address fills only that address's share of each
// listener: another address is served meanwhile (curl, psql, redis-cli), and connections that
// log in give their place back.
TEST(ConnectionCap, IdleFloodFromOneAddressLeavesOthersServed) {
  Server server({"--max-pending-per-address", "40", "--pg-listen", "127.0.0.1:0", "--cache-listen", "127.0.0.1:0",
                 "--kafka-listen", "127.0.0.1:0"},
                {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  ASSERT_TRUE(server.wait_for_output("Kafka protocol"));
  const std::string out = server.output();
  const std::string pg = listening_port(out, "Postgres protocol listening");
  const std::string cache = listening_port(out, "Redis protocol");
  const std::string kafka = listening_port(out, "Kafka protocol");
  ASSERT_FALSE(pg.empty() || cache.empty() || kafka.empty()) << out;
  auto made = http_request(server.port(), "POST", "/v1/databases", R"({"name":"shop"})",
                           {{"authorization", "Bearer " + server.admin_key()}});
  // The pattern contains )" itself, which would end a raw string without the re delimiter.
  const std::string key = capture(made.body, R"re("key":"(tk_[^"]+)")re");
  ASSERT_FALSE(key.empty()) << made.body;

  TempDir dir;
  std::ofstream(dir.path() / "flood.py") << R"py(
import socket, subprocess, sys, time
http, cache, pg, kafka = (int(p) for p in sys.argv[1:5])
key = sys.argv[5]
def from_second(port):
    return socket.create_connection(('127.0.0.1', port), timeout=10, source_address=('127.0.0.2', 0))
def answer(s):
    s.settimeout(0.5)
    try:
        return s.recv(200)
    except socket.timeout:
        return None  # held open, waiting for a login
held = []
for port, refusal in ((http, b'HTTP/1.1 503'), (cache, b'-ERR too many connections from this address'),
                      (pg, b'E'), (kafka, b'')):
    mine = [from_second(port) for _ in range(150)]
    held += mine
    got = [answer(s) for s in mine[-5:]]
    assert all(g is not None and g.startswith(refusal) for g in got), (port, got)
    assert answer(mine[0]) is None, port
# Another address is served by every listener while the flood holds.
def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60)
r = run('curl', '-s', 'http://127.0.0.1:%d/v1/health' % http)
assert r.stdout.startswith('{"status":"ok"'), r
r = run('psql', 'postgres://shop:%s@127.0.0.1:%d/shop?sslmode=disable' % (key, pg), '-Atc', 'select 41 + 1')
assert r.stdout == '42\n', r
r = run('redis-cli', '-p', str(cache), '--no-auth-warning', '-a', key, 'ping')
assert r.stdout == 'PONG\n', r
# Logged-in connections of the flooded address leave its share: past the share they are served.
for s in held:
    s.close()
time.sleep(0.5)
logged = []
for _ in range(60):
    s = from_second(cache)
    s.sendall(b'AUTH ' + key.encode() + b'\r\n')
    assert answer(s) == b'+OK\r\n'
    logged.append(s)
print('OK')
)py";
  const std::string result = run("timeout 200 /usr/bin/python3 " + (dir.path() / "flood.py").string() + " " +
                                 std::to_string(server.port()) + " " + cache + " " + pg + " " + kafka + " " + key);
  EXPECT_EQ(result, "OK\n");
}

// Connections a flood opened and closed give their places back at once, and while the caps are
// full a health check or a metrics scrape is still answered, from any address; nothing else is.
TEST(ConnectionCap, ClosedFloodsLeaveAtOnceAndProbesGetThrough) {
  // The two caps are set so that either can be reached alone: 100 connections from one address
  // pass its 40 but not the 300, while 8 addresses with 40 each make 320 and fill the listener.
  Server server({"--max-connections", "300", "--max-pending-per-address", "40"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  TempDir dir;
  std::ofstream(dir.path() / "flood.py") << R"py(
import socket, sys, time
port, admin = int(sys.argv[1]), sys.argv[2]
def connect(source):
    return socket.create_connection(('127.0.0.1', port), timeout=10, source_address=(source, 0))
def ask(source, path, key=None):
    s = connect(source)
    auth = ('authorization: Bearer %s\r\n' % key) if key else ''
    s.sendall(('GET %s HTTP/1.1\r\nhost: x\r\n%sconnection: close\r\n\r\n' % (path, auth)).encode())
    got = b''
    while True:
        part = s.recv(65536)
        if not part:
            break
        got += part
    s.close()
    return got[:12]
def flood(sources, each):
    held = [connect(a) for a in sources for _ in range(each)]
    time.sleep(0.5)
    return held
def settled(what, source, deadline=3.0):
    end = time.time() + deadline
    while True:
        got = ask(source, '/v1/health')
        if got == b'HTTP/1.1 200' or time.time() > end:
            assert got == b'HTTP/1.1 200', (what, got)
            return
        time.sleep(0.1)
# One address past its share, then closed: its share is free again at once.
for s in flood(['127.0.0.2'], 100):
    s.close()
settled('one address after its flood closed', '127.0.0.2')
# Many addresses past the listener's cap, closed at once.
sources = ['127.0.0.%d' % i for i in range(10, 18)]
for s in flood(sources, 60):
    s.close()
for a in sources + ['127.0.0.3']:
    settled('after the wide flood closed', a)
# While the caps are full: probes are answered, from a full address and from a fresh one.
held = flood(sources, 40)
for a in ('127.0.0.10', '127.0.0.99'):
    assert ask(a, '/v1/health') == b'HTTP/1.1 200', a
    assert ask(a, '/metrics', admin) == b'HTTP/1.1 200', a
    assert ask(a, '/v1/databases', admin) == b'HTTP/1.1 503', a
# The reserve's places wait a few seconds for a request at most, and only two per address.
idle = [connect('127.0.0.98') for _ in range(3)]
time.sleep(0.5)
idle[2].settimeout(2)
assert idle[2].recv(100).startswith(b'HTTP/1.1 503'), 'past the address share'
idle[0].settimeout(10)
start = time.time()
assert idle[0].recv(100) == b'' and time.time() - start < 8, 'an idle reserve place is closed'
for s in held:
    s.close()
settled('after the last flood closed', '127.0.0.10')
print('OK')
)py";
  const std::string result = run("timeout 200 /usr/bin/python3 " + (dir.path() / "flood.py").string() + " " +
                                 std::to_string(server.port()) + " " + server.admin_key());
  EXPECT_EQ(result, "OK\n");
}

}  // namespace
}  // namespace tarvik_test
