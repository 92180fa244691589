# Cluster members for the spread benchmarks, sourced after bench_env.sh: each member is named by
# a shell word (a, b, ...) and keeps its ports, admin key and pid in variables under that name.
# Needs $tarvik, $work and the array pids.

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
  eval "${1}_http=$http ${1}_pg=$pg ${1}_mesh=$mesh"
  eval "${1}_admin=\"\$(\"\$tarvik\" init --data \"\$work/$1\" | sed -n 's/^Admin key[^:]*: //p')\""
}

serve_member() {  # name
  local dir="$work/$1" http pg mesh
  eval "http=\$${1}_http pg=\$${1}_pg mesh=\$${1}_mesh"
  TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$dir" --listen "127.0.0.1:$http" --pg-listen "127.0.0.1:$pg" \
    --mesh-listen "127.0.0.1:$mesh" --public-url "http://127.0.0.1:$http" >>"$dir.log" 2>&1 &
  pids+=($!)
  eval "${1}_pid=$!"
  wait_for 60 grep -q "Postgres protocol listening" "$dir.log"
}

api() {  # name method path [body]
  local http admin
  eval "http=\$${1}_http admin=\$${1}_admin"
  curl -sf -X "$2" -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    ${4:+-d "$4"} "http://127.0.0.1:$http$3"
}

join_member() {  # name (invited by a)
  local link mesh
  link="$(api a POST /v1/cluster/invites | python3 -c 'import json,sys; print(json.load(sys.stdin)["link"])')"
  eval "mesh=\$${1}_mesh"
  "$tarvik" join "$link" --data "$work/$1" --mesh-listen "127.0.0.1:$mesh" >/dev/null
  serve_member "$1"
}

members_online() {  # n: the first member sees n members online and a leader
  api a GET /v1/cluster | python3 -c "
import json, sys
c = json.load(sys.stdin)['cluster']
m = c.get('members') or []
sys.exit(0 if len(m) == $1 and all(x.get('online') for x in m) and c.get('leader') else 1)"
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
