#pragma once

// Clients of raw Kafka requests, written in Python for the tests that need requests the client
// libraries do not send as asked: `kafka_raw_client_py` holds what such clients share.
// `answer` gives an answer's body after its correlation id, None once the server closed the
// connection and 'no answer yet' when the socket's time-out passed first; `logged_in` signs in
// with PLAIN (SaslHandshake v1, SaslAuthenticate v0) to the port in `port`, which the script
// sets first; `join` (JoinGroup v1, sessions of 30 seconds) and `sync` (SyncGroup v0) send a
// member's requests for the topic "feed", `joined` reads a JoinGroup v1 answer as its error,
// generation, member id and sorted member ids, `synced` a SyncGroup answer as its error, and
// `rebalancing` heartbeats until the group answers that it rebalances.

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tarvik_test {

inline constexpr std::string_view kafka_raw_client_py = R"py(import os, socket, struct, sys, time
def send(s, key, version, body, corr=1):
    client = b'probe'
    head = struct.pack('>hhih', key, version, corr, len(client)) + client
    s.sendall(struct.pack('>i', len(head) + len(body)) + head + body)
def answer(s):
    got = b''
    while len(got) < 4 or len(got) < 4 + struct.unpack('>i', got[:4])[0]:
        try:
            part = s.recv(65536)
        except socket.timeout:
            return 'no answer yet'
        if not part: return None
        got += part
    return got[8:]
def request(s, key, version, body, corr=1):
    send(s, key, version, body, corr)
    return answer(s)
def text(x): return struct.pack('>h', len(x)) + x
def blob(x): return struct.pack('>i', len(x)) + x
def logged_in(secret, database='shop'):
    s = socket.create_connection(('127.0.0.1', port), timeout=8)
    assert request(s, 17, 1, text(b'PLAIN'), 1)
    got = request(s, 36, 0, blob(b'\0' + database.encode() + b'\0' + secret.encode()), 2)
    assert got[:2] == b'\0\0', got
    return s
def joined(got):
    assert isinstance(got, bytes), got
    error, generation = struct.unpack('>hi', got[:6])
    at, names = 6, []
    for _ in range(3):
        n = struct.unpack('>h', got[at:at + 2])[0]
        names.append(got[at + 2:at + 2 + n])
        at += 2 + n
    count, at, members = struct.unpack('>i', got[at:at + 4])[0], at + 4, []
    for _ in range(count):
        n = struct.unpack('>h', got[at:at + 2])[0]
        members.append(got[at + 2:at + 2 + n])
        at += 2 + n
        at += 4 + struct.unpack('>i', got[at:at + 4])[0]
    return error, generation, names[2], sorted(members)
subscription = struct.pack('>hi', 0, 1) + text(b'feed') + blob(b'')
def join(s, group, member=b''):
    send(s, 11, 1, text(group) + struct.pack('>ii', 30000, 60000) + text(member) + text(b'consumer') +
         struct.pack('>i', 1) + text(b'range') + blob(subscription), 3)
def sync(s, group, generation, member, shares=()):
    send(s, 14, 0, text(group) + struct.pack('>i', generation) + text(member) + struct.pack('>i', len(shares)) +
         b''.join(text(m) + blob(a) for m, a in shares), 4)
def synced(got):
    assert isinstance(got, bytes), got
    return struct.unpack('>h', got[:2])[0]
def rebalancing(s, group, generation, member):
    for _ in range(100):
        send(s, 12, 0, text(group) + struct.pack('>i', generation) + text(member), 5)
        if answer(s)[:2] == struct.pack('>h', 27): return True
        time.sleep(0.02)
    return False
)py";

// Writes a client to `path`: `script` after what the clients share.
inline void write_raw_client(const std::filesystem::path& path, std::string_view script) {
  std::ofstream(path) << kafka_raw_client_py << script;
}

}  // namespace tarvik_test
