#!/usr/bin/env bash
# Query execution beside PostgreSQL 15 (jit off, default work_mem), both on loopback with the
# same generated tables: big (1,000,000 rows), small (100,000 rows, joined from big.k),
# a, b, c (3,000 rows each, for a comma join whose neighbours share no condition) and fa, fb
# (1,000,000 rows each, one fb row for each fa row, for a join with a condition on fb). The two
# servers answer each query in turns (sql_query_turns_bench); B/A is Tarvik's time over
# PostgreSQL's, "B +MiB" the peak memory Tarvik's server took for the query.
#
#   bench/tarvik-sql/query_bench.sh [path/to/tarvik] [query name filter]
#
# REPEAT (default 5) rounds per query; a second Tarvik executable in TARVIK_OTHER runs as the
# yardstick in PostgreSQL's place (a build before a change against one after). PG_OPTIONS adds
# server options (say "-c max_parallel_workers_per_gather=0" for PostgreSQL on one core).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
filter="${2:-}"
turns="$here/build/release/bench/sql_query_turns_bench"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
[ -x "$turns" ] || { echo "no $turns (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

cat >"$work/load.sql" <<'SQL'
CREATE TABLE big (id int PRIMARY KEY, k int NOT NULL, g int NOT NULL, f float8 NOT NULL, s text NOT NULL);
CREATE TABLE small (id int PRIMARY KEY, g int NOT NULL, name text NOT NULL);
CREATE TABLE a (id int PRIMARY KEY, x int NOT NULL);
CREATE TABLE b (id int PRIMARY KEY, y int NOT NULL);
CREATE TABLE c (id int PRIMARY KEY, x int NOT NULL, y int NOT NULL);
CREATE TABLE fa (id int PRIMARY KEY, k int NOT NULL);
CREATE TABLE fb (k int PRIMARY KEY, w int NOT NULL);
SQL
for start in $(seq 0 100000 900000); do
  echo "INSERT INTO big SELECT n, (CAST(n AS bigint) * 7919) % 100000 + 1, n % 1000, ((CAST(n AS bigint) * 104729) % 1000003) / 8.0, 'row ' || n" \
       "FROM generate_series($((start + 1)), $((start + 100000))) n;" >>"$work/load.sql"
  echo "INSERT INTO fa SELECT n, (CAST(n AS bigint) * 7919) % 1000000 + 1 FROM generate_series($((start + 1)), $((start + 100000))) n;" >>"$work/load.sql"
  echo "INSERT INTO fb SELECT n, (CAST(n AS bigint) * 104729) % 100 FROM generate_series($((start + 1)), $((start + 100000))) n;" >>"$work/load.sql"
done
cat >>"$work/load.sql" <<'SQL'
INSERT INTO small SELECT n, n % 100, 'name ' || (n % 50000) FROM generate_series(1, 100000) n;
INSERT INTO a SELECT n, n FROM generate_series(1, 3000) n;
INSERT INTO b SELECT n, n FROM generate_series(1, 3000) n;
INSERT INTO c SELECT n, n, 3001 - n FROM generate_series(1, 3000) n;
SQL

if [ -n "${TARVIK_OTHER:-}" ]; then
  start_tarvik_at "$TARVIK_OTHER" "$work/other" --pg-listen "Postgres protocol listening"
  PGPASSWORD="$admin" psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tv_port" -U bench -d bench -f "$work/load.sql" >/dev/null
  info_a="host=127.0.0.1 port=$tv_port user=bench dbname=bench password=$admin"
else
  [ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL 15 server in $pg_bin" >&2; exit 1; }
  # shellcheck disable=SC2086
  start_postgres -c jit=off ${PG_OPTIONS:-}
  psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U bench -d bench -f "$work/load.sql" >/dev/null
  psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench -c "VACUUM ANALYZE" >/dev/null
  info_a="host=127.0.0.1 port=$pg_port user=bench dbname=bench"
fi

start_tarvik
PGPASSWORD="$admin" psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tv_port" -U bench -d bench -f "$work/load.sql" >/dev/null
# Both plans of the join with a condition on one side, to show where each applies it.
if [ -z "$filter" ] || [[ join_where_pushed == *"$filter"* ]]; then
  explained="EXPLAIN SELECT count(*) FROM fa JOIN fb ON fa.k = fb.k WHERE fb.w < 50"
  echo "--- A: $explained"
  psql -X -At "$info_a" -c "$explained"
  echo "--- B: $explained"
  PGPASSWORD="$admin" psql -X -At -h 127.0.0.1 -p "$tv_port" -U bench -d bench -c "$explained"
fi
QUERY_TURNS_PID_B="$tv_pid" "$turns" "$info_a" "host=127.0.0.1 port=$tv_port user=bench dbname=bench password=$admin" "$filter"
