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
