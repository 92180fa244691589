#!/usr/bin/env bash
# The S3 front under boto3: PUT and GET of 1 MB and 64 MB objects, a 64 MB multipart upload,
# and 20,000 PUTs of 4 KiB from 16 processes; in the same run dd writes 64 MB with
# conv=fsync to the same disk and reads it back, as that disk's limit.
#
#   bench/tarvik-objects/objects_bench.sh [path/to/tarvik]
#
# Prints MB/s for each large transfer beside dd's, their ratio, and small PUTs a second;
# SMALL_ONLY=1 runs the small PUTs alone, SMALL_PROCESSES=N from N processes (16 by default),
# each doing 1,250 of them.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

http_port="$(free_port)"
admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
  --pg-listen "127.0.0.1:$(free_port)" >"$work/tv.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$http_port/v1/health" >/dev/null && break; sleep 0.1; done
made="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
  -d '{"name":"media"}' "http://127.0.0.1:$http_port/v1/databases")"
key_id="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["s3"]["accessKeyId"])' "$made")"
secret="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["s3"]["secretAccessKey"])' "$made")"

# ---- the disk's own limit ----
dd_write="$( { dd if=/dev/urandom of="$work/dd.bin" bs=1M count=64 conv=fsync 2>&1 >/dev/null; } | tail -1)"
dd_read="$( { dd if="$work/dd.bin" of=/dev/null bs=1M iflag=direct 2>&1 >/dev/null; } | tail -1)"
rm -f "$work/dd.bin"
rate_of() { python3 -c '
import re, sys
m = re.search(r"([0-9.,]+) (kB|MB|GB)/s", sys.argv[1])
v = float(m.group(1).replace(",", ".")) * {"kB": 1e-3, "MB": 1, "GB": 1e3}[m.group(2)]
print(f"{v:.1f}")' "$1"; }
export DD_WRITE="$(rate_of "$dd_write")" DD_READ="$(rate_of "$dd_read")"

/usr/bin/python3 - "http://127.0.0.1:$http_port/s3" "$key_id" "$secret" <<'PY'
import io, multiprocessing, os, sys, time
import boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

endpoint, key_id, secret = sys.argv[1:4]
dd_write, dd_read = float(os.environ["DD_WRITE"]), float(os.environ["DD_READ"])

def client():
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=key_id, aws_secret_access_key=secret,
                        region_name="tarvik", config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

s3 = client()
s3.create_bucket(Bucket="bench")
mb = 1 << 20

def timed(fn, n):
    start = time.perf_counter()
    for i in range(n):
        fn(i)
    return time.perf_counter() - start

def line(name, megabytes, seconds, limit):
    rate = megabytes / seconds
    print(f"{name:<22} {rate:9.1f} MB/s   disk {limit:7.1f} MB/s   ratio {rate / limit:5.2f}")

small_only = os.environ.get("SMALL_ONLY") == "1"
for size, count in () if small_only else ((1, 20), (64, 3)):
    body = os.urandom(size * mb)
    put = timed(lambda i: s3.put_object(Bucket="bench", Key=f"big/{size}/{i}", Body=body), count)
    line(f"PUT {size} MB", size * count, put, dd_write)
    get = timed(lambda i: s3.get_object(Bucket="bench", Key=f"big/{size}/{i}")["Body"].read(), count)
    line(f"GET {size} MB", size * count, get, dd_read)

body = os.urandom(64 * mb)
cfg = TransferConfig(multipart_threshold=8 * mb, multipart_chunksize=8 * mb, max_concurrency=4)
if not small_only:
    multi = timed(lambda i: s3.upload_fileobj(io.BytesIO(body), "bench", f"multi/{i}", Config=cfg), 2)
    line("PUT 64 MB multipart", 128, multi, dd_write)

small = os.urandom(4096)
processes = int(os.environ.get("SMALL_PROCESSES", "16"))
def put_small(worker):
    c = client()
    for i in range(1250):
        c.put_object(Bucket="bench", Key=f"small/{worker}/{i}", Body=small)

start = time.perf_counter()
with multiprocessing.Pool(processes) as pool:
    pool.map(put_small, range(processes))
seconds = time.perf_counter() - start
print(f"{'PUT 4 KiB x ' + format(1250 * processes, ','):<22} {1250 * processes / seconds:9.0f} PUTs/s ({processes} processes)")
PY
