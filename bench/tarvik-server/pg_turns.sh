#!/usr/bin/env bash
# Two or more Tarvik executables (a build before a change and one after) served side by side
# with the same 100,000-row table, pgbench against each in short turns: a point SELECT by key,
# a single-row UPDATE, a one-row INSERT and a one-row UPSERT, -M simple and -M extended, 16
# clients. Besides transactions per second it reads the server's CPU time (user and system,
# from /proc) over each run: CPU per transaction moves far less than throughput when other work
# shares the machine.
#
#   bench/tarvik-server/pg_turns.sh path/to/tarvik path/to/other/tarvik [...]
#
# SECONDS_PER_RUN (default 5) and REPEAT (default 5, the order of the servers rotating each
# round); ONLY="insert upsert" (say), MODES="extended" narrow the run. Prints, per script and
# mode, each server's median tps and median CPU microseconds per transaction, and their ratios
# to the first executable's; "spread" is the median distance of a server's runs from its median.
set -euo pipefail

[ $# -ge 2 ] || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 1; }
seconds="${SECONDS_PER_RUN:-5}"
repeat="${REPEAT:-5}"
clients=16
rows=100000

for t in "$@"; do [ -x "$t" ] || { echo "no tarvik executable at $t" >&2; exit 1; }; done
. "$(dirname "$0")/../bench_env.sh"

accounts_sql "$rows" >"$work/load.sql"
printf '\\set id random(1, %d)\nSELECT balance FROM accounts WHERE id = :id;\n' "$rows" >"$work/select.sql"
printf '\\set id random(1, %d)\nUPDATE accounts SET balance = balance + 1 WHERE id = :id;\n' "$rows" >"$work/update.sql"
printf '\\set id random(1, 9000000000000000000)\nINSERT INTO entries (id, client, note) VALUES (:id, :client_id, %s);\n' \
  "'one new row'" >"$work/insert.sql"
printf '\\set id random(1, %d)\nINSERT INTO accounts (id, balance, note) VALUES (:id, 1, %s)\n  ON CONFLICT (id) DO UPDATE SET balance = accounts.balance + 1;\n' \
  "$rows" "'upserted'" >"$work/upsert.sql"
echo "CREATE TABLE entries (id bigint PRIMARY KEY, client int NOT NULL, note text NOT NULL);" >>"$work/load.sql"

ports=() keys=() spids=()
i=0
for t in "$@"; do
  i=$((i + 1))
  start_tarvik_at "$t" "$work/tv$i" --pg-listen "Postgres protocol listening"
  PGPASSWORD="$admin" psql -q -h 127.0.0.1 -p "$tv_port" -U bench -d bench -f "$work/load.sql" >/dev/null
  ports+=("$tv_port") keys+=("$admin") spids+=("$tv_pid")
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# run index mode script: "tps cpu_us_per_tx"
run() {
  local before after out tps
  before="$(cpu_ticks "${spids[$1]}")"
  out="$(PGPASSWORD="${keys[$1]}" pgbench -n -h 127.0.0.1 -p "${ports[$1]}" -U bench -c "$clients" -j 4 \
    -T "$seconds" -M "$2" -f "$work/$3.sql" bench 2>&1)" || { echo "$out" >&2; echo "0 0"; return; }
  after="$(cpu_ticks "${spids[$1]}")"
  tps="$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p')"
  python3 -c "import os; t = $tps; print(t, (($after - $before) / os.sysconf('SC_CLK_TCK')) * 1e6 / (t * $seconds) if t else 0)"
}

n=$#
: >"$work/runs"
for script in ${ONLY:-select update insert upsert}; do
  for mode in ${MODES:-simple extended}; do
    for round in $(seq "$repeat"); do
      for k in $(seq 0 $((n - 1))); do
        j=$(((k + round) % n))
        echo "$script $mode $j $(run "$j" "$mode" "$script")" >>"$work/runs"
      done
    done
  done
done

python3 - "$work/runs" "$@" <<'PY'
import statistics, sys
runs, exes = sys.argv[1], sys.argv[2:]
got = {}
for line in open(runs):
    script, mode, j, tps, cpu = line.split()
    got.setdefault((script, mode), {}).setdefault(int(j), []).append((float(tps), float(cpu)))
med = statistics.median
spread = lambda v: med(abs(x - med(v)) for x in v) / med(v) if med(v) else 0
print(f"{'run':<7} {'mode':<9} {'server':<7} {'tps':>8} {'spread':>7} {'ratio':>6} {'cpu us/tx':>10} {'spread':>7} {'ratio':>6}")
for (script, mode), sides in got.items():
    t0 = med([r[0] for r in sides[0]])
    c0 = med([r[1] for r in sides[0]])
    for j in sorted(sides):
        tps = [r[0] for r in sides[j]]
        cpu = [r[1] for r in sides[j]]
        print(f"{script:<7} {mode:<9} {j + 1:<7} {med(tps):8.0f} {spread(tps):7.1%} {med(tps) / t0:6.2f} "
              f"{med(cpu):10.1f} {spread(cpu):7.1%} {med(cpu) / c0:6.2f}")
PY
