#!/usr/bin/env bash
# The copy of 1,000,000 Redis keys of mixed kinds (strings, some with expiries, lists, sets,
# sorted sets, hashes and streams) into Tarvik's cache by the migration's Redis runner, beside
# a second redis-server made a replica of the first with REPLICAOF, timed to the end of its
# full sync. Both on loopback.
#
#   bench/tarvik-migrate/redis_copy_bench.sh [path/to/migrate_redis_copy_bench] [keys]
#
# Prints both times and the ratio of the copy's rate to the full sync's (the goal is at least
# 0.5), then the follow lag (median, 99th percentile, maximum) of 1000 source writes a second
# for FOLLOW_SECONDS (10) seconds (the goal: a 99th percentile under 2 s).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
copier="${1:-$here/build/release/bench/migrate_redis_copy_bench}"
keys="${2:-1000000}"

[ -x "$copier" ] || { echo "no copier at $copier (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }
command -v redis-server >/dev/null || { echo "no redis-server (Debian package redis-server)" >&2; exit 1; }
command -v redis-cli >/dev/null || { echo "no redis-cli (Debian package redis-tools)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

as_redis=()
if [ "$(id -u)" = 0 ]; then
  as_redis=(runuser -u "${REDIS_USER:-redis}" --)
  chmod 755 "$work"
fi
# start_redis name [option...]: a redis-server in $work/name on a free port; sets rd_port.
start_redis() {
  local name="$1"
  shift
  set -- "$name" "$@"
  mkdir -p "$work/$1"
  [ "$(id -u)" = 0 ] && chown "${REDIS_USER:-redis}" "$work/$1"
  rd_port="$(free_port)"
  "${as_redis[@]}" redis-server --bind 127.0.0.1 --port "$rd_port" --dir "$work/$1" --save '' --appendonly no \
    --daemonize no "${@:2}" >"$work/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do redis-cli -p "$rd_port" PING >/dev/null 2>&1 && break; sleep 0.1; done
}

# The full sync starts at once: by default a primary waits 5 s for more replicas to join.
start_redis source --repl-diskless-sync-delay 0
src_port=$rd_port

# The keys as RESP for redis-cli --pipe: of every ten, four strings (one with an expiry), and
# one each of list, set, sorted set, hash (five fields each), stream (three entries) and a
# longer string.
python3 - "$keys" <<'PY' | redis-cli -p "$src_port" --pipe >/dev/null
import sys
n = int(sys.argv[1])
out = sys.stdout.buffer
def cmd(*args):
    parts = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        parts.append(b"$%d\r\n%s\r\n" % (len(a), a))
    out.write(b"".join(parts))
for i in range(n):
    k = "k:%d" % i
    r = i % 10
    if r < 3: cmd("SET", k, "value-%d" % i)
    elif r == 3: cmd("SET", k, "expiring-%d" % i, "EX", 86400)
    elif r == 4: cmd("RPUSH", k, "a", "b", "c", "d", "e")
    elif r == 5: cmd("SADD", k, "m1", "m2", "m3", "m4", "m5")
    elif r == 6: cmd("ZADD", k, 1, "a", 2, "b", 3.5, "c", 4, "d", 5, "e")
    elif r == 7: cmd("HSET", k, "f1", "v1", "f2", "v2", "f3", "v3", "f4", "v4", "f5", "v5")
    elif r == 8:
        for j in range(3): cmd("XADD", k, "%d-1" % (j + 1), "field", "v%d" % j)
    else: cmd("SET", k, "x" * 100)
PY
held=$(redis-cli -p "$src_port" DBSIZE)
echo "source: $held keys"

# ---- the yardstick: a replica's full sync ----
start_redis replica
t0=$(date +%s.%N)
redis-cli -p "$rd_port" REPLICAOF 127.0.0.1 "$src_port" >/dev/null
for _ in $(seq 36000); do
  info=$(redis-cli -p "$rd_port" INFO replication)
  if echo "$info" | grep -q 'master_link_status:up' && echo "$info" | grep -q 'master_sync_in_progress:0'; then break; fi
  sleep 0.05
done
t1=$(date +%s.%N)
sync=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
synced=$(redis-cli -p "$rd_port" DBSIZE)
printf 'REPLICAOF full sync: %s keys in %.2f s: %.0f keys/s\n' "$synced" "$sync" "$(awk -v n="$synced" -v t="$sync" 'BEGIN { print n / t }')"

line=$("$copier" "redis://127.0.0.1:$src_port")
echo "tarvik migrate: $line"
copy=$(echo "$line" | sed -E 's/.* in ([0-9.]+) s.*/\1/')
printf 'ratio of rates (tarvik / full sync): %.2f\n' "$(awk -v d="$sync" -v c="$copy" 'BEGIN { print d / c }')"

# ---- follow lag: a source of its own, written to at 1000 writes a second ----
start_redis follow
redis-cli -p "$rd_port" SET seed 1 >/dev/null
echo "tarvik follow: $("$copier" --follow "redis://127.0.0.1:$rd_port" "${FOLLOW_SECONDS:-10}")"
