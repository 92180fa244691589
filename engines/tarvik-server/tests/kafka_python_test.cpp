// kafka-python (Debian's python3-kafka) against the Kafka listener: it logs in with a version 0
// SaslHandshake and a bare PLAIN token, then its admin, producer and group consumer must work.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "access/key_admin.hpp"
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

// The command's exit status and everything it printed.
Ran run_command(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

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
  return run_command("timeout 60 /usr/bin/python3 " + path.string() + " " + std::to_string(port) + " " + secret + " 2>&1");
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

// A connection logged in with a key that is then revoked is closed at its next request, as a
// failed login is; a connection of another key goes on. Raw requests: ApiVersions v0, then
// SaslHandshake v1 and SaslAuthenticate v0 with PLAIN.
TEST(KafkaLogin, ARevokedKeyClosesTheConnectionsThatLoggedInWithIt) {
  InProcessKafka kafka;
  ASSERT_TRUE(kafka.started());
  tarvik::Principal admin;
  admin.role = "admin";
  admin.admin = true;
  auto second = kafka.engine().create_database_key(admin, "shop", tarvik::admin_identity("second"));
  ASSERT_TRUE(second);
  TempDir dir;
  std::ofstream(dir.path() / "client.py") << R"py(import os, socket, struct, sys, time
port, revoked_secret, kept_secret, here = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def request(s, key, version, body, corr):
    client = b'probe'
    head = struct.pack('>hhih', key, version, corr, len(client)) + client
    s.sendall(struct.pack('>i', len(head) + len(body)) + head + body)
    got = b''
    while len(got) < 4 or len(got) < 4 + struct.unpack('>i', got[:4])[0]:
        part = s.recv(65536)
        if not part: return None
        got += part
    return got
def logged_in(secret):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    assert request(s, 17, 1, struct.pack('>h', 5) + b'PLAIN', 1)
    token = b'\0shop\0' + secret.encode()
    answer = request(s, 36, 0, struct.pack('>i', len(token)) + token, 2)
    assert answer[8:10] == b'\0\0', answer
    return s
revoked, kept = logged_in(revoked_secret), logged_in(kept_secret)
assert request(revoked, 18, 0, b'', 3) and request(kept, 18, 0, b'', 3)
open(os.path.join(here, 'ready'), 'w').close()
for _ in range(200):
    if os.path.exists(os.path.join(here, 'revoked')): break
    time.sleep(0.05)
assert request(revoked, 18, 0, b'', 4) is None, 'a revoked key was still served'
assert request(kept, 18, 0, b'', 4)
print('OK')
)py";
  Ran r;
  std::thread client([&] {
    const std::string cmd = "timeout 30 /usr/bin/python3 " + (dir.path() / "client.py").string() + " " +
                            std::to_string(kafka.port) + " " + second->secret + " " + kafka.admin_secret + " " +
                            dir.path().string() + " 2>&1";
    r = run_command(cmd);
  });
  for (int i = 0; i < 400 && !std::filesystem::exists(dir.path() / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto db = kafka.engine().database("shop");
  ASSERT_TRUE(db);
  EXPECT_TRUE(tarvik::server::revoke_key(**db, admin, second->key.id));
  std::ofstream(dir.path() / "revoked").close();
  client.join();
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

// A fetch waiting for records ends with its connection, unanswered, once the key it logged in
// with is revoked here or its database is dropped (which is not noted here: the connection
// finds it at its once-a-second look), and the record appended after the revocation does not
// reach it; a fetch of another key takes the record. Raw requests: SaslHandshake v1,
// SaslAuthenticate v0 with PLAIN, then Fetch v0 with a wait of 20 seconds.
TEST(KafkaLogin, ARevokedKeyEndsTheFetchesWaitingForRecords) {
  InProcessKafka kafka;
  ASSERT_TRUE(kafka.started());
  tarvik::Principal admin;
  admin.role = "admin";
  admin.admin = true;
  auto second = kafka.engine().create_database_key(admin, "shop", tarvik::admin_identity("second"));
  ASSERT_TRUE(second);
  auto other = kafka.engine().create_database(admin, "other");
  ASSERT_TRUE(other);
  for (const char* database : {"shop", "other"}) {
    auto log = kafka.logs->log_for(database);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->create_topic("feed", 1));
  }
  TempDir dir;
  std::ofstream(dir.path() / "client.py") << R"py(import os, socket, struct, sys, time
port, here = int(sys.argv[1]), sys.argv[2]
def send(s, key, version, body, corr):
    client = b'probe'
    head = struct.pack('>hhih', key, version, corr, len(client)) + client
    s.sendall(struct.pack('>i', len(head) + len(body)) + head + body)
def answer(s):
    got = b''
    while len(got) < 4 or len(got) < 4 + struct.unpack('>i', got[:4])[0]:
        part = s.recv(65536)
        if not part: return None
        got += part
    return got
def logged_in(database, secret):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    send(s, 17, 1, struct.pack('>h', 5) + b'PLAIN', 1)
    assert answer(s)
    token = b'\0' + database.encode() + b'\0' + secret.encode()
    send(s, 36, 0, struct.pack('>i', len(token)) + token, 2)
    got = answer(s)
    assert got[8:10] == b'\0\0', got
    return s
fetch = struct.pack('>iiii', -1, 20000, 1, 1) + struct.pack('>h', 4) + b'feed' + struct.pack('>iiqi', 1, 0, 0, 1 << 20)
waiting = {name: logged_in(database, secret) for name, database, secret in
           (('revoked', 'shop', sys.argv[3]), ('dropped', 'other', sys.argv[4]), ('kept', 'shop', sys.argv[5]))}
for s in waiting.values():
    send(s, 1, 0, fetch, 3)
time.sleep(0.3)
open(os.path.join(here, 'ready'), 'w').close()
assert answer(waiting['revoked']) is None, 'a revoked key still received records'
assert answer(waiting['dropped']) is None, 'a dropped database still received records'
got = answer(waiting['kept'])
assert got and b'after' in got, got
print('OK')
)py";
  Ran r;
  std::thread client([&] {
    const std::string cmd = "timeout 30 /usr/bin/python3 " + (dir.path() / "client.py").string() + " " +
                            std::to_string(kafka.port) + " " + dir.path().string() + " " + second->secret + " " +
                            other->secret + " " + kafka.admin_secret + " 2>&1";
    r = run_command(cmd);
  });
  for (int i = 0; i < 400 && !std::filesystem::exists(dir.path() / "ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto db = kafka.engine().database("shop");
  ASSERT_TRUE(db);
  EXPECT_TRUE(tarvik::server::revoke_key(**db, admin, second->key.id));
  auto log = kafka.logs->log_for("shop");
  ASSERT_TRUE(log);
  tarvik::stream::NewRecord record;
  record.value = tarvik::stream::Bytes{'a', 'f', 't', 'e', 'r'};
  EXPECT_TRUE((*log)->append("feed", 0, {record}, std::nullopt, false));
  EXPECT_TRUE(kafka.engine().drop_database(admin, "other"));
  client.join();
  EXPECT_EQ(r.out, "OK\n") << r.out;
}

}  // namespace
}  // namespace tarvik_test
