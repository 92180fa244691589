#!/usr/bin/env bash
# Every console file fetched over keep-alive HTTP by wrk, from Tarvik's embedded file server and,
# in the same run, from an nginx started here on loopback serving the same files from console/.
# Each request takes the next path of the list, so the mix is every page, script and style sheet.
#
#   bench/tarvik-server/console_assets_bench.sh [path/to/tarvik] [seconds]
#
# Prints the requests a second, p99 latency and non-2xx answers of each turn of both servers (they
# take turns, REPEAT of each) and Tarvik's best against nginx's best.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
seconds="${2:-10}"
threads=4
connections=64

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "no wrk (Debian package wrk)" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "no nginx (Debian package nginx)" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

. "$(dirname "$0")/../bench_env.sh"

# The paths, as the browser asks for them: pages by their directory, files by their name.
(cd "$here/console" && find . -type f \( -name '*.html' -o -name '*.js' -o -name '*.css' \) | sed 's|^\./|/|' |
  sed 's|/index\.html$|/|') >"$work/paths"
{
  echo 'local paths = {}'
  while read -r p; do echo "paths[#paths + 1] = \"$p\""; done <"$work/paths"
  echo 'local i = 0'
  echo 'request = function() i = i % #paths + 1; return wrk.format("GET", paths[i]) end'
} >"$work/paths.lua"

# ---- nginx ----
ng_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$ng_port;
    root $here/console;
    location / { try_files \$uri \$uri/index.html \$uri.html =404; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

# ---- Tarvik ----
tv_port="$(free_port)"
"$tarvik" init --data "$work/tv" >/dev/null
NO_COLOR=1 TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$tv_port" >"$work/tv.log" 2>&1 &
pids+=($!)
for port in "$ng_port" "$tv_port"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.1; done
done

# Every path must answer 200 from both, or the rates compare different work.
for port in "$ng_port" "$tv_port"; do
  while read -r p; do
    code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$p")"
    [ "$code" = 200 ] || echo "warning: $p answers $code on port $port" >&2
  done <"$work/paths"
done

run() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/paths.lua" "http://127.0.0.1:$1" |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF} END {print rps, p99, bad + 0}'
}
# The machine may be shared: the two take turns, REPEAT of each (3 by default), best of each.
best() { python3 -c 'import sys; print(max(float(x) for x in sys.argv[1:]))' "$@"; }
ng_all=() tv_all=()
printf '%-6s %-8s %12s %10s %8s\n' turn server "requests/s" "p99" "non-2xx"
for turn in $(seq "${REPEAT:-3}"); do
  read -r ng_rps ng_p99 ng_bad < <(run "$ng_port")
  read -r tv_rps tv_p99 tv_bad < <(run "$tv_port")
  ng_all+=("$ng_rps") tv_all+=("$tv_rps")
  printf '%-6s %-8s %12s %10s %8s\n' "$turn" nginx "$ng_rps" "$ng_p99" "$ng_bad" "$turn" tarvik "$tv_rps" "$tv_p99" "$tv_bad"
done
ng_best="$(best "${ng_all[@]}")" tv_best="$(best "${tv_all[@]}")"
awk -v t="$tv_best" -v n="$ng_best" 'BEGIN { printf "best: nginx %.0f, tarvik %.0f requests/s; tarvik / nginx: %.2f\n", n, t, t / n }'
