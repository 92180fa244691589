# Cluster members for the spread benchmarks, sourced after bench_env.sh: each member is named by
# a shell word (a, b, ...) and keeps its ports, admin key and pid in variables under that name.
# Needs $tarvik, $work and the array pids.
#
# With NETNS=1 before sourcing, every member runs in a network namespace of its own at an
# address of its own, linked to the others over a bridge in one more namespace; `at name cmd`
# runs a command beside a member (its loopback reaches the member's listeners), and
# `cut_member`/`heal_member` drop and restore everything between one member and the others.
# Everything the script starts in a namespace goes with it on exit.

netns="${NETNS:+tvkb$$}"
ns_count=0
ns_made=()
ns_hosts=()
[ -z "$netns" ] || trap 'cleanup; netns_down' EXIT

at() {  # name command...: the command beside the member
  local m=$1
  shift
  if [ -n "$netns" ]; then ip netns exec "$netns$m" "$@"; else "$@"; fi
}

netns_down() {
  local i
  for ((i = ${#ns_made[@]} - 1; i >= 0; i--)); do ip netns del "${ns_made[$i]}" 2>/dev/null || true; done
}

# The hub namespace with its bridge, made with the first member.
netns_hub() {
  [ "${#ns_made[@]}" -gt 0 ] && return 0
  command -v nft >/dev/null || { echo "nft is not installed (apt-get install nftables)" >&2; exit 1; }
  ip netns add "${netns}hub" && ns_made+=("${netns}hub")
  ip -n "${netns}hub" link add br0 type bridge
  ip -n "${netns}hub" link set br0 up
}

# The member's namespace, at 10.213.9.<n>, linked to the bridge.
netns_member() {  # name
  local ns="$netns$1" n
  netns_hub
  ns_count=$((ns_count + 1))
  n=$ns_count
  ip netns add "$ns" && ns_made+=("$ns")
  ip -n "${netns}hub" link add "v$1" type veth peer name eth0 netns "$ns"
  ip -n "${netns}hub" link set "v$1" master br0 up
  ip -n "$ns" addr add "10.213.9.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  eval "${1}_host=10.213.9.$n"
  ns_hosts+=("10.213.9.$n")
  wait_for 10 sh -c "ip -n $ns link show eth0 | grep -q 'state UP'"
}

# Drops everything between the member and the other members' addresses, both ways.
cut_member() {  # name
  local others="" h mine
  eval "mine=\$${1}_host"
  for h in "${ns_hosts[@]}"; do [ "$h" = "$mine" ] || others="${others:+$others, }$h"; done
  echo "table inet tvkcut { chain in { type filter hook input priority 0; ip saddr { $others } drop; };
    chain out { type filter hook output priority 0; ip daddr { $others } drop; }; }" | ip netns exec "$netns$1" nft -f -
}
heal_member() { ip netns exec "$netns$1" nft delete table inet tvkcut; }

wait_for() {  # seconds command...
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# A member's data folder and its HTTP, PostgreSQL and mesh ports; keeps its admin key.
start_member() {  # name
  local http pg mesh
  http="$(free_port)" pg="$(free_port)" mesh="$(free_port)"
  eval "${1}_http=$http ${1}_pg=$pg ${1}_mesh=$mesh ${1}_host=127.0.0.1"
  [ -z "$netns" ] || netns_member "$1"
  eval "${1}_admin=\"\$(\"\$tarvik\" init --data \"\$work/$1\" | sed -n 's/^Admin key[^:]*: //p')\""
}

serve_member() {  # name
  local dir="$work/$1" http pg mesh host bind=127.0.0.1 pre=()
  eval "http=\$${1}_http pg=\$${1}_pg mesh=\$${1}_mesh host=\$${1}_host"
  # In a namespace the listeners take every address: the member's own and its loopback. `ip
  # netns exec` becomes the server, so the pid kept is the server's.
  [ -z "$netns" ] || { bind=0.0.0.0; pre=(ip netns exec "$netns$1"); }
  TARVIK_NO_HARDEN=1 "${pre[@]}" "$tarvik" serve --data "$dir" --listen "$bind:$http" --pg-listen "$bind:$pg" \
    --mesh-listen "$host:$mesh" --public-url "http://$host:$http" >>"$dir.log" 2>&1 &
  pids+=($!)
  eval "${1}_pid=$!"
  wait_for 60 grep -q "Postgres protocol listening" "$dir.log"
}

api() {  # name method path [body]
  local http admin
  eval "http=\$${1}_http admin=\$${1}_admin"
  at "$1" curl -sf -X "$2" -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    ${4:+-d "$4"} "http://127.0.0.1:$http$3"
}

join_member() {  # name (invited by a)
  local link mesh host
  link="$(api a POST /v1/cluster/invites | python3 -c 'import json,sys; print(json.load(sys.stdin)["link"])')"
  eval "mesh=\$${1}_mesh host=\$${1}_host"
  at "$1" "$tarvik" join "$link" --data "$work/$1" --mesh-listen "$host:$mesh" >/dev/null
  serve_member "$1"
}

members_online() {  # n: the first member sees n members online and a leader
  api a GET /v1/cluster | python3 -c "
import json, sys
c = json.load(sys.stdin)['cluster']
m = c.get('members') or []
sys.exit(0 if len(m) == $1 and all(x.get('online') for x in m) and c.get('leader') else 1)"
}

# The first member serves, the others join by its invitations; waits until all are online.
form_cluster() {  # name...
  local m
  serve_member "$1"
  for m in "${@:2}"; do join_member "$m"; done
  wait_for 120 members_online "$#" || { echo "the cluster did not form" >&2; exit 1; }
}

# The database "bench" made on member a, which must spread it over n members.
make_spread_bench() {  # n
  local made
  made="$(api a POST /v1/databases '{"name":"bench"}')"
  echo "$made" | grep -q "\"spreadOver\":$1" || { echo "not spread over $1: $made" >&2; exit 1; }
}

# Whether member a sees a copy of every slot of "bench" (slot 0 has none): a lost owner's
# slots can then be taken over.
copies_done() {
  api a GET /v1/cluster/databases | python3 -c "
import json, sys
d = [x for x in json.load(sys.stdin)['databases'] if x['name'] == 'bench'][0]
sys.exit(0 if sum(s['copies'] for s in d['servers']) >= 255 else 1)"
}

# One server "s" with the database "bench", and three members a, b, c with "bench" spread over
# them (a its home), its copies placed or $limit seconds passed.
single_and_spread() {
  local m
  start_member s
  serve_member s
  api s POST /v1/databases '{"name":"bench"}' >/dev/null
  for m in a b c; do start_member $m; done
  form_cluster a b c
  make_spread_bench 3
  wait_for "$limit" copies_done || echo "copies not finished after $limit s; measuring anyway"
}

# Runs each statement through a member's PostgreSQL front, failing on the first error; a run
# that passes $limit seconds is stopped.
sql() {  # port key sql...
  local port=$1 key=$2
  shift 2
  local args=()
  for s in "$@"; do args+=(-c "$s"); done
  PGPASSWORD="$key" timeout "$limit" psql -q -X -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U bench -d bench \
    "${args[@]}" >/dev/null
}

# Seconds one run of statements takes: port key sql...
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  if ! sql "$@" 2>"$work/err"; then
    echo "  failed or stopped: $(head -c 300 "$work/err")" >&2
  fi
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.2f}')"
}

# pgbench's tables at a scale, as plain SQL that any member's PostgreSQL front takes.
write_pgbench_sql() {  # scale file
  python3 - "$1" >"$2" <<'EOF'
import sys
scale = int(sys.argv[1])
print("CREATE TABLE pgbench_branches (bid int PRIMARY KEY, bbalance int NOT NULL, filler text);")
print("CREATE TABLE pgbench_tellers (tid int PRIMARY KEY, bid int NOT NULL, tbalance int NOT NULL, filler text);")
print("CREATE TABLE pgbench_accounts (aid int PRIMARY KEY, bid int NOT NULL, abalance int NOT NULL, filler text);")
print("CREATE TABLE pgbench_history (tid int, bid int, aid int, delta int, mtime timestamp, filler text);")
print("INSERT INTO pgbench_branches VALUES " + ",".join(f"({b},0,'')" for b in range(1, scale + 1)) + ";")
print("INSERT INTO pgbench_tellers VALUES " +
      ",".join(f"({t},{(t - 1) // 10 + 1},0,'')" for t in range(1, 10 * scale + 1)) + ";")
filler = "x" * 84
n = 100000 * scale
for start in range(1, n + 1, 1000):
    rows = ",".join(f"({a},{(a - 1) // 100000 + 1},0,'{filler}')" for a in range(start, min(start + 1000, n + 1)))
    print(f"INSERT INTO pgbench_accounts VALUES {rows};")
EOF
}
