#!/usr/bin/env bash
# The vector and spatial benchmark beside pgvector and PostGIS: a PostgreSQL 15 with both
# extensions on a free loopback port, which vector_bench reaches through TARVIK_BENCH_PG and
# fills with the same vectors and points it gives Tarvik and hnswlib. The extensions are
# bench-only (scripts/install-deps --bench; pgvector is built from ../shared/peers/).
# Arguments go to vector_bench ([vectors] [points] [queries]).
set -euo pipefail
cd "$(dirname "$0")/../.."
bench="${VECTOR_BENCH:-build/release/bench/vector_bench}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"
[ -x "$bench" ] || { echo "build $bench first (./tarvik.sh build)" >&2; exit 1; }
[ -x "$pg_bin/postgres" ] || { echo "no PostgreSQL 15 server in $pg_bin" >&2; exit 1; }
source bench/bench_env.sh
start_postgres -c shared_buffers=2GB -c max_parallel_maintenance_workers=0 -c fsync=on
TARVIK_BENCH_PG="host=127.0.0.1 port=$pg_port user=bench dbname=bench" "$bench" "$@"
