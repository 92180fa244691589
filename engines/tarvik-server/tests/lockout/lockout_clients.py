# Wrong credentials from one address against one target, through each listener with its usual
# client: past the limit that address is refused for that target in the listener's own words,
# while the same target from a second address (127.0.0.2) and another target from the first
# address are served. Prints one line per listener, "<listener> OK" or what went wrong.
import json, os, select, socket, struct, subprocess, sys, threading

cfg = json.loads(os.environ["LOCKOUT_CONFIG"])
WRONG = "tk_" + "0" * 48
LOCKED = "too many failed attempts; wait 15 minutes and try again"
TRIES = 20


class Relay:
    """Forwards connections to a port from the second source address, for clients that cannot
    bind their own socket."""

    def __init__(self, port):
        self.port = port
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.local = self.server.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.server.accept()
            upstream = socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.2", 0))
            threading.Thread(target=self.pump, args=(client, upstream), daemon=True).start()

    @staticmethod
    def pump(a, b):
        ends = [a, b]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        finally:
            a.close()
            b.close()


def outcome(fn):
    """'ok', or the text of the refusal."""
    try:
        fn()
        return "ok"
    except Exception as e:  # the clients' own error types
        return str(e)


def table(name, attempt, right, via_relay, other):
    """attempt(secret) tries one login from 127.0.0.1 against the first target."""
    problems = []
    for i in range(TRIES):
        got = outcome(lambda: attempt(WRONG))
        if got == "ok" or LOCKED in got:
            problems.append("wrong try %d: %s" % (i + 1, got))
            break
    got = outcome(lambda: attempt(right))
    if LOCKED not in got:
        problems.append("right key after %d wrong ones: %s" % (TRIES, got))
    got = outcome(via_relay)
    if got != "ok":
        problems.append("from 127.0.0.2: " + got)
    got = outcome(other)
    if got != "ok":
        problems.append("other database: " + got)
    print(name, "OK" if not problems else "; ".join(problems))


A, B = cfg["a"], cfg["b"]


def http_check():
    def curl(secret, db, interface="127.0.0.1"):
        r = subprocess.run(["curl", "-s", "--interface", interface, "-o", "-", "-w", "\n%{http_code}",
                            "-H", "authorization: Bearer " + secret,
                            "http://127.0.0.1:%d/v1/db/%s/schema" % (cfg["http"], db)],
                           capture_output=True, text=True, timeout=30)
        body, _, code = r.stdout.rpartition("\n")
        if code != "200":
            raise RuntimeError(code + " " + body)

    table("http", lambda s: curl(s, A["name"]), A["key"], lambda: curl(A["key"], A["name"], "127.0.0.2"),
          lambda: curl(B["key"], B["name"]))


def pg_check():
    import psycopg2
    relay = Relay(cfg["pg"])

    def connect(secret, db, port=cfg["pg"]):
        psycopg2.connect(host="127.0.0.1", port=port, user=db, password=secret, dbname=db,
                         sslmode="disable", connect_timeout=10).close()

    table("pg", lambda s: connect(s, A["name"]), A["key"], lambda: connect(A["key"], A["name"], relay.local),
          lambda: connect(B["key"], B["name"]))


def resp_check():
    import redis
    relay = Relay(cfg["cache"])

    def ping(secret, db, port=cfg["cache"]):
        c = redis.Redis(host="127.0.0.1", port=port, username=db, password=secret, socket_timeout=10)
        try:
            c.ping()
        finally:
            c.close()

    table("resp", lambda s: ping(s, A["name"]), A["key"], lambda: ping(A["key"], A["name"], relay.local),
          lambda: ping(B["key"], B["name"]))


def kafka_check():
    # SaslHandshake and SaslAuthenticate, version 1 each, as librdkafka sends them; the answer's
    # error message is what kcat shows.
    def frame(key, corr, body):
        head = struct.pack(">hhih", key, 1, corr, -1)
        return struct.pack(">i", len(head) + len(body)) + head + body

    def read_frame(s):
        data = b""
        while len(data) < 4 or len(data) < 4 + struct.unpack(">i", data[:4])[0]:
            part = s.recv(65536)
            if not part:
                raise RuntimeError("closed")
            data += part
        return data[4:]

    def login(secret, db, source="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", cfg["kafka"]), timeout=10, source_address=(source, 0))
        try:
            s.sendall(frame(17, 1, struct.pack(">h", 5) + b"PLAIN"))
            read_frame(s)
            token = b"\0" + db.encode() + b"\0" + secret.encode()
            s.sendall(frame(36, 2, struct.pack(">i", len(token)) + token))
            answer = read_frame(s)[4:]  # after the correlation id
            code, length = struct.unpack(">hh", answer[:4])
            if code != 0:
                raise RuntimeError(answer[4:4 + length].decode())
        finally:
            s.close()

    table("kafka", lambda s: login(s, A["name"]), A["key"], lambda: login(A["key"], A["name"], "127.0.0.2"),
          lambda: login(B["key"], B["name"]))


def s3_check():
    import boto3
    from botocore.config import Config
    relay = Relay(cfg["http"])

    def listing(key_id, secret, port=cfg["http"]):
        s3 = boto3.client("s3", endpoint_url="http://127.0.0.1:%d/s3" % port, aws_access_key_id=key_id,
                          aws_secret_access_key=secret, region_name="tarvik",
                          config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        s3.list_buckets()

    table("s3", lambda s: listing(A["keyId"], s if s != WRONG else "0" * 64), A["secret"],
          lambda: listing(A["keyId"], A["secret"], relay.local), lambda: listing(B["keyId"], B["secret"]))


def burst_check():
    """Forty right logins begun at once from one address, as a client pool opens them: none may
    be taken for a guess."""
    import boto3, psycopg2, redis
    from botocore.config import Config

    def pg():
        psycopg2.connect(host="127.0.0.1", port=cfg["pg"], user=B["name"], password=B["key"], dbname=B["name"],
                         sslmode="disable", connect_timeout=30).close()

    def resp():
        c = redis.Redis(host="127.0.0.1", port=cfg["cache"], username=B["name"], password=B["key"], socket_timeout=30)
        try:
            c.ping()
        finally:
            c.close()

    # boto3 makes clients unsafely across threads: they are made first, one a thread.
    clients = [boto3.client("s3", endpoint_url="http://127.0.0.1:%d/s3" % cfg["http"], aws_access_key_id=B["keyId"],
                            aws_secret_access_key=B["secret"], region_name="tarvik",
                            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
               for _ in range(40)]

    def s3():
        clients[int(threading.current_thread().name)].list_buckets()

    for name, login in (("pg", pg), ("resp", resp), ("s3", s3)):
        barrier = threading.Barrier(40)
        results = [None] * 40

        def one(i):
            try:
                barrier.wait(30)
            except threading.BrokenBarrierError:
                pass
            results[i] = outcome(login)

        threads = [threading.Thread(target=one, args=(i,), name=str(i)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        bad = [r for r in results if r != "ok"]
        print("burst", name, "OK" if not bad else "%d of 40 refused: %s" % (len(bad), bad[0]))


for check in sys.argv[1:]:
    globals()[check + "_check"]()
