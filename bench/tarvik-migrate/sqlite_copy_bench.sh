#!/usr/bin/env bash
# The copy of a 1,000,000-row SQLite table into Tarvik by the migration's SQL runner, beside
# sqlite3's .dump of the same file read into a new file by sqlite3.
#
#   bench/tarvik-migrate/sqlite_copy_bench.sh [path/to/migrate_pg_copy_bench] [rows]
#
# (The copier reads any SQL source URL.) Prints both times and the ratio of the copy's rate to
# the dump-and-restore rate (the goal is at least 0.5).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
copier="${1:-$here/build/release/bench/migrate_pg_copy_bench}"
rows="${2:-1000000}"

[ -x "$copier" ] || { echo "no copier at $copier (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "no sqlite3" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

sqlite3 "$work/src.db" <<SQL
CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount NUMERIC, created DATETIME, tags TEXT);
WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < $rows)
INSERT INTO items
  SELECT n, 'item ' || n, (n % 100000) / 100.0, datetime('2024-01-01', '+' || n || ' seconds'),
         json_object('n', n, 'even', json(CASE WHEN n % 2 = 0 THEN 'true' ELSE 'false' END))
    FROM g;
SQL

t0=$(date +%s.%N)
sqlite3 "$work/src.db" .dump | sqlite3 "$work/dst.db"
t1=$(date +%s.%N)
dump=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
copied=$(sqlite3 "$work/dst.db" "SELECT count(*) FROM items")
printf 'sqlite3 .dump | sqlite3: %s rows in %.2f s: %.0f rows/s\n' "$copied" "$dump" "$(awk -v n="$copied" -v t="$dump" 'BEGIN { print n / t }')"

line=$("$copier" "sqlite://$work/src.db")
echo "tarvik migrate: $line"
copy=$(echo "$line" | sed -E 's/.* in ([0-9.]+) s.*/\1/')
printf 'ratio of rates (tarvik / sqlite3 .dump | sqlite3): %.2f\n' "$(awk -v d="$dump" -v c="$copy" 'BEGIN { print d / c }')"
