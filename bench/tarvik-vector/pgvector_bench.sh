#!/usr/bin/env bash
# HNSW search beside pgvector, both servers on loopback and both reached through libpq: a
# release `tarvik serve` with its PostgreSQL listener and a PostgreSQL 15 with the pgvector
# extension (bench-only, built from ../shared/peers/, see scripts/install-deps --bench).
# vector_turns_bench fills both with the same clustered vectors, builds the same index
# (m 16, ef_construction 64) and times the same held-out queries on each in turns.
#
#   bench/tarvik-vector/pgvector_bench.sh [path/to/tarvik] [vectors] [dimensions] [queries]
#
# EFS, CONNS, ROUNDS and SECONDS are read by vector_turns_bench (defaults "40 100", "1 8", 3
# and 2). POSTGIS_POINTS=n afterwards runs vector_bench's in-process spatial figures beside
# PostGIS on n points (vector_bench 0 n) against the same PostgreSQL.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
shift || true
turns="${VECTOR_TURNS:-$here/build/release/bench/vector_turns_bench}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
[ -x "$turns" ] || { echo "no $turns (configure with -DTARVIK_BENCH=ON and build it)" >&2; exit 1; }
[ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL 15 server in $pg_bin" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

start_postgres -c shared_buffers=2GB -c max_parallel_maintenance_workers=0 -c max_connections=64 -c fsync=on
start_tarvik
pg_info="host=127.0.0.1 port=$pg_port user=bench dbname=bench"
"$turns" "$pg_info" "host=127.0.0.1 port=$tv_port user=bench dbname=bench password=$admin" "$@"

if [ "${POSTGIS_POINTS:-0}" != 0 ]; then
  TARVIK_BENCH_PG="$pg_info" "$here/build/release/bench/vector_bench" 0 "$POSTGIS_POINTS"
fi
