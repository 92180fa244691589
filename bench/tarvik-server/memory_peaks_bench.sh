#!/usr/bin/env bash
# The memory one large input costs at its peak, beside the input's own size:
#  - one PostgreSQL Query of MB megabytes (default 60, under the 64 MB frame limit), a literal
#    whose length is selected, sent by psycopg2 to Tarvik and, as the yardstick, to PostgreSQL;
#  - one Kafka Produce (kafka-python) whose gzip batch expands to KMB megabytes (default 200).
# The cost is the serving process's VmHWM after the input, its high-water mark having been
# reset just before (clear_refs 5), less its VmRSS before: for PostgreSQL the session's backend.
#
#   bench/tarvik-server/memory_peaks_bench.sh [path/to/tarvik] [MB] [KMB]
#
# Prints each peak in MB and as a multiple of the input (goal: a small multiple).
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
tarvik="${1:-$here/build/release/engines/tarvik-server/tarvik}"
mb="${2:-60}"
kmb="${3:-200}"
pg_bin="${PG_BIN:-/usr/lib/postgresql/15/bin}"

[ -x "$tarvik" ] || { echo "no tarvik executable at $tarvik (build the release tree first)" >&2; exit 1; }

. "$(dirname "$0")/../bench_env.sh"

kafka_port="$(free_port)"
tv_port="$(free_port)"
http_port="$(free_port)"
admin="$("$tarvik" init --data "$work/tv" | sed -n 's/^Admin key[^:]*: //p')"
TARVIK_NO_HARDEN=1 "$tarvik" serve --data "$work/tv" --listen "127.0.0.1:$http_port" \
  --pg-listen "127.0.0.1:$tv_port" --kafka-listen "127.0.0.1:$kafka_port" >"$work/tv.log" 2>&1 &
tv_pid=$!
pids+=($tv_pid)
for _ in $(seq 100); do grep -q "Kafka protocol" "$work/tv.log" && break; sleep 0.1; done
db_answer="$(curl -sf -X POST -H "authorization: Bearer $admin" -H 'content-type: application/json' \
  -d '{"name":"bench"}' "http://127.0.0.1:$http_port/v1/databases")"
key="$(echo "$db_answer" | sed -n 's/.*"key":"\(tk_[^"]*\)".*/\1/p')"

have_pg=0
if [ -x "$pg_bin/postgres" ]; then
  start_postgres
  have_pg=1
fi

/usr/bin/python3 - "$mb" "$kmb" "$tv_pid" "$tv_port" "$key" "$kafka_port" "$have_pg" "${pg_port:-0}" <<'EOF'
import sys, time
import psycopg2
mb, kmb, tv_pid, tv_port, key, kafka_port, have_pg, pg_port = sys.argv[1:]
mb, kmb = int(mb), int(kmb)

def status(pid, field):
    for line in open('/proc/%s/status' % pid):
        if line.startswith(field + ':'):
            return int(line.split()[1]) / 1024.0
def peak(pid, run):
    open('/proc/%s/clear_refs' % pid, 'w').write('5')
    before = status(pid, 'VmRSS')
    run()
    time.sleep(0.2)
    return status(pid, 'VmHWM') - before

query = "SELECT length('" + "x" * (mb * 1024 * 1024 - 100) + "')"
def pg_query(conn):
    def run():
        cur = conn.cursor()
        cur.execute(query)
        assert cur.fetchone()[0] == mb * 1024 * 1024 - 100
    return run

tv = psycopg2.connect(host='127.0.0.1', port=int(tv_port), user='bench', password=key, dbname='bench',
                      sslmode='disable')
tv.autocommit = True
pg_query(tv)()  # once for the warm-up: the allocator's first growth is not the query's
print('PostgreSQL Query of %d MB' % mb)
print('  tarvik     peak %7.1f MB  (%.1f x the query)' % ((t := peak(tv_pid, pg_query(tv))), t / mb))
if have_pg == '1':
    pg = psycopg2.connect(host='127.0.0.1', port=int(pg_port), user='bench', dbname='bench')
    pg.autocommit = True
    cur = pg.cursor()
    cur.execute('SELECT pg_backend_pid()')
    backend = cur.fetchone()[0]
    pg_query(pg)()
    print('  postgres   peak %7.1f MB  (%.1f x the query)' % ((p := peak(backend, pg_query(pg))), p / mb))

from kafka import KafkaProducer
from kafka.admin import KafkaAdminClient, NewTopic
login = dict(bootstrap_servers='127.0.0.1:%s' % kafka_port, security_protocol='SASL_PLAINTEXT',
             sasl_mechanism='PLAIN', sasl_plain_username='bench', sasl_plain_password=key)
KafkaAdminClient(**login).create_topics([NewTopic('big', num_partitions=1, replication_factor=1)])
record = bytes(range(256)) * 4096  # 1 MB, compressible
producer = KafkaProducer(compression_type='gzip', batch_size=(kmb + 8) << 20, linger_ms=60000,
                         max_request_size=(kmb + 8) << 20, buffer_memory=(2 * kmb + 64) << 20, **login)
def produce():
    futures = [producer.send('big', value=record) for _ in range(kmb)]
    producer.flush()
    refused = set()
    for f in futures:
        try:
            f.get(timeout=60)
        except Exception as e:  # the server may refuse a batch that expands past its limit
            refused.add(type(e).__name__)
    return refused
answer = []
print('Kafka Produce of one gzip batch expanding to %d MB' % kmb)
k = peak(tv_pid, lambda: answer.append(produce()))
print('  tarvik     peak %7.1f MB  (%.2f x the expanded batch; %s)'
      % (k, k / kmb, 'refused: ' + ', '.join(sorted(answer[0])) if answer[0] else 'stored'))
EOF
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
