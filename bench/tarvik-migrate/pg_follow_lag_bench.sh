#!/usr/bin/env bash
# Follow lag from PostgreSQL: the migration's SQL runner follows a table of a PostgreSQL 15 on
# loopback while pgbench inserts rows into it at a steady rate, each row carrying the time it
# was written; prints how many rows were followed and their lag's p50, p99 and largest.
#
#   bench/tarvik-migrate/pg_follow_lag_bench.sh [path/to/migrate_follow_lag_bench] [writes/s] [seconds]
#
# With COMPOSITE_FK=1 the source is shaped like pgbench's, with foreign keys on composite
# keys: parents keyed by (a, b), children referring to them by (parent_a, parent_b). Each
# write is a transaction that adds a parent with a child, adds a child, deletes a child or
# deletes a parent with its children (weights 3:4:2:1), with the probe row inserted beside
# it; every table is followed. Each pgbench client writes the parents of its own a's, so that
# no write waits on another's rows.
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
probe="INSERT INTO lag_probe (sent_us) VALUES ((extract(epoch FROM clock_timestamp()) * 1000000)::bigint);"
clients=4
if [ "${COMPOSITE_FK:-0}" = 1 ]; then
  # Each write takes a few statements: more clients keep up with the rate.
  clients=8
  psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench <<'EOF'
CREATE TABLE parents (a int, b int, note text NOT NULL, PRIMARY KEY (a, b));
CREATE TABLE children (id bigserial PRIMARY KEY, parent_a int NOT NULL, parent_b int NOT NULL, qty int NOT NULL,
  FOREIGN KEY (parent_a, parent_b) REFERENCES parents (a, b));
CREATE INDEX children_parent ON children (parent_a, parent_b);
INSERT INTO parents SELECT a, b, 'seed' FROM generate_series(0, 999) a, generate_series(1, 20) b;
INSERT INTO children (parent_a, parent_b, qty)
  SELECT a, b, k FROM generate_series(0, 999) a, generate_series(1, 20) b, generate_series(1, 3) k;
EOF
  # The parents of client c are those whose a is c modulo the clients.
  pick="\\set a random(0, $((1000 / clients - 1))) * $clients + :client_id
\\set b random(1, 40)"
  script() { printf '%s\nBEGIN;\n%s\n%s\nCOMMIT;\n' "$pick" "$2" "$probe" >"$work/$1.sql"; }
  script new_parent "INSERT INTO parents VALUES (:a, :b, 'new') ON CONFLICT DO NOTHING;
INSERT INTO children (parent_a, parent_b, qty) VALUES (:a, :b, 1);"
  script new_child "INSERT INTO children (parent_a, parent_b, qty) SELECT a, b, 2 FROM parents WHERE a = :a AND b = :b;"
  script drop_child "DELETE FROM children WHERE id = (SELECT min(id) FROM children WHERE parent_a = :a AND parent_b = :b);"
  script drop_parent "DELETE FROM children WHERE parent_a = :a AND parent_b = :b;
DELETE FROM parents WHERE a = :a AND b = :b;"
  followed=lag_probe,parents,children
  scripts=(-f "$work/new_parent.sql@3" -f "$work/new_child.sql@4" -f "$work/drop_child.sql@2" -f "$work/drop_parent.sql@1")
else
  echo "$probe" >"$work/probe.sql"
  followed=lag_probe
  scripts=(-f "$work/probe.sql")
fi

"$follower" "postgres://bench@127.0.0.1:$pg_port/bench" "$followed" $((seconds + 120)) >"$work/follow.out" 2>&1 &
follow_pid=$!
for _ in $(seq 600); do grep -q following "$work/follow.out" && break; sleep 0.1; done
grep -q following "$work/follow.out" || { cat "$work/follow.out" >&2; exit 1; }

"$pg_bin/pgbench" -n -h 127.0.0.1 -p "$pg_port" -U bench -c "$clients" -j 2 -R "$rate" -T "$seconds" "${scripts[@]}" bench \
  >"$work/pgbench.out" 2>&1 || { cat "$work/pgbench.out" >&2; exit 1; }
written=$(psql -At -h 127.0.0.1 -p "$pg_port" -U bench -d bench -c "SELECT count(*) FROM lag_probe")
wait "$follow_pid"
printf 'pgbench wrote %s rows at %s/s for %s s (%s)\n' "$written" "$rate" "$seconds" "$followed"
grep -E '^(tps|number of transactions actually processed)' "$work/pgbench.out" || true
grep -v '^following$' "$work/follow.out"
