#!/usr/bin/python3
# A client of the flow WebSocket for the flow tests. Usage:
#   flow_ws_client.py PORT KEY MODE TARGET [ARG]
# It connects to ws://127.0.0.1:PORT/TARGET ("status N" and an exit when the upgrade is refused),
# then, by MODE (FLOW_WS_HEADER_KEY, when set, is sent in the Authorization header):
#   follow SQL   sends junk text and binary messages, runs SQL (one statement per ";;"),
#                prints every message up to and including the "change" event of table
#                "marker", one a line
#   lag ROWS     shrinks its receive buffer, inserts ROWS rows in one statement and a marker
#                row, reads nothing until both are done, then reads up to the marker's change
#                event and prints a summary: lag notices seen, ids ascending, and whether every
#                id skipped between two events received was counted as missed
#   close        sends a Close frame and prints the code of the server's answer to it
import json
import os
import socket
import sys
import urllib.request

import websocket

port, key, mode, target = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
arg = sys.argv[5] if len(sys.argv) > 5 else ""
url = "ws://127.0.0.1:%s%s" % (port, target)


def query(sql):
    req = urllib.request.Request("http://127.0.0.1:%s/v1/db/shop/query" % port,
                                 data=json.dumps({"sql": sql}).encode(), method="POST",
                                 headers={"authorization": "Bearer " + key,
                                          "content-type": "application/json"})
    urllib.request.urlopen(req, timeout=120).read()


def is_marker(text):
    m = json.loads(text)
    return m.get("kind") == "change" and m.get("table") == "marker"


def connect(**options):
    if os.environ.get("FLOW_WS_HEADER_KEY"):
        options["header"] = ["Authorization: Bearer " + os.environ["FLOW_WS_HEADER_KEY"]]
    try:
        return websocket.create_connection(url, timeout=60, **options)
    except websocket.WebSocketBadStatusException as e:
        print("status", e.status_code)
        sys.exit(0)


if mode == "follow":
    ws = connect()
    ws.send("ignored")
    ws.send_binary(b"\x00\x01")
    for sql in arg.split(";;"):
        query(sql)
    while True:
        text = ws.recv()
        print(text, flush=True)
        if is_marker(text):
            break
    ws.close()
elif mode == "lag":
    ws = connect(sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
    query("INSERT INTO bulk SELECT g, 'row ' || g FROM generate_series(1, %d) AS g" % int(arg))
    query("INSERT INTO marker VALUES (%d)" % int(arg))
    # Ids of one database's flow are contiguous here (nothing else publishes), so the gap
    # between two events received must be what the notices between them said was missed.
    notices, last_id, pending, ascending, accounted = 0, None, 0, True, True
    while True:
        m = json.loads(ws.recv())
        if "lagged" in m:
            notices += 1
            pending += m["lagged"]
            continue
        if last_id is not None:
            ascending = ascending and m["id"] > last_id
            accounted = accounted and m["id"] - last_id - 1 == pending
        last_id, pending = m["id"], 0
        if is_marker(json.dumps(m)):
            break
    print("notices", "yes" if notices else "no", "ascending", ascending, "accounted", accounted)
    ws.close()
elif mode == "close":
    ws = connect()
    ws.send_close(status=1000)
    opcode, frame = ws.recv_data_frame(control_frame=True)
    print("close answered", int.from_bytes(frame.data[:2], "big") if frame.data else 0)
