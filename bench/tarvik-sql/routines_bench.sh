#!/usr/bin/env bash
# PL/pgSQL against PostgreSQL 15, side by side over the PostgreSQL protocol (psql, libpq):
# a function whose integer loop runs 1,000,000 steps, a function called once per row over
# 100,000 rows, and an INSERT of 100,000 rows through a BEFORE ROW trigger that sets a column.
# PostgreSQL runs with synchronous_commit off, as Tarvik's group commit makes the one INSERT's
# commit a single durable write either way.
#
#   bench/tarvik-sql/routines_bench.sh [path/to/tarvik]
#
# Prints the best of REPEAT (default 3) runs of each statement, in milliseconds, and the
# ratio of Tarvik's time to PostgreSQL's (under 2 meets the goal).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"
repeat="${REPEAT:-3}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
[ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL 15 server in $pg_bin" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

cat >"$work/schema.sql" <<'EOF_SQL'
CREATE TABLE rows100k (id int PRIMARY KEY, x int NOT NULL);
INSERT INTO rows100k SELECT g, g % 1000 FROM generate_series(1, 100000) AS g;
CREATE TABLE target (id int PRIMARY KEY, v int, stamp text);
CREATE FUNCTION loop_sum(n int) RETURNS int LANGUAGE plpgsql AS $$
DECLARE s int := 0;
BEGIN
  FOR i IN 1..n LOOP s := s + i % 7; END LOOP;
  RETURN s;
END $$;
CREATE FUNCTION add_one(x int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN x + 1; END $$;
CREATE FUNCTION stamp_row() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.stamp := 'row ' || NEW.id;
  RETURN NEW;
END $$;
CREATE TRIGGER stamp_row BEFORE INSERT ON target FOR EACH ROW EXECUTE FUNCTION stamp_row();
EOF_SQL

declare -A statements=(
  [loop]="SELECT loop_sum(1000000)"
  [per_row]="SELECT sum(add_one(x)) FROM rows100k"
  [trigger]="INSERT INTO target SELECT g, g FROM generate_series(1, 100000) AS g"
)
cleanup_sql="DELETE FROM target"

# ---- PostgreSQL 15 ----
as_pg=()
if [ "$(id -u)" = 0 ]; then
  as_pg=(runuser -u "${PG_USER:-postgres}" --)
  chmod 755 "$work"
  mkdir -p "$work/pg" && chown "${PG_USER:-postgres}" "$work/pg"
  touch "$work/pg.log" && chown "${PG_USER:-postgres}" "$work/pg.log"
fi
pg_port="$(free_port)"
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
"${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg" -p "$pg_port" -k "$work/pg" -c listen_addresses=127.0.0.1 \
  -c synchronous_commit=off >>"$work/pg.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pg_isready -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.1; done
psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d postgres -c "CREATE DATABASE bench" >/dev/null
psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench -f "$work/schema.sql" >/dev/null

# ---- Tarvik ----
tv_port="$(free_port)"
http_port="$(free_port)"
admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
  --pg-listen "127.0.0.1:$tv_port" >"$work/tv.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Postgres protocol listening" "$work/tv.log" && break; sleep 0.1; done
curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
  -d '{"name":"bench"}' "http://127.0.0.1:$http_port/v1/databases" >/dev/null
PGPASSWORD="$admin" psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tv_port" -U bench -d bench -f "$work/schema.sql" >/dev/null

# Milliseconds of one statement as psql's \timing reports it.
run_ms() {  # port password sql
  PGPASSWORD="$2" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -U bench -d bench \
    -c '\timing on' -c "$3" 2>&1 | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p' | tail -1
}
best() { python3 -c 'import sys; v = [float(x) for x in sys.argv[1:] if x]; print(f"{min(v):.1f}" if v else "n/a")' "$@"; }

printf '%-8s %12s %12s %7s\n' run tarvik_ms postgres_ms ratio
for name in loop per_row trigger; do
  p=() t=()
  for _ in $(seq "$repeat"); do
    p+=("$(run_ms "$pg_port" "" "${statements[$name]}")")
    t+=("$(run_ms "$tv_port" "$admin" "${statements[$name]}")")
    if [ "$name" = trigger ]; then
      run_ms "$pg_port" "" "$cleanup_sql" >/dev/null
      run_ms "$tv_port" "$admin" "$cleanup_sql" >/dev/null
    fi
  done
  pb="$(best "${p[@]}")" tb="$(best "${t[@]}")"
  r="$(python3 -c "print(f'{$tb / $pb:.2f}')" 2>/dev/null || echo n/a)"
  printf '%-8s %12s %12s %7s\n' "$name" "$tb" "$pb" "$r"
done
