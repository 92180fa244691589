#!/usr/bin/env bash
# A slot move of about 1 GB of rows under pgbench load. The database is filled on one server at
# that server's own speed (eight loading connections), then brought into a cluster by the
# mover's move-in when a second member joins; the mover gives every slot a copy and balances
# the two members. Once that is done a third member joins, and the mover hands it slots 1 to 32
# from the second member, while pgbench -S runs through the home's PostgreSQL listener.
# The ballast rows (about 1000 bytes each) are given primary keys whose row keys land in those
# slots, so that this one move carries them all.
#
#   bench/tarvik-server/spread_move_bench.sh [path/to/tarvik]
#
# BALLAST_MB (default 1024) sets the size of the rows that move, SCALE (default 10) pgbench's
# tables, SCRIPT (select or default, default select) the pgbench script during the move,
# MOVE_LIMIT (default 900) the seconds the move may take. Prints the move's time, rows and
# bytes, pgbench's rate before, during and after the move (mean and lowest second against
# before; goal: the move finishes and the rate stays above half), and the resident memory of
# the source and the destination.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
ballast_mb="${BALLAST_MB:-1024}"
scale="${SCALE:-10}"
script="${SCRIPT:-select}"
move_limit="${MOVE_LIMIT:-900}"
loaders=8
clients=16
first_slot=1
last_slot=32

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "pgbench is not installed (scripts/install-deps --bench)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"
t_start=$(date +%s)

# Loader w of n: its share of the ballast rows (row keys of table 1, the first table made, in
# the chosen slots) and of pgbench_accounts, as multi-row INSERTs on standard output.
cat >"$work/gen.py" <<'EOF'
import hashlib, os, struct, sys
w, n, rows, scale, lo, hi = (int(a) for a in sys.argv[1:7])
out = sys.stdout
def slot(table, i):
    key = b"r" + struct.pack(">I", table) + b"\x02" + struct.pack(">Q", (i ^ 0x8000000000000000) & 0xFFFFFFFFFFFFFFFF)
    return hashlib.sha256(key).digest()[1]
mine = rows // n + (1 if w < rows % n else 0)
batch, done, i = [], 0, w
while done < mine:
    i += n
    if lo <= slot(1, i) <= hi:
        batch.append(f"({i},'{os.urandom(496).hex()}')")
        done += 1
        if len(batch) == 100 or done == mine:
            out.write("INSERT INTO ballast VALUES " + ",".join(batch) + ";\n")
            batch = []
filler = "x" * 84
accounts = 100000 * scale
for start in range(1 + w * 1000, accounts + 1, n * 1000):
    vals = ",".join(f"({a},{(a - 1) // 100000 + 1},0,'{filler}')" for a in range(start, min(start + 1000, accounts + 1)))
    out.write(f"INSERT INTO pgbench_accounts VALUES {vals};\n")
EOF

. "$(dirname "$0")/spread_members.sh"

node_id() { python3 -c "import json; print(json.load(open('$work/$1/mesh-identity.json'))['nodeId'])"; }

# The placement of "bench" in a's view of the cluster, as one python expression's value.
placement() {
  api a GET /v1/cluster | python3 -c "
import json, sys
c = json.load(sys.stdin)
d = [x for x in c.get('databases') or [] if x['name'] == 'bench']
m = {x['id']: x for x in c['cluster']['members']}
print(eval(sys.argv[1]))" "$1"
}

# Spread, every slot but slot 0 copied, nothing running and nothing left to do.
settled() {
  [ "$(placement "bool(d) and d[0]['copies'] >= 255 and not d[0]['moving'] and not d[0]['copying'] and not d[0]['activity'] and all(x['online'] for x in m.values())")" = True ]
}

psql_a() { PGPASSWORD="$a_admin" psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$a_pg" -U bench -d bench "$@"; }

# Resident kilobytes, its anonymous part (the page store's file maps make up most of the rest)
# and CPU ticks used so far, of one process: "rss,anon,ticks".
proc_of() {
  local rss anon ticks
  rss="$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null)"
  anon="$(sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null)"
  ticks="$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null)"
  echo "${rss:-0},${anon:-0},${ticks:-0}"
}
hwm_of() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }

# ---- one server: the database filled at its own speed ----
start_member a
serve_member a
api a POST /v1/databases '{"name":"bench"}' >/dev/null
psql_a -c "CREATE TABLE ballast (id bigint PRIMARY KEY, filler text NOT NULL)" \
  -c "CREATE TABLE pgbench_branches (bid int PRIMARY KEY, bbalance int NOT NULL, filler text)" \
  -c "CREATE TABLE pgbench_tellers (tid int PRIMARY KEY, bid int NOT NULL, tbalance int NOT NULL, filler text)" \
  -c "CREATE TABLE pgbench_accounts (aid int PRIMARY KEY, bid int NOT NULL, abalance int NOT NULL, filler text)" \
  -c "CREATE TABLE pgbench_history (tid int, bid int, aid int, delta int, mtime timestamp, filler text)" >/dev/null
python3 -c "
s = $scale
print('INSERT INTO pgbench_branches VALUES ' + ','.join(f'({b},0,\'\')' for b in range(1, s + 1)) + ';')
print('INSERT INTO pgbench_tellers VALUES ' + ','.join(f'({t},{(t - 1) // 10 + 1},0,\'\')' for t in range(1, 10 * s + 1)) + ';')" |
  psql_a >/dev/null
rows=$((ballast_mb * 1048576 / 1000))
t0=$(date +%s)
load_pids=()
for w in $(seq 0 $((loaders - 1))); do
  (python3 "$work/gen.py" "$w" "$loaders" "$rows" "$scale" "$first_slot" "$last_slot" | psql_a >/dev/null) &
  load_pids+=($!)
done
for p in "${load_pids[@]}"; do wait "$p"; done
load_s=$(($(date +%s) - t0))
echo "one server: loaded $rows ballast rows (~$ballast_mb MB, slots $first_slot-$last_slot) and scale $scale in $load_s s"
for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history; do
  psql_a -c "ALTER TABLE $t DISABLE ROW LEVEL SECURITY" -c "GRANT SELECT, INSERT, UPDATE ON $t TO bench_role" >/dev/null
done
key="$(api a POST /v1/db/bench/keys '{"name":"pgbench","role":"bench_role"}' | sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p')"

# ---- a second member: the move-in, the copies and the balance of two ----
for m in b c; do start_member $m; done
t0=$(date +%s)
join_member b
wait_for "$move_limit" settled || { echo "two members did not settle in $move_limit s" >&2; exit 1; }
echo "two members: moved in, copied and balanced in $(($(date +%s) - t0)) s"
grep -h "spread bench:" "$work/a.log" | sed 's/^/  a: /' | cut -c1-160 | tail -20

# ---- the measured move: a third member joins under load ----
# The ballast's slots (1 to 32) belong to b after the balance of two, whichever member has the
# lower id; with three members the balance hands them from b to c in its first or second move.
b_id="$(node_id b)"
bench_args=(-M prepared)
[ "$script" = select ] && bench_args+=(-S)
PGPASSWORD="$key" pgbench -n -h 127.0.0.1 -p "$a_pg" -U bench -c "$clients" -j 4 -T $((move_limit + 120)) -P 1 \
  "${bench_args[@]}" bench >"$work/move.pgbench" 2>&1 &
bench_pid=$!
t_bench=$(date +%s.%N)
(while kill -0 "$bench_pid" 2>/dev/null; do
  echo "$(date +%s.%N) $(proc_of "$a_pid") $(proc_of "$b_pid") $(proc_of "$(cat "$work/c.pid" 2>/dev/null || echo 0)")"
  sleep 1
done) >"$work/rss" 2>/dev/null &
sleep 20
join_member c
echo "$c_pid" >"$work/c.pid"
c_id="$(node_id c)"
t_join=$(date +%s.%N)
echo "third member $c_id joined at +20 s"
# The home logs a move once it has ended, the source's deletion of the rows it gave away
# included; the line holds the time it took.
big_move() {
  sed 's/\x1b\[[0-9;]*m//g' "$work/a.log" | grep "spread bench: mov" | grep "from $b_id to $c_id" |
    python3 -c "
import re, sys
for l in sys.stdin:
    m = re.search(r'\((\d+) keys\)', l)
    if (m and int(m.group(1)) > $rows // 2) or 'failed' in l:
        print(l.strip())
        break" | grep .
}
moved=0
for _ in $(seq $((move_limit * 2))); do
  big_move >/dev/null && { moved=1; break; }
  sleep 0.5
done
# The smaller moves that finish the balance of three, then a while of the settled cluster.
wait_for 300 settled || echo "three members did not settle in 300 s"
t_settled=$(date +%s.%N)
sleep 20
kill "$bench_pid" 2>/dev/null || true
wait "$bench_pid" 2>/dev/null || true
c_du="$(du -sb "$work/c/spread" 2>/dev/null | cut -f1)"
hwm_b="$(hwm_of "$b_pid")" hwm_c="$(hwm_of "$c_pid")"

[ "$moved" = 1 ] || echo "the move did not finish in $move_limit s"
sed 's/\x1b\[[0-9;]*m//g' "$work/a.log" | grep "spread bench: mov" | grep " to $c_id" | cut -c1-240 || echo "(no move logged)"
cat "$work/a.log" "$work/b.log" "$work/c.log" | sed 's/\x1b\[[0-9;]*m//g' | grep "WARN tarvik::spread" | cut -c1-200 | tail -5 || true
python3 - "$work/move.pgbench" "$work/rss" "$t_bench" "$t_join" "$c_du" "$hwm_b" "$hwm_c" "$rows" "$(big_move || true)" \
  "$t_settled" <<'EOF'
import datetime, re, statistics, sys
text = open(sys.argv[1]).read()
t_bench, t_join = float(sys.argv[3]), float(sys.argv[4])
c_du, hwm_b, hwm_c, rows, line = int(sys.argv[5] or 0), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), sys.argv[9]
m = re.search(r"^(\S+?)Z .*moved (\d+) slots \((\d+) keys\) from \d+ to \d+ in ([0-9.]+)(ms|s)", line)
if not m:
    print("no finished move of the ballast: " + line)
    sys.exit(0)
t_done = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()
took = float(m.group(4)) / (1000 if m.group(5) == "ms" else 1)
t_move = t_done - took
print(f"move: {m.group(2)} slots, {m.group(3)} keys, from b to c in {took:.1f} s (began {t_move - t_join:.1f} s after the join)")
print(f"bytes: ballast {rows} rows of ~1000 bytes (~{rows * 1000 / 1e6:.0f} MB of rows); c's spread folder afterwards {c_du / 1e6:.0f} MB")
rates = [(t_bench + float(a), float(b)) for a, b in re.findall(r"progress: ([0-9.]+) s, ([0-9.]+) tps", text)]
before = [r for t, r in rates if t <= t_join]
during = [r for t, r in rates if t_move < t <= t_done + 1]
settled_at = float(sys.argv[10])
after = [r for t, r in rates if t > settled_at + 1]
if before and during:
    b = statistics.mean(before)
    print(f"pgbench before: {b:.0f} tps; during the move ({len(during)} s): mean {statistics.mean(during):.0f} "
          f"({statistics.mean(during) / b:.2f} of before, goal > 0.5), lowest second {min(during):.0f} "
          f"({min(during) / b:.2f})" + (f"; three members settled, after: {statistics.mean(after):.0f} "
                                        f"({statistics.mean(after) / b:.2f})" if after else ""))
    print("  each second during: " + " ".join(f"{r:.0f}" for r in during))
else:
    print("no pgbench progress lines read")
samples = [[float(x[0])] + [[int(v) for v in f.split(",")] for f in x[1:]] for x in (l.split() for l in open(sys.argv[2])) if len(x) == 4]
win = [s for s in samples if t_move <= s[0] <= t_done]
if len(win) >= 2:
    names = ["home a", "source b", "destination c"]
    print("during the move: " + "; ".join(
        f"{n} resident peak {max(s[i + 1][0] for s in win) / 1024:.0f} MB (anonymous {max(s[i + 1][1] for s in win) / 1024:.0f} MB), "
        f"CPU {(win[-1][i + 1][2] - win[0][i + 1][2]) / 100 / (win[-1][0] - win[0][0]):.2f} cores"
        for i, n in enumerate(names)))
print(f"peak resident over the whole run (VmHWM): source b {hwm_b / 1024:.0f} MB, destination c {hwm_c / 1024:.0f} MB")
EOF
echo "whole run: $(($(date +%s) - t_start)) s; load: $(uptime | sed 's/.*load average/load average/')"
