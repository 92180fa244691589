#!/usr/bin/env bash
# Whether the change log's trim keeps the store file from growing under a steady write load:
# pgbench's single-row UPDATE on a 100,000-row table, 16 clients, durable commits, for MINUTES
# minutes (default 10), once with the default keep and once with a keep so large that the trim
# never removes anything (the run without the trim). The store file's size is read every minute.
# pgbench logs in with a key of its own role, not an admin key: every admin statement leaves an
# audit entry, which is kept for good and would grow the file whatever the trim does.
#
#   bench/tarvik-server/changelog_trim_bench.sh [path/to/tarvik] [minutes]
#
# Prints, for each run, tps and the file's size per minute, then the size at the end over the
# size after the first minute (goal: within 2 with the trim) and the ratio of the two runs' tps
# (goal: within the per-minute spread of the run without the trim).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
minutes="${2:-${MINUTES:-10}}"
clients=16
rows=100000

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "pgbench is not installed (scripts/install-deps --bench)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

accounts_sql "$rows" >"$work/load.sql"
cat >"$work/update.sql" <<EOF
\set id random(1, $rows)
UPDATE accounts SET balance = balance + 1 WHERE id = :id;
EOF

# One run: a fresh data folder, the server with the keep given, pgbench a minute at a time.
run() {  # label keep
  local label=$1 keep=$2 dir="$work/$1"
  if [ -n "$keep" ]; then export TARVIK_CHANGES_KEEP="$keep"; else unset TARVIK_CHANGES_KEEP; fi
  start_tarvik_at "$tarvik" "$dir" --pg-listen "Postgres protocol listening"
  export PGPASSWORD="$admin"
  psql -q -h 127.0.0.1 -p "$tv_port" -U bench -d bench -f "$work/load.sql" >/dev/null
  psql -q -h 127.0.0.1 -p "$tv_port" -U bench -d bench \
    -c "ALTER TABLE accounts DISABLE ROW LEVEL SECURITY" -c "GRANT SELECT, UPDATE ON accounts TO bench_writer" >/dev/null
  PGPASSWORD="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"writer","role":"bench_writer"}' "http://127.0.0.1:$http_port/v1/db/bench/keys" |
    sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p')"
  [ -n "$PGPASSWORD" ] || { echo "could not make the writer's key" >&2; exit 1; }
  local store="$dir/databases/bench.tarvik"
  [ -f "$store" ] || { echo "no store file at $store" >&2; exit 1; }
  printf '%s (keep %s)\n' "$label" "${keep:-default}"
  printf '  %6s %10s %12s\n' minute tps bytes
  local sizes=() rates=()
  for m in $(seq "$minutes"); do
    local out tps
    out="$(pgbench -n -h 127.0.0.1 -p "$tv_port" -U bench -c "$clients" -j 4 -T 60 -M prepared \
      -f "$work/update.sql" bench 2>&1)" || { echo "$out" >&2; exit 1; }
    tps="$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p')"
    local size
    size="$(stat -c %s "$store")"
    sizes+=("$size")
    rates+=("$tps")
    printf '  %6s %10.0f %12s\n' "$m" "$tps" "$size"
  done
  kill "$tv_pid" 2>/dev/null || true
  wait "$tv_pid" 2>/dev/null || true
  echo "${sizes[0]} ${sizes[-1]} ${rates[*]}" >"$work/$label.result"
}

run trim "${KEEP:-}"
run no-trim 1000000000000

python3 - "$work/trim.result" "$work/no-trim.result" <<'EOF'
import statistics, sys
def read(p):
    v = open(p).read().split()
    return int(v[0]), int(v[1]), [float(x) for x in v[2:]]
f1, fn, t = read(sys.argv[1])
g1, gn, u = read(sys.argv[2])
print(f"with the trim: size at the end / after minute 1 = {fn / f1:.2f} ({f1:,} -> {fn:,} bytes), goal <= 2")
print(f"without it:    size at the end / after minute 1 = {gn / g1:.2f} ({g1:,} -> {gn:,} bytes)")
mt, mu = statistics.mean(t), statistics.mean(u)
spread = (max(u) - min(u)) / mu if mu else 0
print(f"tps with / without the trim = {mt / mu:.2f} ({mt:.0f} / {mu:.0f}); per-minute spread without it ±{spread / 2:.2f}")
EOF
