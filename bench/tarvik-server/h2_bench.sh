#!/usr/bin/env bash
# h2load against the health endpoint of one Tarvik server over TLS: HTTP/2 (ALPN "h2", many
# streams per connection) against HTTP/1.1 (the same connections, one request at a time each),
# taking turns so that both see the same machine.
#
#   bench/tarvik-server/h2_bench.sh [path/to/tarvik] [requests per run]
#
# Prints the requests a second of each run and the ratio of HTTP/2 to HTTP/1.1. CLIENTS and
# STREAMS set the connections and the streams each keeps open (HTTP/2 only); REPEAT the turns.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
requests="${2:-200000}"
clients="${CLIENTS:-32}"
streams="${STREAMS:-10}"
repeat="${REPEAT:-3}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load is missing (Debian's nghttp2-client)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$tarvik" init --data "$work/tv" >/dev/null
port="$(free_port)"
TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$port" \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/tv.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on https" "$work/tv.log" && break; sleep 0.1; done
url="https://127.0.0.1:$port/v1/health"

rate() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p'; }
for turn in $(seq "$repeat"); do
  h1="$(h2load --h1 -n "$requests" -c "$clients" "$url" | rate)"
  h2="$(h2load -n "$requests" -c "$clients" -m "$streams" "$url" | rate)"
  python3 -c "import sys; h1, h2 = map(float, sys.argv[1:]); print(f'turn $turn: HTTP/1.1 {h1:.0f} req/s, HTTP/2 {h2:.0f} req/s, ratio {h2 / h1:.2f}')" "$h1" "$h2"
done
