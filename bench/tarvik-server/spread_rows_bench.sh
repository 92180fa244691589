#!/usr/bin/env bash
# Statements over many rows against a database spread over three cluster members, through its
# home's PostgreSQL listener, and against the same database on one server, in turns. Each turn
# fills a new table of ROWS rows (default 100,000), then times on each side, first the one
# server and then the spread database:
#   update all    UPDATE t SET n = n + 1                  (every row)
#   update where  UPDATE t SET note = note || '+' WHERE n < 500   (half of them)
#   delete where  DELETE FROM t WHERE id % 3 = 0          (a third)
#   keyed insert  INSERT of ROWS rows into a table with a second unique key and a foreign key
#                 to a table of 1,000 rows
#   delete free   DELETE of ROWS - 1,000 parent rows that no child refers to, under a NO ACTION
#                 foreign key (indexed) from a table of ROWS / 10 children of the other 1,000
#   delete cascade DELETE of half of ROWS parent rows, each with two children that go with it
#                 by ON DELETE CASCADE (an indexed foreign key)
#   loose insert  INSERT of ROWS rows into a table without a primary key
# ONLY="4 5 6" times only the statements of those numbers (counted from 0).
# A statement that passes LIMIT seconds (default 600) is stopped and counted as that long.
#
#   bench/tarvik-server/spread_rows_bench.sh [path/to/tarvik] [turns]
#
# Prints each turn's seconds, the best of each side and the ratio spread/single (goal <= 5).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
turns="${2:-3}"
rows="${ROWS:-100000}"
limit="${LIMIT:-600}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v psql >/dev/null || { echo "psql is not installed (scripts/install-deps --bench)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"
. "$(dirname "$0")/spread_members.sh"


answer_of() {  # port key sql: the statement's rows, unaligned
  PGPASSWORD="$2" psql -q -X -t -A -h 127.0.0.1 -p "$1" -U bench -d bench -c "$3"
}

# The statements of one turn, on table rows$t, parent$t and keyed$t.
setup_sql() {
  echo "CREATE TABLE rows$1 (id int PRIMARY KEY, n int NOT NULL, note text NOT NULL)"
  echo "INSERT INTO rows$1 SELECT g, g % 1000, 'row ' || g FROM generate_series(1, $rows) g"
  echo "CREATE TABLE parent$1 (id int PRIMARY KEY, name text NOT NULL)"
  echo "INSERT INTO parent$1 SELECT g, 'p' || g FROM generate_series(1, 1000) g"
  echo "CREATE TABLE keyed$1 (id int PRIMARY KEY, code text NOT NULL UNIQUE, parent int NOT NULL REFERENCES parent$1 (id))"
  echo "CREATE TABLE free$1 (id int PRIMARY KEY, name text NOT NULL)"
  echo "INSERT INTO free$1 SELECT g, 'f' || g FROM generate_series(1, $rows) g"
  echo "CREATE TABLE freechild$1 (id int PRIMARY KEY, parent int NOT NULL REFERENCES free$1 (id))"
  echo "CREATE INDEX freechild${1}_parent ON freechild$1 (parent)"
  echo "INSERT INTO freechild$1 SELECT g, g % 1000 + 1 FROM generate_series(1, $((rows / 10))) g"
  echo "CREATE TABLE owner$1 (id int PRIMARY KEY, name text NOT NULL)"
  echo "INSERT INTO owner$1 SELECT g, 'o' || g FROM generate_series(1, $rows) g"
  echo "CREATE TABLE owned$1 (id int PRIMARY KEY, owner int NOT NULL REFERENCES owner$1 (id) ON DELETE CASCADE)"
  echo "CREATE INDEX owned${1}_owner ON owned$1 (owner)"
  echo "INSERT INTO owned$1 SELECT g, (g - 1) % $rows + 1 FROM generate_series(1, $((rows * 2))) g"
  echo "CREATE TABLE loose$1 (n int NOT NULL, note text NOT NULL)"
}
names=("update all" "update where" "delete where" "keyed insert" "delete free" "delete cascade" "loose insert")
statement() {  # index turn
  case $1 in
    0) echo "UPDATE rows$2 SET n = n + 1" ;;
    1) echo "UPDATE rows$2 SET note = note || '+' WHERE n < 500" ;;
    2) echo "DELETE FROM rows$2 WHERE id % 3 = 0" ;;
    3) echo "INSERT INTO keyed$2 SELECT g, 'c' || g, g % 1000 + 1 FROM generate_series(1, $rows) g" ;;
    4) echo "DELETE FROM free$2 WHERE id > 1000" ;;
    5) echo "DELETE FROM owner$2 WHERE id % 2 = 0" ;;
    6) echo "INSERT INTO loose$2 SELECT g, 'l' || g FROM generate_series(1, $rows) g" ;;
  esac
}
only="${ONLY:-${!names[*]}}"

single_and_spread

echo "statements over $rows rows, $turns turns (seconds)"
printf '%-6s %-14s %10s %10s\n' turn statement single spread
: >"$work/times"
for t in $(seq "$turns"); do
  mapfile -t setup < <(setup_sql "$t")
  sql "$s_pg" "$s_admin" "${setup[@]}"
  sql "$a_pg" "$a_admin" "${setup[@]}"
  for i in $only; do
    st="$(statement "$i" "$t")"
    si="$(timed "$s_pg" "$s_admin" "$st")"
    sp="$(timed "$a_pg" "$a_admin" "$st")"
    echo "$i $si $sp" >>"$work/times"
    printf '%-6s %-14s %10s %10s\n' "$t" "${names[$i]}" "$si" "$sp"
  done
done
check="SELECT count(*), sum(n), sum(length(note)) FROM rows1"
echo "rows1 on single: $(answer_of "$s_pg" "$s_admin" "$check"); on spread: $(answer_of "$a_pg" "$a_admin" "$check")"
check="SELECT count(*), count(DISTINCT code), sum(parent) FROM keyed1"
echo "keyed1 on single: $(answer_of "$s_pg" "$s_admin" "$check"); on spread: $(answer_of "$a_pg" "$a_admin" "$check")"
check="SELECT (SELECT count(*) FROM free1), (SELECT count(*) FROM owner1), (SELECT count(*) FROM owned1), (SELECT sum(owner) FROM owned1), (SELECT count(*) FROM loose1)"
echo "free1, owner1, owned1, loose1 on single: $(answer_of "$s_pg" "$s_admin" "$check"); on spread: $(answer_of "$a_pg" "$a_admin" "$check")"

python3 - "$work/times" "${names[@]}" <<'EOF'
import sys
best = {}
for line in open(sys.argv[1]):
    i, si, sp = line.split()
    b = best.setdefault(int(i), [float("inf"), float("inf")])
    b[0], b[1] = min(b[0], float(si)), min(b[1], float(sp))
for i, name in enumerate(sys.argv[2:]):
    if i not in best:
        continue
    si, sp = best[i]
    print(f"best {name:<14}: single {si:.2f} s, spread {sp:.2f} s, spread/single {sp / max(si, 0.01):.1f} (goal <= 5)")
EOF
