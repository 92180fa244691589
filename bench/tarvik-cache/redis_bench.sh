#!/usr/bin/env bash
# redis-benchmark against Tarvik's Redis-protocol listener and, side by side, a redis-server
# started here on loopback: SET, GET, INCR, LPUSH and ZADD, 50 clients, once without pipelining
# and once with 16 requests in flight per client. Both keep a journal synced once a second
# (redis-server with appendonly yes and appendfsync everysec, Tarvik's cache by default).
#
#   bench/tarvik-cache/redis_bench.sh [path/to/tarvik] [requests per test]
#
# TESTS (comma-separated redis-benchmark test names) narrows the run. REPEAT=n runs each
# pipeline depth n times, the two servers in turns (which one goes first alternates), since a
# single run on a shared machine swings by a fifth either way.
# Prints the requests per second of each test on both servers and Tarvik's ratio to Redis; with
# REPEAT, the medians of the requests per second and the median of the pairs' ratios.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
requests="${2:-1000000}"
tests="${TESTS:-set,get,incr,lpush,zadd}"
clients=50

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "no redis-server (Debian package redis-server)" >&2; exit 1; }
command -v redis-benchmark >/dev/null || { echo "no redis-benchmark (Debian package redis-tools)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

# ---- redis-server ----
rd_port="$(free_port)"
redis-server --bind 127.0.0.1 --port "$rd_port" --dir "$work" --save '' --appendonly yes \
  --appendfsync everysec --daemonize no --protected-mode yes >"$work/redis.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do redis-cli -p "$rd_port" PING >/dev/null 2>&1 && break; sleep 0.1; done

# ---- Tarvik ----
tv_port="$(free_port)"
http_port="$(free_port)"
admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
  --cache-listen "127.0.0.1:$tv_port" >"$work/tv.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Redis protocol (Skelmet) listening" "$work/tv.log" && break; sleep 0.1; done
secret="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
  -d '{"name":"bench"}' "http://127.0.0.1:$http_port/v1/databases" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["key"]["key"])')"

# rps port pipeline [password]: "test rps" lines from redis-benchmark's CSV output
rps() {
  local auth=()
  [ -n "${3:-}" ] && auth=(-a "$3")
  redis-benchmark -h 127.0.0.1 -p "$1" "${auth[@]}" -t "$tests" -c "$clients" -n "$requests" -P "$2" \
    -r 100000 --csv -q 2>/dev/null | python3 -c '
import csv, sys
for row in csv.reader(sys.stdin):
    if row and row[0] != "test":
        print(row[0].split()[0], row[1])'
}

repeat="${REPEAT:-1}"
printf '%-6s %-3s %12s %12s %7s\n' test P tarvik redis ratio
for pipeline in 1 16; do
  : >"$work/pairs"
  for round in $(seq "$repeat"); do
    declare -A ours=() theirs=()
    if [ $((round % 2)) -eq 1 ]; then
      while read -r t v; do ours[$t]=$v; done < <(rps "$tv_port" "$pipeline" "$secret")
      while read -r t v; do theirs[$t]=$v; done < <(rps "$rd_port" "$pipeline")
    else
      while read -r t v; do theirs[$t]=$v; done < <(rps "$rd_port" "$pipeline")
      while read -r t v; do ours[$t]=$v; done < <(rps "$tv_port" "$pipeline" "$secret")
    fi
    for t in $(echo "$tests" | tr 'a-z,' 'A-Z '); do
      echo "$t ${ours[$t]:-0} ${theirs[$t]:-0}" >>"$work/pairs"
    done
    unset ours theirs
  done
  python3 - "$work/pairs" "$pipeline" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    t, a, b = line.split()
    rows.setdefault(t, []).append((float(a), float(b)))
for t, pairs in rows.items():
    a = statistics.median(p[0] for p in pairs)
    b = statistics.median(p[1] for p in pairs)
    ratios = [p[0] / p[1] for p in pairs if p[1]]
    r = f"{statistics.median(ratios):.2f}" if ratios else "n/a"
    print(f"{t:<6} {sys.argv[2]:<3} {a:12.0f} {b:12.0f} {r:>7}")
PY
done
