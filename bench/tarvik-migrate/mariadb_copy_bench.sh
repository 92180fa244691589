#!/usr/bin/env bash
# The copy of a 1,000,000-row MariaDB table into Tarvik by the migration's SQL runner, beside
# mariadb-dump | mariadb of the same table into a second MariaDB, all on loopback over TCP.
#
#   bench/tarvik-migrate/mariadb_copy_bench.sh [path/to/migrate_pg_copy_bench] [rows]
#
# (The copier reads any SQL source URL.) Prints both times and the ratio of the copy's rate to
# the dump-and-restore rate (the goal is at least 0.5).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
copier="${1:-$here/build/release/bench/migrate_pg_copy_bench}"
rows="${2:-1000000}"
mariadbd="$(command -v mariadbd || echo /usr/sbin/mariadbd)"

[ -x "$copier" ] || { echo "no copier at $copier (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }
[ -x "$mariadbd" ] || { echo "no MariaDB server (mariadb-server)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

# A MariaDB in $work/$1 on a free loopback port, with a database "bench" and a user bench
# (password bench) that may do everything; prints the port. As root it runs as the mysql user.
start_mariadb() {
  local dir="$work/$1" user=() port
  mkdir -p "$dir/tmp"
  if [ "$(id -u)" = 0 ]; then
    chmod 755 "$work"
    chown -R mysql "$dir"
    user=(--user=mysql)
  fi
  mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal --skip-test-db \
    --tmpdir="$dir/tmp" "${user[@]}" >"$dir/install.log" 2>&1
  port="$(free_port)"
  "$mariadbd" --no-defaults --datadir="$dir/data" --port="$port" --bind-address=127.0.0.1 --socket="$dir/sock" \
    --tmpdir="$dir/tmp" --pid-file="$dir/pid" --log-error="$dir/error.log" --innodb-flush-log-at-trx-commit=2 \
    "${user[@]}" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do mariadb --socket="$dir/sock" -u root -e "SELECT 1" >/dev/null 2>&1 && break; sleep 0.1; done
  mariadb --socket="$dir/sock" -u root -e "CREATE DATABASE bench; CREATE USER bench@'127.0.0.1' IDENTIFIED BY 'bench';
    GRANT ALL PRIVILEGES ON *.* TO bench@'127.0.0.1'"
  echo "$port"
}

src_port="$(start_mariadb src)"
dst_port="$(start_mariadb dst)"
db() { mariadb -h 127.0.0.1 -P "$1" -u bench -pbench bench "${@:2}"; }

db "$src_port" >/dev/null <<SQL
CREATE TABLE items (
  id BIGINT PRIMARY KEY,
  name VARCHAR(40) NOT NULL,
  amount DECIMAL(12,2),
  created DATETIME(6),
  tags JSON);
INSERT INTO items
  SELECT seq, CONCAT('item ', seq), (seq % 100000) / 100.0, TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND,
         JSON_OBJECT('n', seq, 'even', seq % 2 = 0)
    FROM seq_1_to_$rows;
ANALYZE TABLE items;
SQL

t0=$(date +%s.%N)
mariadb-dump -h 127.0.0.1 -P "$src_port" -u bench -pbench bench items | db "$dst_port"
t1=$(date +%s.%N)
dump=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
copied=$(db "$dst_port" -N -e "SELECT COUNT(*) FROM items")
printf 'mariadb-dump | mariadb: %s rows in %.2f s: %.0f rows/s\n' "$copied" "$dump" "$(awk -v n="$copied" -v t="$dump" 'BEGIN { print n / t }')"

line=$("$copier" "mysql://bench:bench@127.0.0.1:$src_port/bench")
echo "tarvik migrate: $line"
copy=$(echo "$line" | sed -E 's/.* in ([0-9.]+) s.*/\1/')
printf 'ratio of rates (tarvik / mariadb-dump | mariadb): %.2f\n' "$(awk -v d="$dump" -v c="$copy" 'BEGIN { print d / c }')"
