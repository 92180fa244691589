// The cap on open connections per listener, against the real executable: past it each
// listener refuses a new connection in its own protocol, and a freed place is taken again.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

std::string listening_port(const std::string& output, const std::string& notice) {
  std::smatch m;
  const std::regex pattern(notice + R"([^\n]*addr=127\.0\.0\.1:(\d+))");
  return std::regex_search(output, m, pattern) ? std::string(m[1]) : std::string();
}

// The soft limit of open files of a process, from its limits table.
long open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  return -1;
}

TEST(ConnectionCap, EachListenerRefusesPastItsCap) {
  // Started with a low limit of open files, the server raises it to what its caps need: four
  // listeners of three connections each, beside the files of its stores.
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  rlimit low = kept;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Server server({"--max-connections", "3", "--pg-listen", "127.0.0.1:0", "--cache-listen", "127.0.0.1:0",
                 "--kafka-listen", "127.0.0.1:0"},
                {{"TARVIK_NO_HARDEN", "1"}});
  ::setrlimit(RLIMIT_NOFILE, &kept);
  ASSERT_TRUE(server.started()) << server.output();
  EXPECT_EQ(open_files_limit(server.pid()), std::min<long>(4 * 3 + 4096, static_cast<long>(kept.rlim_max)));
  ASSERT_TRUE(server.wait_for_output("Kafka protocol"));
  const std::string out = server.output();
  const std::string pg = listening_port(out, "Postgres protocol listening");
  const std::string cache = listening_port(out, "Redis protocol");
  const std::string kafka = listening_port(out, "Kafka protocol");
  ASSERT_FALSE(pg.empty() || cache.empty() || kafka.empty()) << out;

  TempDir dir;
  std::ofstream(dir.path() / "cap.py") << R"py(
import socket, sys
def fourth(port, first=b''):
    held = [socket.create_connection(('127.0.0.1', port)) for _ in range(3)]
    if first:
        # Each held connection is served: the cap counts connections, not requests.
        for s in held:
            s.sendall(first)
            assert s.recv(100), port
    extra = socket.create_connection(('127.0.0.1', port))
    extra.settimeout(10)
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
got, again = fourth(http, b'GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n')
assert got.startswith(b'HTTP/1.1 503') and b'"53300"' in got and again.startswith(b'HTTP/1.1 200'), (got, again)
got, _ = fourth(pg)
assert got.startswith(b'E') and b'C53300\x00' in got and b'sorry, too many clients already' in got, got
got, _ = fourth(kafka)
assert got == b'', got
print('OK')
)py";
  FILE* p = ::popen(("timeout 120 /usr/bin/python3 " + (dir.path() / "cap.py").string() + " " +
                     std::to_string(server.port()) + " " + cache + " " + pg + " " + kafka + " 2>&1")
                        .c_str(),
                    "r");
  std::string result;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) result.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(result, "OK\n");
}

}  // namespace
}  // namespace tarvik_test
