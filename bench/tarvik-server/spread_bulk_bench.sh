#!/usr/bin/env bash
# One bulk INSERT ... SELECT against a database spread over three cluster members, through its
# home's PostgreSQL listener, and against the same database on one server, in turns: each turn
# fills a new table of ROWS rows (default 100,000) from generate_series in one statement, first
# on the one server, then on the spread database. Then the same rows as CHUNKS statements
# (default 20) into one more table on each. A statement that passes LIMIT seconds (default 600)
# is stopped and counted as that long.
#
#   bench/tarvik-server/spread_bulk_bench.sh [path/to/tarvik] [turns]
#
# Prints each turn's seconds, the best of each side and the ratio spread/single (goal <= 5).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
turns="${2:-3}"
rows="${ROWS:-100000}"
chunks="${CHUNKS:-20}"
limit="${LIMIT:-600}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v psql >/dev/null || { echo "psql is not installed (scripts/install-deps --bench)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"
. "$(dirname "$0")/spread_members.sh"


table_sql() { echo "CREATE TABLE $1 (id int PRIMARY KEY, n int NOT NULL, note text NOT NULL)"; }
fill_sql() {  # table from to
  echo "INSERT INTO $1 SELECT g, g % 1000, 'row ' || g FROM generate_series($2, $3) g"
}

count_of() {  # port key table
  PGPASSWORD="$2" psql -q -X -t -A -h 127.0.0.1 -p "$1" -U bench -d bench -c "SELECT count(*), sum(id) FROM $3"
}

single_and_spread

echo "one statement of $rows rows, $turns turns (seconds)"
printf '%-6s %10s %10s\n' turn single spread
single=() spread=()
for t in $(seq "$turns"); do
  sql "$s_pg" "$s_admin" "$(table_sql "bulk$t")"
  sql "$a_pg" "$a_admin" "$(table_sql "bulk$t")"
  si="$(timed "$s_pg" "$s_admin" "$(fill_sql "bulk$t" 1 "$rows")")"
  sp="$(timed "$a_pg" "$a_admin" "$(fill_sql "bulk$t" 1 "$rows")")"
  single+=("$si") spread+=("$sp")
  printf '%-6s %10s %10s\n' "$t" "$si" "$sp"
done
echo "rows, sum on single: $(count_of "$s_pg" "$s_admin" bulk1); on spread: $(count_of "$a_pg" "$a_admin" bulk1)"

per=$((rows / chunks))
stmts=()
for i in $(seq 0 $((chunks - 1))); do stmts+=("$(fill_sql chunked $((i * per + 1)) $(((i + 1) * per)))"); done
sql "$s_pg" "$s_admin" "$(table_sql chunked)"
sql "$a_pg" "$a_admin" "$(table_sql chunked)"
ci="$(timed "$s_pg" "$s_admin" "${stmts[@]}")"
cp="$(timed "$a_pg" "$a_admin" "${stmts[@]}")"
echo "the same rows as $chunks statements of $per: single $ci s, spread $cp s"

python3 - "${single[*]}" "${spread[*]}" <<'EOF'
import sys
si = min(float(x) for x in sys.argv[1].split())
sp = min(float(x) for x in sys.argv[2].split())
print(f"best: single {si:.2f} s, spread {sp:.2f} s, spread/single {sp / si:.1f} (goal <= 5)")
EOF
