// kafka-python (Debian's python3-kafka) against the Kafka listener: it logs in with a version 0
// SaslHandshake and a bare PLAIN token, then its admin, producer and group consumer must work.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kafka_server_fixture.hpp"

namespace tarvik_test {
namespace {

bool kafka_python_available() {
  return std::system("/usr/bin/python3 -c 'import kafka' >/dev/null 2>&1") == 0;
}

struct Ran {
  int status = -1;
  std::string out;
};

// Runs the script with the port and the secret as its arguments; it prints OK when its checks pass.
Ran run_python(const std::filesystem::path& dir, unsigned short port, const std::string& secret,
               const std::string& body) {
  auto path = dir / "kafka_client.py";
  std::ofstream(path) << R"py(import sys, logging
from kafka import KafkaAdminClient, KafkaProducer, KafkaConsumer
from kafka.admin import NewTopic
port, secret = int(sys.argv[1]), sys.argv[2]
def login(password=None):
    return dict(bootstrap_servers='127.0.0.1:%d' % port, security_protocol='SASL_PLAINTEXT',
                sasl_mechanism='PLAIN', sasl_plain_username='kafka',
                sasl_plain_password=secret if password is None else password)
)py" << body << "\nprint('OK')\n";
  Ran r;
  std::string cmd = "timeout 60 /usr/bin/python3 " + path.string() + " " + std::to_string(port) + " " + secret + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

TEST(KafkaPython, AdminProducerAndGroupConsumerWork) {
  if (!kafka_python_available()) GTEST_SKIP() << "python3-kafka is not installed (scripts/install-deps)";
  InProcessKafka kafka;
  ASSERT_TRUE(kafka.started());
  TempDir dir;
  auto r = run_python(dir.path(), kafka.port, kafka.admin_secret, R"py(
admin = KafkaAdminClient(**login())
admin.create_topics([NewTopic('orders', num_partitions=2, replication_factor=1)])
assert 'orders' in admin.list_topics(), admin.list_topics()
producer = KafkaProducer(**login())
for i in range(10):
    producer.send('orders', key=b'k%d' % (i % 3), value=b'order %d' % i)
producer.flush()
consumer = KafkaConsumer('orders', group_id='billing', auto_offset_reset='earliest',
                         consumer_timeout_ms=8000, **login())
got = sorted(m.value for m in consumer)
assert got == sorted(b'order %d' % i for i in range(10)), got
consumer.commit()
consumer.close()
assert 'billing' in [g[0] for g in admin.list_consumer_groups()]
offsets = admin.list_consumer_group_offsets('billing')
assert sum(o.offset for o in offsets.values()) == 10, offsets
# A wrong secret ends the login: the client reports it rather than hanging.
from kafka.errors import KafkaError
try:
    KafkaProducer(max_block_ms=3000, **login('not-a-secret'))
    raise SystemExit('a wrong secret was taken')
except KafkaError:
    pass
)py");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarvik_test
