#!/usr/bin/env bash
# Follow lag from PostgreSQL: the migration's SQL runner follows a table of a PostgreSQL 15 on
# loopback while pgbench inserts rows into it at a steady rate, each row carrying the time it
# was written; prints how many rows were followed and their lag's p50, p99 and largest.
#
#   bench/tarvik-migrate/pg_follow_lag_bench.sh [path/to/migrate_follow_lag_bench] [writes/s] [seconds]
#
# The goal is a p99 under 2 s at 1,000 writes a second.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
follower="${1:-$here/build/release/bench/migrate_follow_lag_bench}"
rate="${2:-1000}"
seconds="${3:-30}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"

[ -x "$follower" ] || { echo "no follower at $follower (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }
[ -x "$pg_bin/pgbench" ] || { echo "no pgbench in $pg_bin" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

start_postgres -c wal_level=logical
psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench -c "CREATE TABLE lag_probe (id bigserial PRIMARY KEY, sent_us bigint)"
echo "INSERT INTO lag_probe (sent_us) VALUES ((extract(epoch FROM clock_timestamp()) * 1000000)::bigint);" >"$work/probe.sql"

"$follower" "postgres://bench@127.0.0.1:$pg_port/bench" lag_probe $((seconds + 120)) >"$work/follow.out" 2>&1 &
follow_pid=$!
for _ in $(seq 600); do grep -q following "$work/follow.out" && break; sleep 0.1; done
grep -q following "$work/follow.out" || { cat "$work/follow.out" >&2; exit 1; }

"$pg_bin/pgbench" -n -h 127.0.0.1 -p "$pg_port" -U bench -c 4 -j 2 -R "$rate" -T "$seconds" -f "$work/probe.sql" bench \
  >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out" >&2; exit 1; }
written=$(psql -At -h 127.0.0.1 -p "$pg_port" -U bench -d bench -c "SELECT count(*) FROM lag_probe")
wait "$follow_pid"
printf 'pgbench wrote %s rows at %s/s for %s s\n' "$written" "$rate" "$seconds"
grep -v '^following$' "$work/follow.out"
