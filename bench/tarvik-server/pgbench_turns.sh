#!/usr/bin/env bash
# Two or more Tarvik executables (a build before a change and one after) served side by side,
# each with pgbench's own tables at scale 1 (100,000 accounts), and pgbench's built-in scripts
# against each in short turns: the point SELECT (-S) with -M simple and -M extended, and the
# default script (five statements in a transaction), 16 clients. pgbench logs in with a key of a
# role of its own, as an application would: an admin key would add an audit entry to every
# statement. Besides transactions per second it reads each server's CPU time over each run.
#
#   bench/tarvik-server/pgbench_turns.sh path/to/tarvik path/to/other/tarvik [...]
#
# SECONDS_PER_RUN (default 5) and REPEAT (default 5, the order of the servers rotating each
# round); ONLY="select-simple select-extended default" (say) narrows the run. Prints, per
# script, each server's median tps and CPU microseconds per transaction, their ratios to the
# first executable's, and the spread (the median distance of a server's runs from its median).
set -euo pipefail

[ $# -ge 2 ] || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 1; }
seconds="${SECONDS_PER_RUN:-5}"
repeat="${REPEAT:-5}"
clients=16

for t in "$@"; do [ -x "$t" ] || { echo "no tarvik executable at $t" >&2; exit 1; }; done
command -v pgbench >/dev/null || { echo "pgbench is not installed (scripts/install-deps --bench)" >&2; exit 1; }
. "$(dirname "$0")/../bench_env.sh"

python3 - >"$work/load.sql" <<'EOF'
print("CREATE TABLE pgbench_branches (bid int PRIMARY KEY, bbalance int NOT NULL, filler text);")
print("CREATE TABLE pgbench_tellers (tid int PRIMARY KEY, bid int NOT NULL, tbalance int NOT NULL, filler text);")
print("CREATE TABLE pgbench_accounts (aid int PRIMARY KEY, bid int NOT NULL, abalance int NOT NULL, filler text);")
print("CREATE TABLE pgbench_history (tid int, bid int, aid int, delta int, mtime timestamp, filler text);")
print("INSERT INTO pgbench_branches VALUES (1,0,'');")
print("INSERT INTO pgbench_tellers VALUES " + ",".join(f"({t},1,0,'')" for t in range(1, 11)) + ";")
filler = "x" * 84
for start in range(1, 100001, 1000):
    rows = ",".join(f"({a},1,0,'{filler}')" for a in range(start, start + 1000))
    print(f"INSERT INTO pgbench_accounts VALUES {rows};")
for t in ("pgbench_accounts", "pgbench_branches", "pgbench_tellers", "pgbench_history"):
    print(f"ALTER TABLE {t} DISABLE ROW LEVEL SECURITY;")
    print(f"GRANT SELECT, INSERT, UPDATE ON {t} TO bench_role;")
EOF

ports=() keys=() spids=()
i=0
for t in "$@"; do
  i=$((i + 1))
  start_tarvik_at "$t" "$work/tv$i" --pg-listen "Postgres protocol listening"
  PGPASSWORD="$admin" psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$tv_port" -U bench -d bench \
    -f "$work/load.sql" >/dev/null
  key="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"pgbench","role":"bench_role"}' "http://127.0.0.1:$http_port/v1/db/bench/keys" |
    sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p')"
  [ -n "$key" ] || { echo "no key for pgbench's role on server $i" >&2; exit 1; }
  ports+=("$tv_port") keys+=("$key") spids+=("$tv_pid")
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

args_of() {
  case "$1" in
    select-simple) echo "-S -M simple" ;;
    select-extended) echo "-S -M extended" ;;
    default) echo "-M simple" ;;
  esac
}

# run index script: "tps cpu_us_per_tx"
run() {
  local before after out tps
  before="$(cpu_ticks "${spids[$1]}")"
  # shellcheck disable=SC2046
  out="$(PGPASSWORD="${keys[$1]}" pgbench -n -h 127.0.0.1 -p "${ports[$1]}" -U bench -c "$clients" -j 4 \
    -T "$seconds" $(args_of "$2") bench 2>&1)" || { echo "$out" | tail -5 >&2; echo "0 0"; return; }
  after="$(cpu_ticks "${spids[$1]}")"
  tps="$(echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p')"
  python3 -c "import os; t = $tps; print(t, (($after - $before) / os.sysconf('SC_CLK_TCK')) * 1e6 / (t * $seconds) if t else 0)"
}

n=$#
: >"$work/runs"
for script in ${ONLY:-select-simple select-extended default}; do
  for round in $(seq "$repeat"); do
    for k in $(seq 0 $((n - 1))); do
      j=$(((k + round) % n))
      echo "$script $j $(run "$j" "$script")" >>"$work/runs"
    done
  done
done

python3 - "$work/runs" <<'PY'
import statistics, sys
got = {}
for line in open(sys.argv[1]):
    script, j, tps, cpu = line.split()
    got.setdefault(script, {}).setdefault(int(j), []).append((float(tps), float(cpu)))
med = statistics.median
spread = lambda v: med(abs(x - med(v)) for x in v) / med(v) if med(v) else 0
print(f"{'script':<16} {'server':<7} {'tps':>8} {'spread':>7} {'ratio':>6} {'cpu us/tx':>10} {'spread':>7} {'ratio':>6}")
for script, sides in got.items():
    t0 = med([r[0] for r in sides[0]])
    c0 = med([r[1] for r in sides[0]])
    for j in sorted(sides):
        tps = [r[0] for r in sides[j]]
        cpu = [r[1] for r in sides[j]]
        print(f"{script:<16} {j + 1:<7} {med(tps):8.0f} {spread(tps):7.1%} {med(tps) / t0 if t0 else 0:6.3f} "
              f"{med(cpu):10.1f} {spread(cpu):7.1%} {med(cpu) / c0 if c0 else 0:6.3f}")
PY
