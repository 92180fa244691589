#!/usr/bin/env bash
# Service gaps after a member's fault: pgbench's default script runs through the home of a
# database spread over the cluster's members, one member is SIGKILLed for a while and then
# started again (FAULT=kill, the default) or cut off from the other members for a while and then
# linked again (FAULT=cut), and every acknowledged transaction's time is read from pgbench's own
# per-transaction logs. Each client is a pgbench of its own in a loop (pgbench ends a client on
# an error, and a lost connection is one), so a client is back as soon as a login is accepted.
#
#   bench/tarvik-server/home_restart_bench.sh [path/to/tarvik] [outage seconds, default 10; 15 cut]
#
# A cut needs root, iproute2 and nft: every member then runs in a network namespace of its own
# (see spread_members.sh), and the victim's namespace drops everything to and from the other
# members' addresses, both ways, until the cut heals. pgbench runs beside the home, on its
# namespace's loopback, so it reaches the home all through a cut of the home.
#
# VICTIM=home (default) kills the home itself, VICTIM=other a member that owns slots but is not
# the home. MEMBERS (3 or 5, default 3), SCALE (default 2), CLIENTS (default 4), BEFORE (seconds
# of load before the fault, default 10), AFTER (seconds watched after the restart, default 40),
# LOGS (a folder that gets the members' logs and pgbench's output, which are otherwise removed
# with the scratch folder).
#
# Prints the fault's own time (the kill to the restarted process listening, and to its first
# answered login; for a cut, the cut to the heal), the seconds without an acknowledged
# transaction from the fault on, the gap after the restart or the heal (to the next acknowledged
# transaction), the longest stall after service came back, a per-second count of acknowledged
# transactions, and the members' log lines that mark the takeover, the mover's steps and the
# restart, in seconds from the fault.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
fault="${FAULT:-kill}"
case "$fault" in kill) outage="${2:-10}" ;; cut) outage="${2:-15}" ;; *) echo "FAULT is kill or cut" >&2; exit 1 ;; esac
victim_kind="${VICTIM:-home}"
members="${MEMBERS:-3}"
scale="${SCALE:-2}"
clients="${CLIENTS:-4}"
before="${BEFORE:-10}"
after="${AFTER:-40}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v pgbench >/dev/null || { echo "pgbench is not installed (scripts/install-deps --bench)" >&2; exit 1; }
case "$members" in 3 | 5) ;; *) echo "MEMBERS is 3 or 5" >&2; exit 1 ;; esac
case "$victim_kind" in home | other) ;; *) echo "VICTIM is home or other" >&2; exit 1 ;; esac

[ "$fault" = kill ] || export NETNS=1
. "$(dirname "$0")/../bench_env.sh"
. "$(dirname "$0")/spread_members.sh"
write_pgbench_sql "$scale" "$work/load.sql"

now() { date +%s.%N; }

names=(a b c)
[ "$members" = 5 ] && names=(a b c d e)

member_id() { python3 -c "import json; print(json.load(open('$work/$1/mesh-identity.json'))['nodeId'])"; }

for m in "${names[@]}"; do start_member "$m"; done
form_cluster "${names[@]}"
make_spread_bench "$members"
t0=$(date +%s)
PGPASSWORD="$a_admin" at a psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$a_pg" -U bench -d bench -f "$work/load.sql" >/dev/null
echo "spread over $members members: loaded scale $scale in $(( $(date +%s) - t0 )) s"
for t in pgbench_accounts pgbench_branches pgbench_tellers pgbench_history; do
  PGPASSWORD="$a_admin" at a psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$a_pg" -U bench -d bench \
    -c "ALTER TABLE $t DISABLE ROW LEVEL SECURITY" -c "GRANT SELECT, INSERT, UPDATE ON $t TO bench_role" >/dev/null
done
# pgbench logs in with a key of its own role: statements under an admin key leave audit entries.
key="$(api a POST /v1/db/bench/keys '{"name":"pgbench","role":"bench_role"}' | sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p')"
wait_for 300 copies_done || { echo "the copies did not finish in 300 s" >&2; exit 1; }

# The victim: the home (a, where the database was made), or the member other than the home
# that owns the most slots.
victim=a
if [ "$victim_kind" = other ]; then
  a_id="$(member_id a)"
  victim_id="$(api a GET /v1/cluster/databases | python3 -c "
import json, sys
d = [x for x in json.load(sys.stdin)['databases'] if x['name'] == 'bench'][0]
print(max((s for s in d['servers'] if s['id'] != $a_id), key=lambda s: s['slots'])['id'])")"
  for m in "${names[@]:1}"; do [ "$(member_id "$m")" = "$victim_id" ] && victim=$m; done
fi
eval "victim_pid=\$${victim}_pid victim_pg=\$${victim}_pg victim_admin=\$${victim}_admin"
echo "victim: $victim ($victim_kind), $fault for $outage s, $clients clients, default script"

# ---- the load: one pgbench per client, started again whenever it ends early ----
mkdir -p "$work/tx"
end=$(( $(date +%s) + before + outage + after + 5 ))
client_loop() {  # client number
  local n=0 left
  while :; do
    left=$(( end - $(date +%s) ))
    [ "$left" -ge 1 ] || break
    n=$((n + 1))
    PGPASSWORD="$key" timeout $((left + 30)) ${netns:+ip netns exec "${netns}a"} pgbench -n -h 127.0.0.1 -p "$a_pg" -U bench -c 1 -j 1 -T "$left" \
      -M prepared --max-tries=50 -l --log-prefix="$work/tx/c$1.$n" bench >>"$work/pgbench.c$1.out" 2>&1 || true
    sleep 0.1
  done
}
loops=()
for i in $(seq "$clients"); do
  client_loop "$i" &
  loops+=($!)
done

sleep "$before"
t_kill=$(now)
if [ "$fault" = cut ]; then
  cut_member "$victim"
  sleep "$outage"
  t_restart=$(now)
  heal_member "$victim"
  t_listen=$t_restart t_login=""
else
  kill -9 "$victim_pid"
  sleep "$outage"
  mv "$work/$victim.log" "$work/$victim.log.before"
  t_restart=$(now)
  serve_member "$victim"
  t_listen=$(now)
  # The first login the restarted member answers: the home accepts pgbench's key, another member
  # answers its own admin key with the home to connect to (it has caught up with the cluster's log
  # by then; pgbench's key is checked on the home only).
  probe_key="$key"
  [ "$victim_kind" = other ] && probe_key="$victim_admin"
  t_login=""
  for _ in $(seq 300); do
    out="$(PGPASSWORD="$probe_key" timeout 10 psql -X -h 127.0.0.1 -p "$victim_pg" -U bench -d bench -tAc 'SELECT 1' 2>&1 || true)"
    if [ "$out" = 1 ] || echo "$out" | grep -q "connect there"; then t_login=$(now); break; fi
    sleep 0.1
  done
  [ -n "$t_login" ] || echo "no login answered by the restarted member; the last answer: $out"
fi
for p in "${loops[@]}"; do wait "$p" 2>/dev/null || true; done
t_end=$end  # the seconds counted end with the load's own end

# ---- the figures ----
for m in "${names[@]}"; do
  for f in "$work/$m.log.before" "$work/$m.log"; do
    [ -f "$f" ] || continue
    grep -E "take over|taking over|copied|moved|failed|this server is a member|listening|not ready" "$f" |
      sed "s/^/$m /" || true
  done
done >"$work/marks.txt"
grep -h -E "^(progress|client|pgbench:).*(error|abort)" "$work"/pgbench.c*.out 2>/dev/null | sed 's/^\(.\{160\}\).*/\1/' |
  sort | uniq -c | sort -rn | head -5 >"$work/errors.txt" || true

python3 - "$work" "$t_kill" "$t_restart" "$t_listen" "${t_login:-0}" "$t_end" "$victim_kind" "$fault" <<'EOF'
import datetime, glob, os, re, sys
work = sys.argv[1]
t_kill, t_restart, t_listen, t_login, t_end = map(float, sys.argv[2:7])
kind, fault = sys.argv[7], sys.argv[8]
back_word = "the heal" if fault == "cut" else "the restart"
acks = []
for f in glob.glob(os.path.join(work, "tx", "*")):
    for line in open(f):
        w = line.split()
        # client_id transaction_no time script_no time_epoch time_us ...: time is "failed" or
        # "skipped" for transactions that were not acknowledged.
        if len(w) >= 6 and w[2].isdigit():
            acks.append(int(w[4]) + int(w[5]) / 1e6)
acks.sort()
if not acks:
    sys.exit("no acknowledged transaction at all")
rel = lambda t: t - t_kill

def gap_after(t):  # seconds from t to the first acknowledgement after it
    nxt = [a for a in acks if a > t]
    return (nxt[0] - t) if nxt else None

def longest_gap(since, until):
    pts = [since] + [a for a in acks if since < a < until] + [until]
    best = max(range(len(pts) - 1), key=lambda i: pts[i + 1] - pts[i])
    return pts[best + 1] - pts[best], pts[best]

before = [a for a in acks if t_kill - 8 <= a < t_kill - 1]
rate = len(before) / 7 if before else 0
first_after_kill = gap_after(t_kill)
last_before = max([a for a in acks if a <= t_kill], default=t_kill)
seconds = range(int(t_kill), int(t_end))
counts = {s: 0 for s in seconds}
for a in acks:
    if int(a) in counts: counts[int(a)] += 1
zero = sum(1 for s in seconds if counts[s] == 0)
print(f"rate before the fault: {rate:.0f} transactions a second")
if fault == "cut":
    print(f"fault's own time: the cut to the heal {t_restart - t_kill:.1f} s")
else:
    print(f"fault's own time: the kill to the restarted process listening {t_listen - t_kill:.1f} s, "
          f"to its first answered login " + (f"{t_login - t_kill:.1f} s" if t_login else "none"))
lg, at = longest_gap(last_before, t_end)
print(f"without an acknowledged transaction: {zero} whole seconds from the {fault} on; "
      f"the longest stretch {lg:.1f} s, from {rel(at):+.1f} s")
g = gap_after(t_restart)
print(f"gap after {back_word}: " + (f"{g:.1f} s to the first acknowledged transaction" if g is not None else "no transaction"))
if kind == "other" or fault == "cut":
    print(f"first acknowledged transaction after the {fault}: " +
          (f"{first_after_kill:.1f} s" if first_after_kill is not None else "none"))
back = [a for a in acks if a > t_restart]
if back:
    sg, sat = longest_gap(back[0], t_end - 1)
    print(f"longest stall after service came back: {sg:.1f} s, from {rel(sat):+.1f} s")
print(f"acknowledged per second from the {fault} (s:count, 0 marked):")
line = []
for s in range(int(t_kill) - 3, int(t_end)):
    c = sum(1 for a in acks if int(a) == s)
    line.append(f"{s - int(t_kill):+d}:{c}" + ("*" if c == 0 else ""))
for i in range(0, len(line), 12): print("  " + " ".join(line[i:i + 12]))
print(f"marks (seconds from the {fault}; {back_word} at {rel(t_restart):+.1f}):")
stamp = re.compile(r"^(\S+) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z\s+(\S+)\s+(.*)$")
for line in open(os.path.join(work, "marks.txt")):
    m = stamp.match(line.rstrip())
    if not m: continue
    t = datetime.datetime.strptime(m.group(2)[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc).timestamp()
    if t < t_kill - 1: continue
    print(f"  {rel(t):+7.2f} {m.group(1)} {m.group(4)[:150]}")
errs = open(os.path.join(work, "errors.txt")).read().strip()
if errs: print("pgbench's most frequent errors:\n" + errs)
EOF
if [ -n "${LOGS:-}" ]; then
  mkdir -p "$LOGS"
  cp "$work"/*.log* "$work"/pgbench.c*.out "$LOGS"/
  echo "$fault at $t_kill, back at $t_restart (epoch seconds)" >"$LOGS/times.txt"
fi
