#!/usr/bin/env bash
# The copy of a 1,000,000-record topic from one Tarvik's Kafka listener into a second Tarvik by
# a migration job (its own client: fetch, import at the source offsets, group offsets), beside
# kcat consuming the same topic and producing it into the second server, both on loopback.
#
#   bench/tarvik-migrate/kafka_copy_bench.sh [path/to/tarvik] [records] [partitions]
#
# The job's time runs from its start to its "copied" log line (the verification that follows
# is timed apart). Prints both times, both rates and the ratio of the job's rate to kcat's.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
records="${2:-1000000}"
partitions="${3:-4}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }
command -v kcat >/dev/null || { echo "no kcat (Debian package kcat)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

key_of() { python3 -c 'import json,sys; print(json.load(sys.stdin)["key"]["key"])'; }
now() { date +%s.%N; }

start_tarvik_at "$tarvik" "$work/src" --kafka-listen "Kafka protocol"
src_http=$http_port src_kafka=$tv_port src_key="$(echo "$db_answer" | key_of)"
start_tarvik_at "$tarvik" "$work/dst" --kafka-listen "Kafka protocol"
dst_http=$http_port dst_kafka=$tv_port dst_key="$(echo "$db_answer" | key_of)" dst_admin=$admin

kc() {  # kcat against port $1 with key $2, then its arguments
  local port=$1 key=$2
  shift 2
  kcat -b "127.0.0.1:$port" -X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=PLAIN \
    -X sasl.username=kafka -X "sasl.password=$key" "$@"
}
topic() {  # on the server at HTTP port $1 with key $2: topic $3 of $partitions partitions
  curl -sf -X POST -H "authorization: Bearer $2" -H 'content-type: application/json' \
    -d "{\"name\":\"$3\",\"partitions\":$partitions}" "http://127.0.0.1:$1/v1/db/bench/streams" >/dev/null
}

# ---- the source: keyed records of about 100 bytes ----
topic "$src_http" "$src_key" events
python3 - "$records" >"$work/records.txt" <<'PY'
import sys
pad = "x" * 80
for i in range(int(sys.argv[1])):
    print(f"user{i % 10007}\t{i:012d} {pad}")
PY
kc "$src_kafka" "$src_key" -P -t events -K '\t' -X linger.ms=20 -X batch.num.messages=10000 <"$work/records.txt"
echo "source loaded: $records records in $partitions partitions"

# ---- the migration job ----
job_url="kafka://kafka:$src_key@127.0.0.1:$src_kafka?topics=events"
started=$(now)
id="$(curl -sf -X POST -H "authorization: Bearer $dst_admin" -H 'content-type: application/json' \
  -d "{\"source\":\"$job_url\",\"follow\":false}" "http://127.0.0.1:$dst_http/v1/db/bench/migrations" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["migration"]["id"])')"
phase=""
for _ in $(seq 36000); do
  answer="$(curl -sf -H "authorization: Bearer $dst_admin" "http://127.0.0.1:$dst_http/v1/db/bench/migrations/$id")"
  # Copied, and verified after that (the phase is copied before the verification ends).
  phase="$(echo "$answer" | python3 -c '
import json, sys
job = json.load(sys.stdin)["migration"]
print(job["phase"] + ("" if job["verification"] else "-unverified"))')"
  [ "$phase" = copied ] || [ "$phase" = failed ] && break
  sleep 0.1
done
finished=$(now)
[ "$phase" = copied ] || { echo "the job ended $phase: $answer" >&2; exit 1; }
# The log lines carry their times: start to "copied", and "copied" to "verified".
read -r job_s verify_s copied_n < <(echo "$answer" | python3 -c '
import json, sys
from datetime import datetime
job = json.load(sys.stdin)["migration"]
t = lambda line: datetime.fromisoformat(line.split(" ", 1)[0].replace("Z", "+00:00")).timestamp()
start = datetime.fromisoformat(job["createdAt"].replace("Z", "+00:00")).timestamp()
copied = next(l for l in job["log"] if " copied: " in l)
verified = next(l for l in job["log"] if " verified: " in l)
print(f"{t(copied) - start:.3f} {t(verified) - t(copied):.3f} {copied.split()[2]}")
')
[ "$copied_n" = "$records" ] || { echo "the job copied $copied_n records, not $records" >&2; exit 1; }

# ---- kcat consume | produce into the second server ----
topic "$dst_http" "$dst_key" piped
k_start=$(now)
kc "$src_kafka" "$src_key" -C -t events -o beginning -e -q -K '\t' |
  kc "$dst_kafka" "$dst_key" -P -t piped -K '\t' -X linger.ms=20 -X batch.num.messages=10000
k_end=$(now)
got="$(curl -sf -H "authorization: Bearer $dst_key" "http://127.0.0.1:$dst_http/v1/db/bench/streams" |
  python3 -c '
import json, sys
for t in json.load(sys.stdin)["streams"]:
    if t["name"] == "piped": print(t["messages"])' || true)"

python3 - "$records" "$job_s" "$verify_s" "$k_start" "$k_end" "${got:-?}" "$started" "$finished" <<'PY'
import sys
n, job, verify, ks, ke, got, s, f = sys.argv[1:]
n, job, verify, kcat = int(n), float(job), float(verify), float(ke) - float(ks)
print(f"migration job: {job:8.2f} s  {n / job:10.0f} records/s   (then verified in {verify:.2f} s;"
      f" start to copied as polled {float(f) - float(s):.2f} s)")
print(f"kcat C|P:      {kcat:8.2f} s  {n / kcat:10.0f} records/s   (records at the second server: {got})")
print(f"ratio (job rate / kcat rate): {kcat / job:.2f}")
PY
