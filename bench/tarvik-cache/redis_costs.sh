#!/usr/bin/env bash
# What a request costs the server and the client, where wall-clock requests per second swing
# too much on a shared machine to judge a change by: redis-benchmark against one server
# (Tarvik's Redis-protocol listener, or a redis-server started here on loopback) while perf
# counts the server's CPU time, context switches and system calls, and the client's CPU time.
#
#   bench/tarvik-cache/redis_costs.sh <path/to/tarvik | redis> [test] [requests] [pipeline]
#
# Prints one line: requests per second, server CPU microseconds, context switches, epoll waits,
# reads, writes and futex calls per request, the client's CPU use (user and system microseconds
# per request, and how busy it was), and the share of the machine's time that the hypervisor
# stole from this guest meanwhile (a vCPU that spins may take it from the client's). Needs perf with access
# to the syscall tracepoints (root, or perf_event_paranoid <= 1).
set -euo pipefail

server="${1:?tarvik binary or redis}"
test="${2:-set}"
requests="${3:-200000}"
pipeline="${4:-1}"
clients=50

. "$(dirname "$0")/../bench_env.sh"
port="$(free_port)"
auth=()
if [ "$server" = redis ]; then
  redis-server --bind 127.0.0.1 --port "$port" --dir "$work" --save '' --appendonly yes --appendfsync everysec \
    --daemonize no >"$work/redis.log" 2>&1 &
  spid=$!
  pids+=($spid)
  for _ in $(seq 100); do redis-cli -p "$port" PING >/dev/null 2>&1 && break; sleep 0.1; done
else
  http_port="$(free_port)"
  admin="$("$server" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
  TARVIK_NO_HARDEN=1 "$server" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
    --cache-listen "127.0.0.1:$port" >"$work/tv.log" 2>&1 &
  spid=$!
  pids+=($spid)
  for _ in $(seq 100); do grep -q "Redis protocol (Skelmet) listening" "$work/tv.log" && break; sleep 0.1; done
  secret="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"bench"}' "http://127.0.0.1:$http_port/v1/databases" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["key"]["key"])')"
  auth=(-a "$secret")
fi
sleep 0.5

events=task-clock,context-switches
for s in epoll_wait epoll_ctl read recvfrom write sendto writev futex; do events+=",syscalls:sys_enter_$s"; done
perf stat -x, -e "$events" -p "$spid" -o "$work/server.csv" &
perf_pid=$!
sleep 0.2
head -1 /proc/stat >"$work/stat.before"
/usr/bin/time -f "%U %S %e" -o "$work/client.time" \
  redis-benchmark -h 127.0.0.1 -p "$port" "${auth[@]}" -t "$test" -c "$clients" -n "$requests" -P "$pipeline" \
  -r 100000 --csv -q 2>/dev/null >"$work/out.csv"
head -1 /proc/stat >"$work/stat.after"
kill -INT "$perf_pid"
wait "$perf_pid" 2>/dev/null || true

python3 - "$work" "$test" "$requests" "$pipeline" <<'PY'
import csv, sys
work, test, n, pipeline = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rps = next(float(r[1]) for r in csv.reader(open(work + "/out.csv")) if r and r[0] != "test")
counts = {}
for line in open(work + "/server.csv"):
    f = line.strip().split(",")
    if len(f) > 2 and f[0][:1].isdigit():
        counts[f[2].removeprefix("syscalls:sys_enter_")] = float(f[0])
per = lambda *names: sum(counts.get(x, 0) for x in names) / n
user, system, elapsed = map(float, open(work + "/client.time").read().split()[-3:])
# cpu user nice system idle iowait irq softirq steal ...
before, after = ([int(x) for x in open(work + f).read().split()[1:9]] for f in ("/stat.before", "/stat.after"))
delta = [a - b for a, b in zip(after, before)]
steal = delta[7] / max(1, sum(delta)) * 100
print(f"{test:6} P{pipeline:<3} rps={rps:9.0f} server: us/req={counts.get('task-clock', 0) * 1000 / n:6.1f} "
      f"cs={per('context-switches'):5.2f} epoll_wait={per('epoll_wait'):5.2f} epoll_ctl={per('epoll_ctl'):5.2f} reads={per('read', 'recvfrom'):5.2f} "
      f"writes={per('write', 'sendto', 'writev'):5.2f} futex={per('futex'):5.2f} | "
      f"client: busy={(user + system) / elapsed * 100:5.1f}% us/req={(user + system) * 1e6 / n:5.1f} "
      f"(user {user * 1e6 / n:4.1f} sys {system * 1e6 / n:4.1f}) | steal={steal:4.1f}%")
PY
