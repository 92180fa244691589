#!/usr/bin/env bash
# One generic (simple) load test inside a Tarvik server at its highest intensity ("heavy", 24
# workers) for SECONDS_TOTAL seconds (60), then, on the same server, the engines' own load
# tools for TOOL_SECONDS seconds (20) each with as many clients: pgbench on the PostgreSQL
# listener (a point SELECT and a one-row UPDATE by key) for the SQL share, redis-benchmark on
# the Redis-protocol listener (SET and GET) for the cache share.
#
#   bench/tarvik-server/generic_run_bench.sh [path/to/tarvik]
#
# Prints, for the run's measuring window (from its first operation to its stop): operations a
# second per engine, the server's processor time per operation (all of it, and without the
# run's own threads), the run's own share of the server's processor time (every "loadtest*"
# thread: its clients, log and statistics; goal under 20%), and the p50/p99 of the status
# endpoint GET /v1/loadtest asked every 50 ms during the run (goal p99 under 10 ms); then the
# same rate and processor time per operation for each tool.
# The server runs with the host-load pause off (HOST_PAUSE=on keeps it): on a shared machine
# the neighbours' load would pause the workers and the figures would be theirs.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
seconds="${SECONDS_TOTAL:-60}"
tool_seconds="${TOOL_SECONDS:-20}"
clients=24
rows=100000

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "no pgbench (Debian package postgresql-client)" >&2; exit 1; }
command -v redis-benchmark >/dev/null || { echo "no redis-benchmark (Debian package redis-tools)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

http_port="$(free_port)" pg_port="$(free_port)" cache_port="$(free_port)"
admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
TARVIK_NO_HARDEN=1 TARVIK_LOADTEST_HOST_PAUSE="${HOST_PAUSE:-off}" "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
  --pg-listen "127.0.0.1:$pg_port" --cache-listen "127.0.0.1:$cache_port" >"$work/tv.log" 2>&1 &
tv_pid=$!
pids+=($tv_pid)
for _ in $(seq 100); do grep -q "Redis protocol (Skelmet) listening" "$work/tv.log" && break; sleep 0.1; done
url="http://127.0.0.1:$http_port"
db_answer="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
  -d '{"name":"bench"}' "$url/v1/databases")"
cache_secret="$(echo "$db_answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["key"]["key"])')"

echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the generic run, its status endpoint and the server's threads ----
python3 - "$tv_pid" "$url" "$admin" "$seconds" <<'EOF'
import http.client, json, os, sys, threading, time
pid, url, admin, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
host, port = url.removeprefix("http://").split(":")
tick = os.sysconf("SC_CLK_TCK")
headers = {"authorization": "Bearer " + admin, "content-type": "application/json"}

def call(method, path, body=None):
    c = http.client.HTTPConnection(host, int(port), timeout=30)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data

def process_cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick

run_seen = {}  # tid -> the highest processor seconds seen of a "loadtest*" thread
def run_cpu():
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            f = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if comm.startswith("loadtest"):
            run_seen[tid] = max(run_seen.get(tid, 0), (int(f[11]) + int(f[12])) / tick)
    return sum(run_seen.values())

def status():
    return json.loads(call("GET", "/v1/loadtest")[1])

def engines(st):
    return {e["engine"]: e for e in st.get("engines") or []}

s, body = call("POST", "/v1/loadtest/start", json.dumps({"workload": "simple", "intensity": "heavy"}))
if s != 200:
    sys.exit(f"start refused: {s} {body!r}")
for _ in range(600):
    st = status()
    if st.get("ops", 0) > 0 or st.get("state") == "stopped":
        break
    time.sleep(0.1)
if st.get("state") == "stopped":
    sys.exit("the run stopped before its first operation: " + str(st.get("finishedBecause")))

latencies = []
done = threading.Event()
def ask_status():
    c = http.client.HTTPConnection(host, int(port), timeout=30)
    while not done.is_set():
        t0 = time.perf_counter()
        c.request("GET", "/v1/loadtest", headers=headers)
        r = c.getresponse()
        r.read()
        latencies.append((time.perf_counter() - t0) * 1000)
        if r.getheader("connection", "").lower() == "close":
            c.close()
            c = http.client.HTTPConnection(host, int(port), timeout=30)
        done.wait(0.05)
    c.close()

start_ops, start_engines = st["ops"], engines(st)
start_cpu, start_run_cpu, t0 = process_cpu(), run_cpu(), time.monotonic()
asker = threading.Thread(target=ask_status)
asker.start()
for _ in range(seconds):
    time.sleep(1)
    run_cpu()
done.set()
asker.join()
st = status()
end_cpu, end_run_cpu, secs = process_cpu(), run_cpu(), time.monotonic() - t0
load = open("/proc/loadavg").read().split()[:3]
call("POST", "/v1/loadtest/stop", json.dumps({"check": False}))
for _ in range(600):
    if status().get("state") == "stopped":
        break
    time.sleep(0.5)

ops = st["ops"] - start_ops
cpu, rcpu = end_cpu - start_cpu, end_run_cpu - start_run_cpu
print(f"generic run, heavy, {secs:.0f} s measured: {ops} operations, {ops / secs:.0f}/s, errors {st['errors']}, "
      f"host paused: {st['host']['paused']}, load average at the end {' '.join(load)}")
for name, e in sorted(engines(st).items()):
    n = e["ops"] - start_engines.get(name, {}).get("ops", 0)
    print(f"  {name:10s} {n / secs:8.0f} ops/s  p50 {e['p50']} ms  p95 {e['p95']} ms  errors {e['errors']}")
print(f"server CPU: {cpu:.1f} s ({cpu / secs * 100:.0f}% of one core); per operation {cpu / max(ops, 1) * 1e3:.3f} ms, "
      f"without the run's threads {(cpu - rcpu) / max(ops, 1) * 1e3:.3f} ms")
print(f"the run's own share of the server's CPU: {rcpu:.1f} s of {cpu:.1f} s = {rcpu / max(cpu, 1e-9) * 100:.1f}% (goal < 20%)")
lat = sorted(latencies) or [0]
pick = lambda q: lat[min(len(lat) - 1, round(q * (len(lat) - 1)))]
print(f"status endpoint during the run: {len(lat)} requests, p50 {pick(0.5):.2f} ms, p99 {pick(0.99):.2f} ms, "
      f"max {lat[-1]:.2f} ms (goal p99 < 10 ms)")
EOF

cpu_s() { python3 -c "import os,sys; f=open('/proc/$tv_pid/stat').read().rsplit(')',1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf('SC_CLK_TCK'))"; }

# ---- pgbench: the SQL share ----
export PGPASSWORD="$admin"
accounts_sql "$rows" | psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench >/dev/null
cat >"$work/select.sql" <<EOF
\set id random(1, $rows)
SELECT balance FROM accounts WHERE id = :id;
EOF
cat >"$work/update.sql" <<EOF
\set id random(1, $rows)
UPDATE accounts SET balance = balance + 1 WHERE id = :id;
EOF
c0="$(cpu_s)"
pgbench -n -h 127.0.0.1 -p "$pg_port" -U bench -c "$clients" -j 4 -T "$tool_seconds" -M extended \
  -f "$work/select.sql@1" -f "$work/update.sql@1" bench >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out" >&2; exit 1; }
c1="$(cpu_s)"
python3 - "$work/pgbench.out" "$c0" "$c1" "$tool_seconds" <<'EOF'
import re, sys
out = open(sys.argv[1]).read()
n = int(re.search(r"number of transactions actually processed: (\d+)", out).group(1))
tps = float(re.search(r"tps = ([\d.]+)", out).group(1))
lat = re.search(r"latency average = ([\d.]+) ms", out)
cpu = float(sys.argv[3]) - float(sys.argv[2])
print(f"pgbench, {sys.argv[4]} s, 24 clients, SELECT + UPDATE by key: {tps:.0f} tx/s, latency average "
      f"{lat.group(1) if lat else '?'} ms; server CPU per transaction {cpu / max(n, 1) * 1e3:.3f} ms")
EOF

# ---- redis-benchmark: the cache share ----
requests=$((tool_seconds * 20000))
c0="$(cpu_s)"; t0="$(date +%s.%N)"
redis-benchmark -h 127.0.0.1 -p "$cache_port" -a "$cache_secret" -c "$clients" -n "$requests" -t set,get -r 100000 \
  --csv -q 2>/dev/null >"$work/redis.csv"
c1="$(cpu_s)"; t1="$(date +%s.%N)"
python3 - "$work/redis.csv" "$c0" "$c1" "$requests" "$t0" "$t1" <<'EOF'
import csv, sys
rates = {row[0]: float(row[1]) for row in csv.reader(open(sys.argv[1])) if len(row) > 1 and row[0] != "test"}
cpu = float(sys.argv[3]) - float(sys.argv[2])
n = 2 * int(sys.argv[4])
print(f"redis-benchmark, 24 clients, {n} commands in {float(sys.argv[6]) - float(sys.argv[5]):.1f} s: "
      + ", ".join(f"{k} {v:.0f}/s" for k, v in rates.items())
      + f"; server CPU per command {cpu / n * 1e3:.3f} ms")
EOF
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
