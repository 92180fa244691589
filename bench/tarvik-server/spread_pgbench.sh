#!/usr/bin/env bash
# pgbench against a database spread over three cluster members, through its home's PostgreSQL
# listener, and against the same database on one server, in one run: the point SELECT (-S),
# pgbench's default script (five statements in a transaction) and a one-row UPDATE, 16 clients each. The tables are
# pgbench's own, made and filled through SQL (the listener serves neither COPY nor pgbench -i).
# Then a slot move under load: a fourth member joins while pgbench -S runs through the home, the
# mover hands it its share of the slots, and pgbench's rate is read every second meanwhile.
#
#   bench/tarvik-server/spread_pgbench.sh [path/to/tarvik] [seconds per run]
#
# SCALE (default 10: 1,000,000 accounts of about 100 bytes each) sets the data's size; MOVE_LIMIT
# (default 600) the seconds the move may take. Prints tps of each run, the ratios spread/single
# (goals: -S >= 0.5, default >= 0.4), -S under the admin key against -S under the role key in turns
# (goal >= 0.8; ROUNDS, default 3, of each), the move's time and rows, and the rate during the move
# against the rate before it (goal: the move finishes and the rate stays above half).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
seconds="${2:-30}"
scale="${SCALE:-10}"
move_limit="${MOVE_LIMIT:-600}"
clients=16

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "pgbench is not installed (scripts/install-deps --bench)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

. "$(dirname "$0")/spread_members.sh"
write_pgbench_sql "$scale" "$work/load.sql"

# pgbench tps: port key script-args...
tps() {
  local port=$1 key=$2
  shift 2
  local out
  out="$(PGPASSWORD="$key" pgbench -n -h 127.0.0.1 -p "$port" -U bench -c "$clients" -j 4 -T "$seconds" "$@" bench 2>&1)" ||
    { echo "$out" | tail -5 >&2; echo 0; return; }
  echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}

load() {  # port key
  PGPASSWORD="$2" psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$1" -U bench -d bench -f "$work/load.sql" >/dev/null
}

# pgbench logs in with a key of its own role: every statement under an admin key leaves an audit
# entry, and on a spread database those appends to one log collide with each other.
role_key() {  # member
  local pg admin
  eval "pg=\$${1}_pg admin=\$${1}_admin"
  local t
  for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history; do
    PGPASSWORD="$admin" psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg" -U bench -d bench \
      -c "ALTER TABLE $t DISABLE ROW LEVEL SECURITY" -c "GRANT SELECT, INSERT, UPDATE ON $t TO bench_role" >/dev/null
  done
  api "$1" POST /v1/db/bench/keys '{"name":"pgbench","role":"bench_role"}' | sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p'
}

# ---- one server ----
start_member s
serve_member s
api s POST /v1/databases '{"name":"bench"}' >/dev/null
t0=$(date +%s)
load "$s_pg" "$s_admin"
echo "single server: loaded scale $scale in $(( $(date +%s) - t0 )) s"
s_key="$(role_key s)"

# ---- three members, the database made on the first (its home) ----
for m in a b c d; do start_member $m; done
form_cluster a b c
make_spread_bench 3
t0=$(date +%s)
load "$a_pg" "$a_admin"
echo "spread over 3: loaded scale $scale in $(( $(date +%s) - t0 )) s"
a_key="$(role_key a)"

# The copies the mover makes after the creation are left to finish first.
wait_for "$move_limit" copies_done || echo "copies not finished after $move_limit s; measuring anyway"

# One autocommit UPDATE of a random account: the writes of many clients at once, beside the
# default script, whose BEGIN ... END transactions run one at a time on a spread database.
cat >"$work/update.sql" <<'SQL'
\set aid random(1, 100000 * :scale)
\set delta random(-5000, 5000)
UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;
SQL
printf '%-9s %12s %12s %7s %s\n' script spread single ratio goal
for script in select default update; do
  args=(-M prepared)
  [ "$script" = select ] && args+=(-S)
  [ "$script" = update ] && args+=(-D "scale=$scale" -f "$work/update.sql")
  sp="$(tps "$a_pg" "$a_key" "${args[@]}")"
  si="$(tps "$s_pg" "$s_key" "${args[@]}")"
  goal=">= 0.5"
  [ "$script" = default ] && goal=">= 0.4"
  [ "$script" = update ] && goal="(none set)"
  printf '%-9s %12.0f %12.0f %7s %s\n' "$script" "$sp" "$si" \
    "$(python3 -c "print(f'{$sp / $si:.2f}' if $si else 'n/a')")" "$goal"
  [ "$script" = select ] && select_role=$sp
done
# pgbench -S under the admin key, whose every statement leaves an audit entry, against the role
# key, through the home in turns (ROUNDS of each, the order swapping every round), so that the
# machine's load changing between two runs counts against neither side; the ratio is of the
# medians (goal >= 0.8). An admin run whose audit entries fall short of its statements did less
# work than the role's, and its figure is not taken.
audit_last() {
  api a GET "/v1/db/bench/audit?limit=1" |
    python3 -c "import json, sys; e = json.load(sys.stdin)['entries']; print(e[0]['seq'] if e else 0)"
}
admin_run() {  # prints tps, or 0 when the audit log missed statements
  local before out tx after
  before="$(audit_last)"
  out="$(PGPASSWORD="$a_admin" pgbench -n -h 127.0.0.1 -p "$a_pg" -U bench -c "$clients" -j 4 -T "$seconds" \
    -M prepared -S bench 2>&1)" || { echo "$out" | tail -5 >&2; echo 0; return; }
  tx="$(echo "$out" | sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p')"
  sleep 1  # the entries are queued and written in batches
  after="$(audit_last)"
  if [ "$((after - before))" -lt "$tx" ]; then
    echo "admin run: $tx statements, $((after - before)) audit entries" >&2
    echo 0
    return
  fi
  echo "$out" | sed -n 's/^tps = \([0-9.]*\).*/\1/p'
}
role_runs="" admin_runs=""
for round in $(seq "${ROUNDS:-3}"); do
  order="role admin"
  [ $((round % 2)) = 0 ] && order="admin role"
  for side in $order; do
    if [ "$side" = role ]; then role_runs="$role_runs $(tps "$a_pg" "$a_key" -M prepared -S)"
    else admin_runs="$admin_runs $(admin_run)"; fi
  done
done
si="$(tps "$s_pg" "$s_admin" -M prepared -S)"
read -r sp ratio < <(python3 -c "
import statistics
role = [float(x) for x in '$role_runs'.split()]
admin = [float(x) for x in '$admin_runs'.split()]
r, a = statistics.median(role), statistics.median(admin)
print(f'{a:.0f}', f'{a / r:.2f}' if r else 'n/a')")
printf '%-9s %12.0f %12.0f %7s (admin key; spread admin/role %s over runs role%s, admin%s; goal >= 0.8)\n' \
  select-admin "$sp" "$si" "$(python3 -c "print(f'{$sp / $si:.2f}' if $si else 'n/a')")" "$ratio" \
  "$(printf ' %.0f' $role_runs)" "$(printf ' %.0f' $admin_runs)"
kill "$s_pid" 2>/dev/null || true

# ---- a slot move under load: a fourth member joins ----
PGPASSWORD="$a_key" pgbench -n -h 127.0.0.1 -p "$a_pg" -U bench -c "$clients" -j 4 -T $((move_limit + 60)) -P 1 \
  -M prepared -S bench >"$work/move.pgbench" 2>&1 &
bench_pid=$!
sleep 20
join_member d
d_id="$(python3 -c "import json; print(json.load(open('$work/d/mesh-identity.json'))['nodeId'])")"
t_join=$(date +%s)
echo "fourth member $d_id joined at +20 s"
moved() {
  api a GET /v1/cluster/databases | python3 -c "
import json, sys
d = [x for x in json.load(sys.stdin)['databases'] if x['name'] == 'bench'][0]
s = [x for x in d['servers'] if x['id'] == $d_id]
sys.exit(0 if s and s[0]['slots'] >= 60 else 1)"
}
if wait_for "$move_limit" moved; then
  t_done=$(date +%s)
  echo "slots moved to the newcomer in $((t_done - t_join)) s"
else
  t_done=$(date +%s)
  echo "the move did not finish in $move_limit s"
fi
api a GET /v1/cluster/databases | python3 -c "
import json, sys
d = [x for x in json.load(sys.stdin)['databases'] if x['name'] == 'bench'][0]
for s in d['servers']: print(f\"  member {s['id']}: {s['slots']} slots, {s['copies']} copies, {s['keys']} keys\")"
sleep 10
kill "$bench_pid" 2>/dev/null || true
wait "$bench_pid" 2>/dev/null || true
python3 - "$work/move.pgbench" $((t_done - t_join)) <<'EOF'
import re, statistics, sys
rates = [(float(a), float(b)) for a, b in re.findall(r"progress: ([0-9.]+) s, ([0-9.]+) tps", open(sys.argv[1]).read())]
took = int(sys.argv[2])
before = [r for t, r in rates if t <= 20]
during = [r for t, r in rates if 20 < t <= 20 + took]
if before and during:
    b = statistics.mean(before)
    print(f"pgbench -S before the join: {b:.0f} tps; during the move: mean {statistics.mean(during):.0f}, "
          f"lowest second {min(during):.0f} ({min(during) / b:.2f} of before), "
          f"mean/before {statistics.mean(during) / b:.2f} (goal > 0.5)")
else:
    print("no pgbench progress lines read")
EOF
