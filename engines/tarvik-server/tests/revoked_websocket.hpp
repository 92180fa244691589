#pragma once

// A WebSocket of database "shop" opened with a key that is then revoked, through
// python3-websocket: it opens `target` with `watcher`'s key as its token, runs `first_sql` and
// waits for a message holding `first_seen`, then revokes the watcher's key (id `watcher_id`)
// and runs `after_sql` with `admin`, the database's admin key, and reads until the socket ends.
// Prints "after revocation closed, the change sent: False" when nothing about `after_seen`
// came after the revocation and the server closed the socket ("still open" when it did not).
// An empty `after_sql` writes nothing after the revocation: the socket must end all the same.

#include <string>

#include "shell_command.hpp"

namespace tarvik_test {

struct RevokedWebSocket {
  std::string target, first_sql, first_seen, after_sql, after_seen;
};

inline std::string revoked_websocket(unsigned short port, const std::string& admin, const std::string& watcher,
                                     const std::string& watcher_id, const RevokedWebSocket& r) {
  static const char* script = R"py(
import json, sys, urllib.request, websocket
port, admin, watcher, key_id, target, first_sql, first_seen, after_sql, after_seen = sys.argv[1:10]
def http(method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%s/v1/db/shop%s" % (port, path), method=method,
                                 data=body.encode() if body else None,
                                 headers={"authorization": "Bearer " + admin, "content-type": "application/json"})
    return urllib.request.urlopen(req).status
ws = websocket.create_connection("ws://127.0.0.1:%s%s?token=%s" % (port, target, watcher), timeout=10)
if first_sql: http("POST", "/query", json.dumps({"sql": first_sql}))
while first_seen not in ws.recv(): pass
http("DELETE", "/keys/" + key_id)
if after_sql: http("POST", "/query", json.dumps({"sql": after_sql}))
# What went out before the revocation is still on its way; nothing after it may be.
sent, ended = False, "closed"
try:
    while True:
        got = ws.recv()
        if got == "": break
        sent = sent or after_seen in got
except websocket.WebSocketConnectionClosedException:
    pass
except websocket.WebSocketTimeoutException:
    ended = "still open"
print("after revocation %s, the change sent: %s" % (ended, sent))
)py";
  const std::string cmd = "timeout 30 /usr/bin/python3 -c " + shell_quote(script) + " " + std::to_string(port) + " " +
                          shell_quote(admin) + " " + shell_quote(watcher) + " " + shell_quote(watcher_id) + " " +
                          shell_quote(r.target) + " " + shell_quote(r.first_sql) + " " + shell_quote(r.first_seen) +
                          " " + shell_quote(r.after_sql) + " " + shell_quote(r.after_seen) + " 2>&1";
  return shell(cmd).first;
}

}  // namespace tarvik_test
