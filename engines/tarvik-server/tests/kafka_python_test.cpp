// kafka-python (Debian's python3-kafka) against the Kafka listener: it logs in with a version 0
// SaslHandshake and a bare PLAIN token, then its admin, producer and group consumer must work.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include "access/key_admin.hpp"
#include "kafka_raw_client.hpp"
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

// The client script "client.py" of `dir`, run with `args` on a thread of its own for at most
// `seconds`; made once the script has written "ready" into `dir`, or `ready_within` passed.
class BackgroundClient {
 public:
  BackgroundClient(const std::filesystem::path& dir, const std::string& args, int seconds,
                   std::chrono::milliseconds ready_within)
      : thread_([this, cmd = "timeout " + std::to_string(seconds) + " /usr/bin/python3 " + (dir / "client.py").string() +
                               " " + args + " 2>&1"] { ran_ = run_command(cmd); }) {
    const auto until = std::chrono::steady_clock::now() + ready_within;
    while (!std::filesystem::exists(dir / "ready") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  BackgroundClient(const BackgroundClient&) = delete;
  BackgroundClient& operator=(const BackgroundClient&) = delete;
  ~BackgroundClient() {
    if (thread_.joinable()) thread_.join();
  }
  // What the script printed, once it ended.
  std::string output() {
    if (thread_.joinable()) thread_.join();
    return ran_.out;
  }

 private:
  Ran ran_;
  std::thread thread_;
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

// A Kafka front beside a second key of database "shop", the key the tests revoke.
class KafkaLogin : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kafka.started());
    auto made = kafka.engine().create_database_key(admin, "shop", tarvik::admin_identity("second"));
    ASSERT_TRUE(made);
    second = std::move(*made);
  }
  // Revoked as the database's admin revokes it, over the same call as the HTTP API's.
  void revoke_second() {
    auto db = kafka.engine().database("shop");
    ASSERT_TRUE(db);
    EXPECT_TRUE(tarvik::server::revoke_key(**db, admin, second->key.id));
  }

  InProcessKafka kafka;
  const tarvik::Principal admin = InProcessKafka::admin_principal();
  std::optional<tarvik::ApiKeyCreated> second;

  // Runs a raw client whose arguments are the port, its folder, the second key's secret and
  // the admin key's; once the client has said it is ready, revokes the second key and says so
  // (a file "revoked" in the folder). The result: what the client printed.
  std::string run_and_revoke(std::string_view script) {
    TempDir dir;
    write_raw_client(dir.path() / "client.py",
                     "port, here, revoked_secret, kept_secret = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]\n" +
                         std::string(script));
    BackgroundClient client(dir.path(),
                            std::to_string(kafka.port) + " " + dir.path().string() + " " + second->secret + " " +
                                kafka.admin_secret,
                            60, std::chrono::seconds(30));
    revoke_second();
    std::ofstream(dir.path() / "revoked").close();
    return client.output();
  }
};

// A connection logged in with a key that is then revoked is closed at its next request, as a
// failed login is; a connection of another key goes on. Raw requests: ApiVersions v0, then
// SaslHandshake v1 and SaslAuthenticate v0 with PLAIN.
TEST_F(KafkaLogin, ARevokedKeyClosesTheConnectionsThatLoggedInWithIt) {
  TempDir dir;
  write_raw_client(dir.path() / "client.py", R"py(
port, revoked_secret, kept_secret, here = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
revoked, kept = logged_in(revoked_secret), logged_in(kept_secret)
assert request(revoked, 18, 0, b'', 3) and request(kept, 18, 0, b'', 3)
open(os.path.join(here, 'ready'), 'w').close()
for _ in range(200):
    if os.path.exists(os.path.join(here, 'revoked')): break
    time.sleep(0.05)
assert request(revoked, 18, 0, b'', 4) is None, 'a revoked key was still served'
assert request(kept, 18, 0, b'', 4)
print('OK')
)py");
  BackgroundClient client(dir.path(),
                          std::to_string(kafka.port) + " " + second->secret + " " + kafka.admin_secret + " " +
                              dir.path().string(),
                          30, std::chrono::seconds(20));
  revoke_second();
  std::ofstream(dir.path() / "revoked").close();
  const std::string out = client.output();
  EXPECT_EQ(out, "OK\n") << out;
}

// A fetch waiting for records ends with its connection, unanswered, once the key it logged in
// with is revoked here or its database is dropped (which is not noted here: the connection
// finds it at its once-a-second look), and the record appended after the revocation does not
// reach it; a fetch of another key takes the record. Raw requests: SaslHandshake v1,
// SaslAuthenticate v0 with PLAIN, then Fetch v0 with a wait of 20 seconds.
TEST_F(KafkaLogin, ARevokedKeyEndsTheFetchesWaitingForRecords) {
  auto other = kafka.engine().create_database(admin, "other");
  ASSERT_TRUE(other);
  for (const char* database : {"shop", "other"}) {
    auto log = kafka.logs->log_for(database);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->create_topic("feed", 1));
  }
  TempDir dir;
  write_raw_client(dir.path() / "client.py", R"py(
port, here = int(sys.argv[1]), sys.argv[2]
fetch = struct.pack('>iiii', -1, 20000, 1, 1) + struct.pack('>h', 4) + b'feed' + struct.pack('>iiqi', 1, 0, 0, 1 << 20)
waiting = {name: logged_in(secret, database) for name, database, secret in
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
)py");
  BackgroundClient client(dir.path(),
                          std::to_string(kafka.port) + " " + dir.path().string() + " " + second->secret + " " +
                              other->secret + " " + kafka.admin_secret,
                          30, std::chrono::seconds(20));
  revoke_second();
  auto log = kafka.logs->log_for("shop");
  ASSERT_TRUE(log);
  tarvik::stream::NewRecord record;
  record.value = tarvik::stream::Bytes{'a', 'f', 't', 'e', 'r'};
  EXPECT_TRUE((*log)->append("feed", 0, {record}, std::nullopt, false));
  // A drop refused while something here briefly holds the database is asked again, as its
  // answer says to.
  auto dropped = kafka.engine().drop_database(admin, "other");
  for (int i = 0; i < 100 && !dropped && dropped.error().code == tarvik::sqlstate::object_in_use; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dropped = kafka.engine().drop_database(admin, "other");
  }
  EXPECT_TRUE(dropped) << dropped.error().message;
  const std::string out = client.output();
  EXPECT_EQ(out, "OK\n") << out;
}

// A revoked key's member waiting for its group ends with its connection, unanswered, at the
// revocation, and leaves the group: in group "a" it waits in JoinGroup for a round that the
// group's member of another key holds open, beside a new member of that key; in group "b" it
// waits in SyncGroup for the leader's shares. Then "a"'s round completes with the two others
// alone, and "b" rebalances: its leader is told to rejoin and rejoins alone. Raw requests after
// the login: JoinGroup v1 and SyncGroup v0.
TEST_F(KafkaLogin, ARevokedKeyEndsItsMembersWaitingForTheirGroups) {
  const std::string out = run_and_revoke(R"py(
holders = {}
for group in (b'a', b'b'):
    s = logged_in(kept_secret)
    join(s, group)
    error, generation, me, _ = joined(answer(s))
    assert (error, generation) == (0, 1), (error, generation)
    sync(s, group, 1, me, [(me, b'x')])
    assert synced(answer(s)) == 0
    holders[group] = (s, me)
kb, kb_id = holders[b'b']
rb = logged_in(revoked_secret)
join(rb, b'b')
assert rebalancing(kb, b'b', 1, kb_id)
join(kb, b'b', kb_id)
assert joined(answer(kb))[:2] == (0, 2)
error, generation, rb_id, _ = joined(answer(rb))
assert (error, generation) == (0, 2), (error, generation)
sync(rb, b'b', 2, rb_id)
ra, fresh = logged_in(revoked_secret), logged_in(kept_secret)
join(ra, b'a')
join(fresh, b'a')
# The round of "a" waits for its holder; "b" waits for its leader's shares.
ra.settimeout(0.5)
assert answer(ra) == 'no answer yet'
open(os.path.join(here, 'ready'), 'w').close()
ra.settimeout(5)
rb.settimeout(5)
assert answer(ra) is None, 'a revoked key still waits in its join'
assert answer(rb) is None, 'a revoked key still waits in its sync'
ka, ka_id = holders[b'a']
join(ka, b'a', ka_id)
error, generation, _, members = joined(answer(ka))
assert (error, generation) == (0, 2), (error, generation)
error, generation, fresh_id, fresh_members = joined(answer(fresh))
assert (error, generation) == (0, 2), (error, generation)
assert (members or fresh_members) == sorted([ka_id, fresh_id]), members or fresh_members
sync(kb, b'b', 2, kb_id, [(kb_id, b'x'), (rb_id, b'y')])
assert synced(answer(kb)) == 27, 'the group went on with the revoked member'
join(kb, b'b', kb_id)
error, generation, _, members = joined(answer(kb))
assert (error, generation, members) == (0, 3, [kb_id]), (error, generation, members)
print('OK')
)py");
  EXPECT_EQ(out, "OK\n") << out;
}

// A revoked key's members that do not wait (stable consumers between heartbeats) leave their
// groups when their connection is closed at its next request, as a LeaveGroup would take them
// out: the others rebalance at once instead of after the session timeout (30 seconds here).
// The closed connection joined a member of "s", a stable group, and of "p", whose round another
// member's join holds open and which it has not rejoined; the round then completes. In "h" the
// revoked member's first connection merely dropped, which keeps it in the group, and a second
// connection kept it up with heartbeats. Raw requests after the login: JoinGroup v1, SyncGroup
// v0 and Heartbeat v0.
TEST_F(KafkaLogin, ARevokedKeyTakesItsStableMembersOutOfTheirGroups) {
  const std::string out = run_and_revoke(R"py(
def beat(s, group, generation, member):
    got = request(s, 12, 0, text(group) + struct.pack('>i', generation) + text(member), 5)
    return got if got is None else struct.unpack('>h', got[:2])[0]
def leads(s, group):
    error, generation, me, members = joined(answer(s))
    assert error == 0, error
    return generation, me, bool(members)
# The first member of a new group, then a second one: both stable in generation 2.
def two(group, first, second):
    join(first, group)
    generation, a, _ = leads(first, group)
    sync(first, group, generation, a, [(a, b'x')])
    assert synced(answer(first)) == 0
    join(second, group)
    assert rebalancing(first, group, 1, a)
    join(first, group, a)
    (_, _, first_leads), (generation, b, _) = leads(first, group), leads(second, group)
    assert generation == 2, generation
    (leader, lead_id), (other, other_id) = ((first, a), (second, b)) if first_leads else ((second, b), (first, a))
    sync(leader, group, 2, lead_id, [(a, b'x'), (b, b'y')])
    sync(other, group, 2, other_id)
    assert synced(answer(leader)) == 0 and synced(answer(other)) == 0
    return a, b
revoked, first_keeper = logged_in(revoked_secret), logged_in(revoked_secret)
ks, kp, newcomer, kh = (logged_in(kept_secret) for _ in range(4))
ks_id, rs_id = two(b's', ks, revoked)
kp_id, rp_id = two(b'p', kp, revoked)
kh_id, rh_id = two(b'h', kh, first_keeper)
join(newcomer, b'p')
assert rebalancing(kp, b'p', 2, kp_id)
join(kp, b'p', kp_id)
kp.settimeout(0.5)
assert answer(kp) == 'no answer yet'
kp.settimeout(8)
# A connection that merely drops leaves its member to its session.
first_keeper.close()
keeper = logged_in(revoked_secret)
assert beat(keeper, b'h', 2, rh_id) == 0 and beat(kh, b'h', 2, kh_id) == 0
open(os.path.join(here, 'ready'), 'w').close()
for _ in range(400):
    if os.path.exists(os.path.join(here, 'revoked')): break
    time.sleep(0.05)
assert beat(revoked, b's', 2, rs_id) is None, 'a revoked key was still served'
assert beat(keeper, b'h', 2, rh_id) is None, 'a revoked key was still served'
wrong = []
if beat(ks, b's', 2, ks_id) != 27: wrong.append('the stable group kept the revoked member')
join(ks, b's', ks_id)
if joined(answer(ks))[1:] != (3, ks_id, [ks_id]): wrong.append('the stable group did not go on alone')
got, newcomer_got = answer(kp), answer(newcomer)
if got == 'no answer yet': wrong.append('the round waited for the revoked member')
else:
    (_, generation, _, members), (_, _, newcomer_id, newcomer_members) = joined(got), joined(newcomer_got)
    if (generation, members or newcomer_members) != (3, sorted([kp_id, newcomer_id])):
        wrong.append('the round went on with %r' % (members or newcomer_members))
if beat(kh, b'h', 2, kh_id) != 27: wrong.append('the group kept the member of the revoked heartbeats')
print('; '.join(wrong) or 'OK')
)py");
  EXPECT_EQ(out, "OK\n") << out;
}

}  // namespace
}  // namespace tarvik_test
