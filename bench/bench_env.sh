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

# Tarvik from $tarvik with its PostgreSQL listener and a database "bench"; sets tv_port,
# http_port and admin (the admin key, the password of the listener).
start_tarvik() {
  tv_port="$(free_port)"
  http_port="$(free_port)"
  admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
  TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
    --pg-listen "127.0.0.1:$tv_port" >"$work/tv.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "Postgres protocol listening" "$work/tv.log" && break; sleep 0.1; done
  curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"bench"}' "http://127.0.0.1:$http_port/v1/databases" >/dev/null
}
