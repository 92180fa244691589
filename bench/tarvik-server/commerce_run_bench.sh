#!/usr/bin/env bash
# One commerce load test inside a Tarvik server: USERS simulated users (2,000) ramped over
# RAMP seconds (60) at maximum pace, for SECONDS seconds (120) in all, then stopped with its
# final checks.
#
#   bench/tarvik-server/commerce_run_bench.sh [path/to/tarvik]
#
# Prints orders a second, the checkout's p50 and p99, the relay's lag (p99 of the timeline's
# samples, in change-feed sequences, and the delivery p99 in ms), the processor seconds of the
# run's own threads (every "loadtest*" thread) against those of the rest of the server, and
# the verdict of every check.
# The server runs with the host-load pause off (HOST_PAUSE=on keeps it): on a shared machine
# the neighbours' load would pause the users and the figures would be theirs.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
users="${USERS:-2000}"
ramp="${RAMP:-60}"
seconds="${SECONDS_TOTAL:-120}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

port="$(free_port)"
admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
TARVIK_NO_HARDEN=1 TARVIK_LOADTEST_HOST_PAUSE="${HOST_PAUSE:-off}" "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$port" >"$work/tv.log" 2>&1 &
tv_pid=$!
pids+=($tv_pid)
for _ in $(seq 100); do grep -q "listening on http" "$work/tv.log" && break; sleep 0.1; done
url="http://127.0.0.1:$port"
call() { curl -sf -X "$1" -H "authorization: Bearer $admin" -H 'content-type: application/json' ${3:+-d "$3"} "$url$2"; }

# Processor seconds of the server's threads: "run" for the load test's own, "server" for the rest.
thread_cpu() {
  python3 - "$tv_pid" <<'EOF'
import os, sys
pid = sys.argv[1]
tick = os.sysconf("SC_CLK_TCK")
run = server = 0
for tid in os.listdir(f"/proc/{pid}/task"):
    try:
        comm = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
        f = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    t = (int(f[11]) + int(f[12])) / tick
    if comm.startswith("loadtest"): run += t
    else: server += t
print(f"{run:.1f} {server:.1f}")
EOF
}

call POST /v1/loadtest/start "{\"workload\":\"commerce\",\"users\":$users,\"rampSeconds\":$ramp,\"transactions\":0,\"pace\":\"maximum\"}" >/dev/null
# Threads come and go; the run's are summed as they are seen, once a second.
run_cpu=0; server_cpu=0
for _ in $(seq "$seconds"); do
  sleep 1
  read -r run_cpu server_cpu < <(thread_cpu) || true
done
call POST /v1/loadtest/stop '{"check":true}' >/dev/null
for _ in $(seq 1800); do
  [ "$(call GET /v1/loadtest | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])')" = stopped ] && break
  sleep 0.5
done
call GET /v1/loadtest/report >"$work/report.json"

python3 - "$work/report.json" "$run_cpu" "$server_cpu" <<'EOF'
import json, math, sys
r = json.load(open(sys.argv[1]))
run_cpu, server_cpu = float(sys.argv[2]), float(sys.argv[3])
secs = max(r.get("seconds") or 1, 1)
ops = {o["op"]: o for o in r["operations"]}
co = ops.get("checkout", {})
lags = sorted(s["lag"] for s in r["timeline"]) or [0]
p99 = lags[min(len(lags) - 1, round(0.99 * (len(lags) - 1)))]
print(f"finished because: {r['finishedBecause']} after {secs} s, peak users {max((s['users'] for s in r['timeline']), default=0)}")
print(f"orders: {r['business']['orders']} ({r['business']['orders'] / secs:.1f}/s), transactions {r['transactions']}, busy {r['business']['busy']}")
print(f"checkout: {co.get('count', 0)} calls, p50 {co.get('p50')} ms, p99 {co.get('p99')} ms, errors {co.get('errors', 0)}")
print(f"relay lag p99: {p99} sequences; delivery p50 {r['events']['deliveryMs']['p50']} ms, p99 {r['events']['deliveryMs']['p99']} ms over the last 5,000 deliveries")
print(f"CPU seconds (seen at the end of the users' phase): run threads {run_cpu:.1f}, rest of the server {server_cpu:.1f}")
for rule in r["rules"]:
    print(f"  {'ok  ' if rule['failed'] == 0 else 'FAIL'} {rule['name']}: {rule['checks']} evaluated, {rule['failed']} failed {rule['lastFailure'] or ''}")
print("passed:", r["passed"])
EOF
