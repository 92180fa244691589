// Clients whose network goes away without a word, against the real executable: the server in
// one network namespace, its clients in another, and then everything between them dropped.
// No FIN or RST ever arrives, so only the server's own probing can tell that they are gone.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cluster_network.hpp"

namespace tarvik_test {
namespace {

using namespace std::chrono_literals;
using cluster::Network;

struct Held {
  int connections = 0;  // established, with the peer at the far end
  int unacknowledged = 0;  // of those, how many have bytes the peer has not acknowledged yet
};

// The server's namespace's TCP connections to `peer`, from its /proc table.
Held held_by(pid_t server, const std::string& peer) {
  Held held;
  in_addr a{};
  if (::inet_pton(AF_INET, peer.c_str(), &a) != 1) return held;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X:", a.s_addr);
  std::ifstream in("/proc/" + std::to_string(server) + "/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state != "01" || !remote.starts_with(hex)) continue;
    ++held.connections;
    if (!queues.starts_with("00000000:")) ++held.unacknowledged;
  }
  return held;
}

// Logs in on every listener and then waits, sending nothing, until the test says it is done:
// a PostgreSQL session, a cache connection in SUBSCRIBE, a Kafka connection past SASL and a
// change-feed WebSocket of a database with no changes.
constexpr const char* idle_clients = R"py(
import json, os, socket, struct, sys, time, urllib.request
host, admin, done = sys.argv[1], sys.argv[2], sys.argv[3]
req = urllib.request.Request('http://%s:8080/v1/databases' % host, data=b'{"name":"shop"}', method='POST',
                             headers={'authorization': 'Bearer ' + admin, 'content-type': 'application/json'})
key = json.load(urllib.request.urlopen(req, timeout=20))['key']['key'].encode()
held = []
def connect(port):
    s = socket.create_connection((host, port), timeout=20)
    held.append(s)
    return s
def pg_msg(kind, body):
    return kind + struct.pack('!i', len(body) + 4) + body
s = connect(7932)
start = struct.pack('!i', 196608) + b'user\0shop\0database\0shop\0\0'
s.sendall(struct.pack('!i', len(start) + 4) + start)
assert s.recv(100)[:1] == b'R'
s.sendall(pg_msg(b'p', key + b'\0'))
got = b''
while not got.endswith(b'Z\0\0\0\x05I'):
    part = s.recv(4096)
    assert part, got
    got += part
s = connect(7933)
s.sendall(b'*3\r\n$4\r\nAUTH\r\n$4\r\nshop\r\n$%d\r\n%s\r\n*2\r\n$9\r\nSUBSCRIBE\r\n$2\r\nch\r\n' % (len(key), key))
got = b''
while b'subscribe' not in got:
    part = s.recv(4096)
    assert part, got
    got += part
assert got.startswith(b'+OK'), got
def kafka(api, version, body):
    head = struct.pack('!hhih', api, version, 1, 1) + b'p'
    return struct.pack('!i', len(head) + len(body)) + head + body
s = connect(7934)
s.sendall(kafka(17, 1, struct.pack('!h', 5) + b'PLAIN'))
s.recv(100)
token = b'\0shop\0' + key
s.sendall(kafka(36, 0, struct.pack('!i', len(token)) + token))
answer = s.recv(100)
assert answer[8:10] == b'\0\0', answer
s = connect(8080)
s.sendall(b'GET /v1/db/shop/changes/ws?since=0 HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: upgrade\r\n'
          b'sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n'
          b'authorization: Bearer ' + key + b'\r\n\r\n')
assert s.recv(4096).startswith(b'HTTP/1.1 101'), 'no upgrade'
print('ready', flush=True)
end = time.time() + 300
while time.time() < end and not os.path.exists(done):
    time.sleep(0.2)
)py";

TEST(VanishedClient, EveryListenerDropsAnIdlePeerThatWentAway) {
  Network net(2);
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not();
  const std::string here = Network::host(0), there = Network::host(1);
  auto server = cluster::in_netns(net.ns(0), [&] {
    ServeOptions o;
    o.listen = here + ":8080";
    o.args = {"--pg-listen", here + ":7932", "--cache-listen", here + ":7933", "--kafka-listen", here + ":7934",
              "--mesh-listen", "127.0.0.1:7960"};
    o.env = {{"TARVIK_NO_HARDEN", "1"}};
    return std::make_unique<Server>(o);
  });
  ASSERT_TRUE(server->wait_for_output("Kafka protocol") && server->wait_for_output("listening on http"))
      << server->output();

  TempDir dir;
  std::ofstream(dir.path() / "idle.py") << idle_clients;
  const std::string done = (dir.path() / "done").string();
  FILE* clients = ::popen(("ip netns exec " + net.ns(1) + " timeout 400 /usr/bin/python3 " +
                           (dir.path() / "idle.py").string() + " " + here + " " + server->admin_key() + " " + done +
                           " 2>&1")
                              .c_str(),
                          "r");
  ASSERT_NE(clients, nullptr);
  std::string said;
  char line[4096];
  while (said.find("ready\n") == std::string::npos && std::fgets(line, sizeof line, clients)) said += line;
  ASSERT_NE(said.find("ready\n"), std::string::npos) << said << server->output();
  // A peer gone while the server's last answer is unacknowledged is the kernel's to retransmit
  // to; the cut comes once every answer has been acknowledged, so that only probing is left.
  EXPECT_TRUE(cluster::eventually([&] {
    const Held now = held_by(server->pid(), there);
    return now.connections == 4 && now.unacknowledged == 0;
  }, 10s)) << held_by(server->pid(), there).connections;

  ASSERT_TRUE(net.cut({1}));
  // The probes start after 30 s of quiet and give up after three more unanswered ones, 10 s
  // apart; the bound leaves room for a loaded machine.
  EXPECT_TRUE(cluster::eventually([&] { return held_by(server->pid(), there).connections == 0; }, 150s))
      << held_by(server->pid(), there).connections << " connections still held\n"
      << shell("ip netns exec " + net.ns(0) + " ss -tnoi").first;

  std::ofstream{done};
  ::pclose(clients);
  // Having dropped them, the server still stops cleanly.
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->output();
}

}  // namespace
}  // namespace tarvik_test
