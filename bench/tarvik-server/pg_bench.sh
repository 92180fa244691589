#!/usr/bin/env bash
# pgbench against Tarvik's PostgreSQL listener and, side by side, a PostgreSQL 15 server
# started here on loopback with the same schema and data: a point SELECT by key on a
# 100,000-row table, a single-row UPDATE, a one-row INSERT of a new key and a one-row UPSERT
# (INSERT ... ON CONFLICT DO UPDATE) of a random key, each with -M simple and -M extended, 16
# clients (CLIENTS=n for another count). Both servers commit durably (PostgreSQL with fsync
# and synchronous_commit on).
#
#   bench/tarvik-server/pg_bench.sh [path/to/tarvik] [seconds per run]
#
# Prints one line per pair of runs and the ratio of Tarvik's transactions per second to
# PostgreSQL's. ONLY="insert upsert" (say) runs only those scripts; REPEAT=n runs each pair n times and
# prints the median ratio: durable commits on a shared disk vary a lot from one minute to the
# next, so short runs of the two servers take turns (PostgreSQL, Tarvik, PostgreSQL, ...) and
# each ratio compares runs made within seconds of each other. SEARCH_INDEX=1 gives Tarvik's
# "accounts" a full-text index first, so that its search follower passes over the other tables'
# changes while the runs go on. KEY=role logs Tarvik's runs in with a key of a role of their own
# instead of the server's admin key, whose every statement also appends an audit entry (work
# the PostgreSQL side does not do).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
seconds="${2:-10}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"
clients="${CLIENTS:-16}"
threads=$(( clients < 4 ? clients : 4 ))
rows=100000

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
[ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL 15 server in $pg_bin" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

# ---- the data, as plain SQL both servers read ----
accounts_sql "$rows" >"$work/load.sql"

cat >"$work/select.sql" <<EOF
\set id random(1, $rows)
SELECT balance FROM accounts WHERE id = :id;
EOF
cat >"$work/update.sql" <<EOF
\set id random(1, $rows)
UPDATE accounts SET balance = balance + 1 WHERE id = :id;
EOF

cat >"$work/insert.sql" <<EOF
\set id random(1, 9000000000000000000)
INSERT INTO entries (id, client, note) VALUES (:id, :client_id, 'one new row');
EOF
cat >"$work/upsert.sql" <<EOF
\set id random(1, $rows)
INSERT INTO accounts (id, balance, note) VALUES (:id, 1, 'upserted')
  ON CONFLICT (id) DO UPDATE SET balance = accounts.balance + 1;
EOF
echo "CREATE TABLE entries (id bigint PRIMARY KEY, client int NOT NULL, note text NOT NULL);" >>"$work/load.sql"

# ---- PostgreSQL 15 ----
start_postgres -c max_connections=64 -c fsync=on -c synchronous_commit=on
psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d bench -f "$work/load.sql" >/dev/null

# ---- Tarvik ----
start_tarvik
export PGPASSWORD="$admin"
psql -q -h 127.0.0.1 -p "$tv_port" -U bench -d bench -f "$work/load.sql" >/dev/null
if [ "${KEY:-admin}" = role ]; then
  for t in accounts entries; do
    psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tv_port" -U bench -d bench \
      -c "ALTER TABLE $t DISABLE ROW LEVEL SECURITY" -c "GRANT SELECT, INSERT, UPDATE ON $t TO bench_role" >/dev/null
  done
  PGPASSWORD="$(curl -sf --max-time 30 -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"pgbench","role":"bench_role"}' "http://127.0.0.1:$http_port/v1/db/bench/keys" |
    sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p')"
  [ -n "$PGPASSWORD" ] || { echo "no role key made" >&2; exit 1; }
fi
if [ "${SEARCH_INDEX:-0}" = 1 ]; then
  curl -sf -o /dev/null --max-time 300 -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"table":"accounts","fields":["note"]}' "http://127.0.0.1:$http_port/v1/db/bench/search/indexes"
fi

tps() {  # port user mode script
  local out
  out="$(PGPASSWORD="${PGPASSWORD:-}" pgbench -n -h 127.0.0.1 -p "$1" -U "$2" -c "$clients" -j "$threads" -T "$seconds" \
    -M "$3" -f "$4" bench 2>&1)" || { echo "$out" >&2; echo 0; return; }
  echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}

median() { python3 -c 'import statistics, sys; v = [float(x) for x in sys.argv[1:]]; print(f"{statistics.median(v):.2f}" if v else "n/a")' "$@"; }

printf '%-8s %-9s %12s %12s %7s\n' run mode tarvik postgres ratio
for script in ${ONLY:-select update insert upsert}; do
  for mode in simple extended; do
    ratios=()
    for _ in $(seq "${REPEAT:-1}"); do
      p="$(PGPASSWORD= tps "$pg_port" bench "$mode" "$work/$script.sql")"
      t="$(tps "$tv_port" bench "$mode" "$work/$script.sql")"
      r="$(python3 -c "print(f'{$t / $p:.2f}' if $p else 'n/a')")"
      [ "$r" = n/a ] || ratios+=("$r")
      printf '%-8s %-9s %12.0f %12.0f %7s\n' "$script" "$mode" "$t" "$p" "$r"
    done
    if [ "${REPEAT:-1}" -gt 1 ]; then
      printf '%-8s %-9s %12s %12s %7s\n' "$script" "$mode" "" median "$(median "${ratios[@]}")"
    fi
  done
done
