#!/usr/bin/env bash
# The copy of a 1,000,000-row PostgreSQL table into Tarvik by the migration's SQL runner,
# beside pg_dump | psql of the same table into a second PostgreSQL 15, both on loopback.
#
#   bench/tarvik-migrate/pg_copy_bench.sh [path/to/migrate_pg_copy_bench] [rows]
#
# Prints both times and the ratio of the copy's rate to the dump-and-restore rate (the goal
# is at least 0.5).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
copier="${1:-$here/build/release/bench/migrate_pg_copy_bench}"
rows="${2:-1000000}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"

[ -x "$copier" ] || { echo "no copier at $copier (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }
[ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL 15 server in $pg_bin" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

# A second PostgreSQL beside the one of bench_env.sh, in a folder of its own; sets pg2_port.
start_second_postgres() {
  local as_pg=()
  mkdir -p "$work/pg2"
  touch "$work/pg2.log"
  if [ "$(id -u)" = 0 ]; then
    as_pg=(runuser -u "${PG_USER:-postgres}" --)
    chown "${PG_USER:-postgres}" "$work/pg2" "$work/pg2.log"
  fi
  pg2_port="$(free_port)"
  "${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg2" -A trust -U bench >/dev/null
  "${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg2" -p "$pg2_port" -k "$work/pg2" -c listen_addresses=127.0.0.1 \
    >>"$work/pg2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pg_isready -q -h 127.0.0.1 -p "$pg2_port" && break; sleep 0.1; done
  psql -q -h 127.0.0.1 -p "$pg2_port" -U bench -d postgres -c "CREATE DATABASE bench" >/dev/null
}

start_postgres -c wal_level=logical
start_second_postgres

psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench <<SQL
CREATE TABLE items (
  id bigint PRIMARY KEY,
  name text NOT NULL,
  amount numeric(12,2),
  created timestamptz,
  tags jsonb);
INSERT INTO items
  SELECT g, 'item ' || g, (g % 100000) / 100.0, timestamptz '2024-01-01' + g * interval '1 second',
         jsonb_build_object('n', g, 'even', g % 2 = 0)
    FROM generate_series(1, $rows) g;
VACUUM ANALYZE items;
SQL

t0=$(date +%s.%N)
pg_dump -h 127.0.0.1 -p "$pg_port" -U bench -t items bench | psql -q -h 127.0.0.1 -p "$pg2_port" -U bench -d bench >/dev/null
t1=$(date +%s.%N)
dump=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
copied=$(psql -At -h 127.0.0.1 -p "$pg2_port" -U bench -d bench -c "SELECT count(*) FROM items")
printf 'pg_dump | psql: %s rows in %.2f s: %.0f rows/s\n' "$copied" "$dump" "$(awk -v n="$copied" -v t="$dump" 'BEGIN { print n / t }')"

line=$("$copier" "postgres://bench@127.0.0.1:$pg_port/bench")
echo "tarvik migrate: $line"
copy=$(echo "$line" | sed -E 's/.* in ([0-9.]+) s.*/\1/')
printf 'ratio of rates (tarvik / pg_dump | psql): %.2f\n' "$(awk -v d="$dump" -v c="$copy" 'BEGIN { print d / c }')"
