# The set-up the side-by-side bench scripts share, sourced by them: a scratch folder in `work`,
# every server whose pid a script adds to `pids` stopped and the folder removed on exit, and
# `free_port` for a loopback port nobody holds.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# PostgreSQL 15 from $pg_bin on a free loopback port with a database "bench" of user bench,
# its postgres options given as arguments; sets pg_port. PostgreSQL refuses to run as root;
# under root its two programs run as the postgres user.
start_postgres() {
  local as_pg=()
  if [ "$(id -u)" = 0 ]; then
    as_pg=(runuser -u "${PG_USER:-postgres}" --)
    chmod 755 "$work"
    mkdir -p "$work/pg" && chown "${PG_USER:-postgres}" "$work/pg"
    touch "$work/pg.log" && chown "${PG_USER:-postgres}" "$work/pg.log"
  fi
  pg_port="$(free_port)"
  "${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
  "${as_pg[@]}" "$pg_bin/postgres" -D "$work/pg" -p "$pg_port" -k "$work/pg" -c listen_addresses=127.0.0.1 \
    "$@" >>"$work/pg.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pg_isready -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.1; done
  psql -q -h 127.0.0.1 -p "$pg_port" -U bench -d postgres -c "CREATE DATABASE bench" >/dev/null
}

# Tarvik from executable $1 on data folder $2, serving the listener named by option $3 (say
# --pg-listen) and logging $4 once it listens, with a database "bench"; sets tv_port, http_port,
# tv_pid, admin (the admin key, also the PostgreSQL listener's password) and db_answer (the
# answer to the database's creation, which holds its connection key).
start_tarvik_at() {
  tv_port="$(free_port)"
  http_port="$(free_port)"
  admin="$("$1" init --data "$2" | sed -n 's/^Admin key[^:]*: //p')"
  TARVIK_NO_HARDEN=1 "$1" serve --data "$2" --listen "127.0.0.1:$http_port" \
    "$3" "127.0.0.1:$tv_port" >"$2.log" 2>&1 &
  tv_pid=$!
  pids+=($tv_pid)
  for _ in $(seq 100); do grep -q "$4" "$2.log" && break; sleep 0.1; done
  db_answer="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"bench"}' "http://127.0.0.1:$http_port/v1/databases")"
}

# Tarvik from $tarvik with its PostgreSQL listener and a database "bench" (see start_tarvik_at).
start_tarvik() { start_tarvik_at "$tarvik" "$work/tv" --pg-listen "Postgres protocol listening"; }

# The table "accounts" of ids 1..$1 as plain SQL that both PostgreSQL and Tarvik read.
accounts_sql() {
  echo "CREATE TABLE accounts (id int PRIMARY KEY, balance int NOT NULL, note text NOT NULL);"
  python3 - "$1" <<'EOF'
import sys
n = int(sys.argv[1])
for start in range(1, n + 1, 1000):
    vals = ",".join(f"({i},0,'account {i}')" for i in range(start, min(start + 1000, n + 1)))
    print(f"INSERT INTO accounts VALUES {vals};")
EOF
}
