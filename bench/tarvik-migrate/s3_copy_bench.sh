#!/usr/bin/env bash
# An S3 migration of 1,000 objects of 2 MB from one Tarvik server's S3 front into a second
# Tarvik server, beside the aws CLI's `aws s3 sync` moving the same bucket between the same
# two endpoints (down into a folder from the first, up from it into the second: the CLI has
# no copy between two endpoints).
#
#   bench/tarvik-migrate/s3_copy_bench.sh [path/to/tarvik] [objects] [bytes per object]
#
# Prints both times, both rates and the ratio of the migration's rate to the CLI's (the goal
# is at least 0.5).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
objects="${2:-1000}"
size="${3:-2000000}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v aws >/dev/null || { echo "no aws CLI (Debian package awscli)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

# serve NAME: a Tarvik server in $work/NAME with a database "bench"; sets NAME_http, NAME_admin,
# NAME_keyid and NAME_secret.
serve() {
  local name="$1" port admin answer
  port="$(free_port)"
  admin="$("$tarvik" init --data "$work/$name" | sed -n 's/^Admin key[^:]*: //p')"
  TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/$name" --listen "127.0.0.1:$port" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null 2>&1 && break; sleep 0.1; done
  answer="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
    -d '{"name":"bench"}' "http://127.0.0.1:$port/v1/databases")"
  eval "${name}_http=$port ${name}_admin=$admin"
  eval "${name}_keyid=$(echo "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["s3"]["accessKeyId"])')"
  eval "${name}_secret=$(echo "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["s3"]["secretAccessKey"])')"
}

# cli NAME ARGS...: the aws CLI against server NAME's S3 front.
cli() {
  local name="$1" port keyid secret
  shift
  eval "port=\$${name}_http keyid=\$${name}_keyid secret=\$${name}_secret"
  HOME="$work" AWS_CONFIG_FILE="$work/aws-config" AWS_SHARED_CREDENTIALS_FILE=/dev/null \
    AWS_EC2_METADATA_DISABLED=true AWS_ACCESS_KEY_ID="$keyid" AWS_SECRET_ACCESS_KEY="$secret" \
    aws --endpoint-url "http://127.0.0.1:$port/s3" "$@"
}

printf '[default]\nregion = tarvik\ns3 =\n  addressing_style = path\n' >"$work/aws-config"
serve src
serve cli_dst
serve mig_dst

echo "filling the source: $objects objects of $size bytes"
mkdir -p "$work/files"
python3 - "$work/files" "$objects" "$size" <<'PY'
import os, sys
folder, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(folder, f"obj-{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(size))
PY
cli src s3 mb s3://bench >/dev/null
cli src s3 sync --quiet "$work/files" s3://bench
rm -rf "$work/files"

now() { date +%s.%N; }

echo "aws s3 sync: source to a folder, the folder to the second server"
t0="$(now)"
cli src s3 sync --quiet s3://bench "$work/between"
cli cli_dst s3 mb s3://bench >/dev/null
cli cli_dst s3 sync --quiet "$work/between" s3://bench
t1="$(now)"
rm -rf "$work/between"

echo "migration: the source's S3 front into the third server"
url="s3://${src_keyid}:${src_secret}@127.0.0.1:${src_http}/bench?tls=0&path=/s3&region=tarvik"
t2="$(now)"
id="$(curl -sf -X POST -H "authorization: Bearer $mig_dst_admin" -H 'content-type: application/json' \
  -d "{\"source\":\"$url\",\"follow\":false}" "http://127.0.0.1:$mig_dst_http/v1/db/bench/migrations" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["migration"]["id"])')"
phase=""
for _ in $(seq 36000); do
  phase="$(curl -sf -H "authorization: Bearer $mig_dst_admin" \
    "http://127.0.0.1:$mig_dst_http/v1/db/bench/migrations/$id" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["migration"]["phase"])')"
  case "$phase" in copied | failed | cancelled) break ;; esac
  sleep 0.1
done
t3="$(now)"
[ "$phase" = copied ] || { echo "the migration ended $phase" >&2; exit 1; }

python3 - "$t0" "$t1" "$t2" "$t3" "$objects" "$size" <<'PY'
import sys
t0, t1, t2, t3 = map(float, sys.argv[1:5])
n, size = int(sys.argv[5]), int(sys.argv[6])
mb = n * size / 1e6
cli, mig = t1 - t0, t3 - t2
print(f"aws s3 sync (down and up): {cli:8.2f} s  {mb / cli:8.1f} MB/s")
print(f"migration copy:            {mig:8.2f} s  {mb / mig:8.1f} MB/s")
print(f"ratio (migration / aws):   {cli / mig:8.2f}")
PY
