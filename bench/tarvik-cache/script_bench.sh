#!/usr/bin/env bash
# EVAL of an ordinary script, a 1,000-iteration loop of string.find with an anchored pattern,
# from redis-benchmark against one or more Tarvik executables (say a build before a change and
# one after) and, side by side, a redis-server started here on loopback; 50 clients, no
# pipelining. What it weighs is the interpreter and the pattern matcher, not the network.
#
#   bench/tarvik-cache/script_bench.sh path/to/tarvik [path/to/other/tarvik ...]
#
# REQUESTS (default 5000) per run, CLIENTS (default 50); REPEAT=n (default 3) rounds, the servers in turns (the
# order rotates each round), since one run on a shared machine swings by a fifth either way.
# SCRIPT and ANSWER replace the script and the answer every server must give it, say
# SCRIPT='return 1' ANSWER=1 for what a script costs beside its body.
# Prints each server's median requests per second and median CPU time (user and system, read
# from /proc) per EVAL, their ratios to the first executable's, and how far the runs spread.
set -euo pipefail

[ $# -ge 1 ] || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 1; }
requests="${REQUESTS:-5000}"
repeat="${REPEAT:-3}"
clients="${CLIENTS:-50}"
script="${SCRIPT:-local n = 0 for i = 1, 1000 do if string.find(\"key:\" .. i, \"^key:%d+$\") then n = n + 1 end end return n}"
answer_wanted="${ANSWER:-1000}"

for t in "$@"; do [ -x "$t" ] || { echo "no tarvik executable at $t" >&2; exit 1; }; done
command -v redis-server >/dev/null || { echo "no redis-server (Debian package redis-server)" >&2; exit 1; }
command -v redis-benchmark >/dev/null || { echo "no redis-benchmark (Debian package redis-tools)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

names=() ports=() secrets=()
rd_port="$(free_port)"
redis-server --bind 127.0.0.1 --port "$rd_port" --dir "$work" --save '' --appendonly yes \
  --appendfsync everysec --daemonize no --protected-mode yes >"$work/redis.log" 2>&1 &
pids+=($!)
spids=($!)
for _ in $(seq 100); do redis-cli -p "$rd_port" PING >/dev/null 2>&1 && break; sleep 0.1; done
names+=(redis-server) ports+=("$rd_port") secrets+=("")

i=0
for t in "$@"; do
  i=$((i + 1))
  start_tarvik_at "$t" "$work/tv$i" --cache-listen "Redis protocol (Skelmet) listening"
  secret="$(echo "$db_answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["key"]["key"])')"
  port=$tv_port
  spids+=("$tv_pid")
  answer="$(redis-cli -p "$port" -a "$secret" --no-auth-warning EVAL "$script" 0)"
  [ "$answer" = "$answer_wanted" ] || { echo "$t answers $answer to the script, not $answer_wanted" >&2; exit 1; }
  names+=("tarvik $i") ports+=("$port") secrets+=("$secret")
done

rps() {  # port [password]
  local auth=()
  [ -n "${2:-}" ] && auth=(-a "$2")
  redis-benchmark -h 127.0.0.1 -p "$1" "${auth[@]}" -c "$clients" -n "$requests" --csv -q \
    EVAL "$script" 0 2>/dev/null | python3 -c '
import csv, sys
# The test name is the command line, quotes unescaped: the rate is the seventh field from the end.
for row in csv.reader(sys.stdin):
    if len(row) >= 8 and row[0] != "test":
        print(row[-7])'
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

: >"$work/runs"
n=${#names[@]}
for round in $(seq "$repeat"); do
  for k in $(seq 0 $((n - 1))); do
    j=$(((k + round) % n))
    before="$(cpu_ticks "${spids[$j]}")"
    r="$(rps "${ports[$j]}" "${secrets[$j]}")"
    echo "$j $r $(($(cpu_ticks "${spids[$j]}") - before))" >>"$work/runs"
  done
done

python3 - "$work/runs" "$requests" "${names[@]}" <<'PY'
import os, statistics, sys
runs, requests, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
tick_us = 1e6 / os.sysconf("SC_CLK_TCK")
got = {}
for line in open(runs):
    f = line.split()
    if len(f) != 3:
        continue  # a run that answered nothing
    got.setdefault(int(f[0]), []).append((float(f[1]), int(f[2]) * tick_us / requests))
med = statistics.median
spread = lambda v: med(abs(x - med(v)) for x in v) / med(v) if med(v) else 0
base = got.get(1)
print(f"{'server':<13} {'rps':>7} {'spread':>7} {'ratio':>6} {'cpu us/req':>11} {'spread':>7} {'ratio':>6}")
for j, name in enumerate(names):
    if j not in got:
        continue
    rps, cpu = [r[0] for r in got[j]], [r[1] for r in got[j]]
    rr = f"{med(rps) / med(r[0] for r in base):6.3f}" if base else "   n/a"
    cr = f"{med(cpu) / med(r[1] for r in base):6.3f}" if base else "   n/a"
    print(f"{name:<13} {med(rps):7.0f} {spread(rps):7.1%} {rr} {med(cpu):11.1f} {spread(cpu):7.1%} {cr}")
PY
