#!/usr/bin/env bash
# The cluster on loopback, side by side with etcd (Debian's etcd-server and etcd-client):
#  - three Tarvik members formed by invitation; the time for the third to join and become a
#    voter; SIGKILL of the leader to the next committed proposal (an invitation made through a
#    survivor), ROUNDS times, the killed member started again between rounds; proposals a
#    second from one client and from 16 (POST /v1/cluster/invites on keep-alive connections),
#    from one client at a follower, and from one at the leader again once thousands of open
#    invitations have piled up (every applied change copies the whole cluster state);
#  - three etcd members with their default timeouts (heartbeat 100 ms, election 1000 ms):
#    SIGKILL of the leader to the next put through a survivor, ROUNDS times, and put latency;
#  - the latency of one proposal or put made by a fresh client process (curl, etcdctl), which
#    includes the process start on both sides.
#
#   bench/tarvik-mesh/mesh_bench.sh [path/to/tarvik]
#
# ROUNDS (default 10), SECONDS_EACH (load length, default 5), PUTS (default 50), CLIENT_PROCS
# (the client processes that the load's clients are spread over, default 4: in one Python
# process, its interpreter lock caps what 16 clients can ask, so that the figure measured the
# client; one client always runs in one process);
# ONLY=proposals stops after the proposal rates (no etcd, no fresh-client or kill rounds).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
rounds="${ROUNDS:-10}"
seconds_each="${SECONDS_EACH:-5}"
puts="${PUTS:-50}"
client_procs="${CLIENT_PROCS:-4}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
only="${ONLY:-}"
[ -n "$only" ] || command -v etcd >/dev/null || { echo "no etcd (Debian package etcd-server)" >&2; exit 1; }
[ -n "$only" ] || command -v etcdctl >/dev/null || { echo "no etcdctl (Debian package etcd-client)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

now_ms() { date +%s%3N; }
median_max() { python3 -c 'import statistics,sys; v=[float(x) for x in sys.argv[1:]]; print(f"median {statistics.median(v):.0f} ms, max {max(v):.0f} ms (n={len(v)})")' "$@"; }

# ---- Tarvik ----
declare -a tv_http tv_mesh tv_dir tv_key tv_pids
for i in 0 1 2; do
  tv_http[$i]="$(free_port)"
  tv_mesh[$i]="$(free_port)"
  tv_dir[$i]="$work/tv$i"
  tv_key[$i]="$("$tarvik" init --data "${tv_dir[$i]}" | sed -n 's/^Admin key[^:]*: //p')"
done

tv_start() {
  TARVIK_NO_HARDEN=1 "$tarvik" serve --data "${tv_dir[$1]}" --listen "127.0.0.1:${tv_http[$1]}" \
    --mesh-listen "127.0.0.1:${tv_mesh[$1]}" --public-url "http://127.0.0.1:${tv_http[$1]}" \
    >>"${tv_dir[$1]}.log" 2>&1 &
  tv_pids[$1]=$!
  pids+=($!)
  for _ in $(seq 200); do grep -q "listening on http" "${tv_dir[$1]}.log" && break; sleep 0.05; done
}
tv_cluster() { curl -sf -H "authorization: Bearer ${tv_key[$1]}" "http://127.0.0.1:${tv_http[$1]}/v1/cluster" || echo '{}'; }
tv_invite() {
  curl -sf -m 25 -X POST -H "authorization: Bearer ${tv_key[$1]}" "http://127.0.0.1:${tv_http[$1]}/v1/cluster/invites" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["link"])'
}
# settled N VOTERS: every running member sees N members online and one leader with VOTERS voters.
tv_settled() {
  for i in 0 1 2; do
    [ -n "${tv_pids[$i]:-}" ] || continue
    tv_cluster "$i" 2>/dev/null | python3 -c '
import json, sys
c = json.load(sys.stdin)["cluster"]
n, v = int(sys.argv[1]), int(sys.argv[2])
ms = c["members"]
ok = c["leader"] and len(ms) == n and all(m["online"] for m in ms) and sum(m["role"] in ("leader", "voter") for m in ms) == v
sys.exit(0 if ok else 1)' "$1" "$2" 2>/dev/null || return 1
  done
}
wait_settled() { for _ in $(seq 1200); do tv_settled "$1" "$2" && return 0; sleep 0.1; done; echo "cluster did not settle" >&2; return 1; }
tv_leader_index() {
  local leader
  leader="$(tv_cluster 0 | python3 -c 'import json,sys; print(json.load(sys.stdin)["cluster"]["leader"])' 2>/dev/null)"
  for i in 0 1 2; do
    if [ "$(python3 -c 'import json,sys; print(json.load(sys.stdin)["cluster"]["me"])' < <(tv_cluster "$i") 2>/dev/null)" = "$leader" ]; then
      echo "$i"
    fi
  done
}

tv_start 0
tv_invite 0 >/dev/null
tv_join() {
  local link
  link="$(tv_invite 0)"
  "$tarvik" join "$link" --data "${tv_dir[$1]}" --mesh-listen "127.0.0.1:${tv_mesh[$1]}" >/dev/null
  tv_start "$1"
}
tv_join 1
wait_settled 2 1
# The third member's join makes the cluster one of three voters.
t0="$(now_ms)"
tv_join 2
for _ in $(seq 1200); do
  tv_cluster 0 | python3 -c '
import json, sys
ms = json.load(sys.stdin)["cluster"]["members"]
sys.exit(0 if len(ms) == 3 and all(m["role"] in ("leader", "voter") for m in ms) else 1)' 2>/dev/null && break
  sleep 0.02
done
join_ms=$(($(now_ms) - t0))
wait_settled 3 3

# Proposals a second: POST /v1/cluster/invites on keep-alive connections for SECONDS_EACH,
# the clients spread over CLIENT_PROCS client processes (threads within each).
proposals_per_second() {
  python3 - "$1" "$2" "$3" "$seconds_each" "$client_procs" <<'EOF'
import http.client, multiprocessing, sys, threading, time
port, key, clients, seconds, procs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
def clients_of(n, end, out):
    done, failed = [0] * n, [0] * n
    def run(i):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for _ in range(1_000_000):
            if time.monotonic() >= end:
                break
            c.request("POST", "/v1/cluster/invites", body=b"{}", headers={"authorization": "Bearer " + key})
            r = c.getresponse()
            r.read()
            if r.status == 200:
                done[i] += 1
            else:
                failed[i] += 1
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
    out.put((sum(done), sum(failed)))
procs = max(1, min(procs, clients))
start = time.monotonic()
end = start + seconds
out = multiprocessing.Queue()
ps = [multiprocessing.Process(target=clients_of, args=(clients // procs + (i < clients % procs), end, out))
      for i in range(procs if procs > 1 else 0)]
for p in ps: p.start()
if not ps: clients_of(clients, end, out)
results = [out.get() for _ in range(procs)]
for p in ps: p.join()
took = time.monotonic() - start
done, failed = sum(r[0] for r in results), sum(r[1] for r in results)
print(f"{done / took:.0f} a second ({done} in {took:.1f} s, {failed} failed)")
EOF
}
leader="$(tv_leader_index)"
for i in 0 1 2; do tv_invite "$i" >/dev/null; done  # each member hashes its executable once
tv_one="$(proposals_per_second "${tv_http[$leader]}" "${tv_key[$leader]}" 1)"
tv_sixteen="$(proposals_per_second "${tv_http[$leader]}" "${tv_key[$leader]}" 16)"
follower=$(((leader + 1) % 3))
tv_one_follower="$(proposals_per_second "${tv_http[$follower]}" "${tv_key[$follower]}" 1)"
tv_one_again="$(proposals_per_second "${tv_http[$leader]}" "${tv_key[$leader]}" 1)"
print_proposals() {
  echo "tarvik: proposals from 1 client at the leader:   $tv_one"
  echo "tarvik: proposals from 16 clients at the leader: $tv_sixteen"
  echo "tarvik: proposals from 1 client at a follower:   $tv_one_follower"
  echo "tarvik: proposals from 1 client at the leader, again: $tv_one_again"
}
if [ "$only" = proposals ]; then
  print_proposals
  exit 0
fi

# One proposal from a fresh curl, PUTS times in a row.
t0="$(now_ms)"
for _ in $(seq "$puts"); do
  curl -sf -o /dev/null -X POST -H "authorization: Bearer ${tv_key[$leader]}" "http://127.0.0.1:${tv_http[$leader]}/v1/cluster/invites"
done
tv_put_ms="$(python3 -c "print(f'{($(now_ms) - $t0) / $puts:.1f}')")"

# Leader loss to the next committed proposal.
tv_failover=()
for r in $(seq "$rounds"); do
  leader="$(tv_leader_index)"
  survivor=$(((leader + 1) % 3))
  t0="$(now_ms)"
  kill -9 "${tv_pids[$leader]}"
  wait "${tv_pids[$leader]}" 2>/dev/null || true
  tv_pids[$leader]=""
  for _ in $(seq 1000); do
    if tv_invite "$survivor" >/dev/null 2>&1; then break; fi
    sleep 0.01
  done
  tv_failover+=($(($(now_ms) - t0)))
  tv_start "$leader"
  wait_settled 3 3
done

# ---- etcd ----
declare -a ec_client ec_peer ec_pids
initial=""
for i in 0 1 2; do
  ec_client[$i]="$(free_port)"
  ec_peer[$i]="$(free_port)"
  initial+="${initial:+,}e$i=http://127.0.0.1:${ec_peer[$i]}"
done
ec_start() {
  local state="${2:-new}"
  etcd --name "e$1" --data-dir "$work/etcd$1" \
    --listen-peer-urls "http://127.0.0.1:${ec_peer[$1]}" --initial-advertise-peer-urls "http://127.0.0.1:${ec_peer[$1]}" \
    --listen-client-urls "http://127.0.0.1:${ec_client[$1]}" --advertise-client-urls "http://127.0.0.1:${ec_client[$1]}" \
    --initial-cluster "$initial" --initial-cluster-state "$state" --initial-cluster-token bench \
    >>"$work/etcd$1.log" 2>&1 &
  ec_pids[$1]=$!
  pids+=($!)
}
ec() { ETCDCTL_API=3 etcdctl --endpoints="http://127.0.0.1:${ec_client[$1]}" "${@:2}"; }
for i in 0 1 2; do ec_start "$i"; done
ec_healthy() { for i in 0 1 2; do ec "$i" endpoint health >/dev/null 2>&1 || return 1; done; }
for _ in $(seq 300); do ec_healthy && break; sleep 0.1; done
ec_leader_index() {
  for i in 0 1 2; do
    ec "$i" endpoint status -w json 2>/dev/null | python3 -c '
import json, sys
s = json.load(sys.stdin)[0]["Status"]
sys.exit(0 if s["header"]["member_id"] == s["leader"] else 1)' && { echo "$i"; return 0; }
  done
  return 0
}

leader="$(ec_leader_index)"
t0="$(now_ms)"
for n in $(seq "$puts"); do ec "$leader" put "k$n" v >/dev/null; done
ec_put_ms="$(python3 -c "print(f'{($(now_ms) - $t0) / $puts:.1f}')")"

ec_failover=()
for r in $(seq "$rounds"); do
  for _ in $(seq 100); do leader="$(ec_leader_index)"; [ -n "$leader" ] && break; sleep 0.1; done
  survivor=$(((leader + 1) % 3))
  t0="$(now_ms)"
  kill -9 "${ec_pids[$leader]}"
  wait "${ec_pids[$leader]}" 2>/dev/null || true
  for _ in $(seq 1000); do
    if ec "$survivor" put --command-timeout=500ms after v >/dev/null 2>&1; then break; fi
    sleep 0.01
  done
  ec_failover+=($(($(now_ms) - t0)))
  ec_start "$leader" existing
  for _ in $(seq 300); do ec_healthy && break; sleep 0.1; done
done

echo "tarvik: a third member joined and was a voter after $join_ms ms (goal: under 5000 ms)"
echo "tarvik: leader SIGKILL to the next committed proposal: $(median_max "${tv_failover[@]}")"
echo "etcd:   leader SIGKILL to the next put:                $(median_max "${ec_failover[@]}")"
python3 -c "
import statistics, sys
t = statistics.median([float(x) for x in '${tv_failover[*]}'.split()])
e = statistics.median([float(x) for x in '${ec_failover[*]}'.split()])
print(f'fail-over ratio tarvik/etcd (medians): {t / e:.2f} (goal: at most 2)')"
print_proposals
echo "tarvik: one proposal by a fresh curl:    $tv_put_ms ms"
echo "etcd:   one put by a fresh etcdctl:      $ec_put_ms ms"
