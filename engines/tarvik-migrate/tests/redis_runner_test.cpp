// The Redis source against real redis-servers that each test starts on loopback: probe and
// inspection, the copy of every kind, the follower, the runner from copy to cut-over (with
// and without pausing the source), rollback, cancel and resume.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "redis/key_comparison.hpp"
#include "redis/keyspace_follower.hpp"
#include "redis/redis_probe.hpp"
#include "redis/source_database.hpp"
#include "redis/source_fence.hpp"
#include "redis_test_server.hpp"
#include "tarvik-migrate/redis_runner.hpp"
#include "tarvik-migrate/source_io.hpp"

namespace tarvik::migrate {
namespace {

using testing::RedisServer;
using namespace std::chrono_literals;

// Polls done every 20 ms against the steady clock, so a change of the wall clock cannot stretch or
// cut the limit. The predicate runs many times, on the calling thread, and must bear being
// repeated; one that drains a queue has to gather what it took in a variable outside itself.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts.
  return done();
}

// A connection to a loopback port; -1 when it cannot be made.
int dial_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the descriptor is closed here, so -1 leaves the caller nothing to release. On
  // success the caller owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a write sent on a fresh connection is answered within `ms` (a paused source holds it).
bool write_answers_within(int port, int ms) {
  const int fd = dial_loopback(port);
  // A connection that cannot be made gives false as well, the same result as a write that is held.
  // A false therefore means a pause only where the server is known to be up.
  if (fd < 0) return false;
  // The command in the Redis wire format: an array of three bulk strings, each with its byte
  // length in front, so the 11 has to change with the key's name. A probe that is carried out
  // leaves the key write-probe in database 0 of the source, which matters to any key count taken
  // there later.
  const std::string set = "*3\r\n$3\r\nSET\r\n$11\r\nwrite-probe\r\n$1\r\n1\r\n";
  (void)!::send(fd, set.data(), set.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  // The answer is not read: an error reply or a hang-up makes the descriptor ready as well and
  // counts as answered. A time-out (0) or a failed poll (-1) gives false.
  const bool answered = ::poll(&p, 1, ms) == 1;
  ::close(fd);
  return answered;
}

// A self-signed certificate for 127.0.0.1, made by the openssl program.
struct TempCertificate {
  std::string dir, crt, key;
  bool made = false;
  // When the directory cannot be made, made stays false and dir stays empty, which is how the
  // destructor knows there is nothing to remove. Callers must look at made before they use the
  // paths.
  TempCertificate() {
    // A writable array and not a string literal, because mkdtemp puts the chosen name over the X
    // characters in place.
    char tmpl[] = "/tmp/tarvik-redis-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    crt = dir + "/server.crt";
    key = dir + "/server.key";
    // With -nodes the key is written without a passphrase, which a server started unattended could
    // not be asked for. The address goes into subjectAltName as an IP entry because that is where
    // a client that dials an address looks for it.
    const std::string cmd = "/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                            "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + crt + " > /dev/null 2>&1";
    made = std::system(cmd.c_str()) == 0;
    // The server may run as another user: it must read both files.
    ::chmod(dir.c_str(), 0755);
    ::chmod(key.c_str(), 0644);
  }
  ~TempCertificate() {
    // The overload that takes an error code reports a failed removal instead of throwing; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A missing redis-server skips the test, while one that is installed but did not come up fails it.
// This is a macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in, which
// has to be the test body itself; inside a loop it leaves the whole test and not just that round.
#define NEED_SERVER(s)                                  \
  do {                                                  \
    if (!(s).installed()) GTEST_SKIP() << (s).why_not(); \
    ASSERT_TRUE((s).up()) << (s).why_not();             \
  } while (0)

TEST(RedisSourceServerTest, ProbeAndInspection) {
  RedisServer s;
  NEED_SERVER(s);
  s.run(0, {{"SET", "a", "1"}, {"SET", "b", "2"}, {"RPUSH", "c", "x"}});
  s.run(3, {{"SET", "a", "1"}, {"SET", "b", "2", "PX", "100000"}});
  auto schema = inspect_redis_source(s.url(), nullptr);
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(schema->kind, "redis");
  EXPECT_TRUE(schema->version.starts_with("Redis ")) << schema->version;
  // Three keys in database 0 and two in database 3 give two tables: databases without keys are not
  // listed when the URL names none.
  ASSERT_EQ(schema->tables.size(), 2u);
  EXPECT_EQ(schema->tables[0].name, "db0");
  EXPECT_EQ(schema->tables[0].estimatedRows, 3);
  EXPECT_EQ(schema->tables[1].name, "db3");
  EXPECT_EQ(schema->tables[1].estimatedRows, 2);
  EXPECT_TRUE(schema->changeCapture);
  // The parentheses show the server's present setting, which is empty on a server started without
  // one.
  EXPECT_EQ(schema->changeCaptureNote,
            "keyspace notifications () are turned on with K and A for the migration and set back after");
  // What the notifications do not carry is named.
  EXPECT_TRUE(std::ranges::any_of(schema->issues, [](const Issue& i) {
    return i.object == "following" && i.message.starts_with("FLUSHDB, FLUSHALL and SWAPDB send no keyspace notification");
  }));

  auto one = inspect_redis_source(s.url("/5"), nullptr);
  ASSERT_TRUE(one);
  // A database named in the URL is listed even when it holds nothing: one table, with 0 estimated
  // rows.
  ASSERT_EQ(one->tables.size(), 1u);
  EXPECT_EQ(one->tables[0].name, "db5");
  EXPECT_EQ(one->tables[0].estimatedRows, 0);

  // A source database the cache cannot number is refused at inspection.
  auto big = inspect_redis_source(s.url("/300"), nullptr);
  // The inspection itself succeeds and carries the refusal as an issue of level Error, so a caller
  // has to look at the issues and not only at whether there is a result.
  ASSERT_TRUE(big);
  ASSERT_FALSE(big->issues.empty());
  EXPECT_EQ(big->issues.back().level, Level::Error);
  EXPECT_EQ(big->issues.back().object, "db300");
}

// Keys the cache already holds are named at inspection: the job's copy and cutover replace
// and remove them.
TEST(RedisSourceServerTest, InspectionNamesKeysTheCacheAlreadyHolds) {
  RedisServer s;
  NEED_SERVER(s);
  s.run(0, {{"SET", "a", "1"}});
  s.run(3, {{"SET", "b", "2"}});
  // 64u << 20 is 67108864 bytes, that is 64 MiB.
  cache::CacheStore store(64u << 20);
  // Database 3 holds two keys here: b, which the source also has, and mine, which it has not.
  // Database 7 holds a key too, but the source has none there, so it must not be named. Database 0
  // has a key only at the source and gives no warning either.
  ASSERT_TRUE(LocalCacheConn(store, 3).query({"SET", "mine", "x"}));
  ASSERT_TRUE(LocalCacheConn(store, 3).query({"SET", "b", "old"}));
  ASSERT_TRUE(LocalCacheConn(store, 7).query({"SET", "elsewhere", "x"}));
  auto schema = inspect_redis_source(s.url(), &store);
  ASSERT_TRUE(schema) << schema.error();
  std::vector<std::string> named;
  // Issues of other levels come along, such as the note on what the notifications do not carry, so
  // the warnings are picked out before the whole list is compared.
  for (const Issue& i : schema->issues)
    if (i.level == Level::Warning) named.push_back(i.object + ": " + i.message);
  EXPECT_EQ(named, std::vector<std::string>{"db3: cache database 3 here already holds 2 keys: the copy replaces those "
                                            "the source also has, and the cutover removes the others"});
}

TEST(RedisSourceServerTest, AuthAndUnreachable) {
  RedisServer s({"--requirepass", "s3cret"});
  NEED_SERVER(s);
  const std::string where = "127.0.0.1:" + std::to_string(s.port());
  auto bad = probe_redis_source("redis://:wrong@" + where);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with(where + ": AUTH refused: ")) << bad.error();
  // The password set with requirepass belongs to the user named default, so a URL that names this
  // user logs in with it.
  auto good = probe_redis_source("redis://default:s3cret@" + where);
  EXPECT_TRUE(good) << good.error();
  // Nothing is expected to listen on a port that was just found free, so the dial is refused at
  // once instead of timing out.
  auto closed = probe_redis_source("redis://127.0.0.1:" + std::to_string(testing::free_tcp_port()));
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().find("Connection refused"), std::string::npos) << closed.error();
}

TEST(RedisSourceServerTest, TlsChecksTheCertificateUnlessToldNotTo) {
  // Looked up before any server object exists: the server below needs the certificate's paths as
  // arguments, so NEED_SERVER could only come after openssl has already been run.
  if (!RedisServer::program() || ::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "redis-server or openssl is not installed";
  TempCertificate cert;
  ASSERT_TRUE(cert.made) << "openssl could not make a certificate";
  // A self-signed certificate is its own issuer, so the same file serves as the CA file. Clients
  // are not asked for a certificate, which leaves the check of the server's certificate as the one
  // thing the URL endings below change.
  RedisServer s({"--tls-cert-file", cert.crt, "--tls-key-file", cert.key, "--tls-ca-cert-file", cert.crt,
                 "--tls-auth-clients", "no"},
                true);
  NEED_SERVER(s);
  const std::string base = "rediss://127.0.0.1:" + std::to_string(s.port());
  // The certificate is signed by nobody the system trusts: checked, it is refused.
  for (const std::string tail : {"", "?insecure=no", "?insecure=0", "?ssl_cert_reqs=required"}) {
    auto u = parse_redis_url(base + tail);
    ASSERT_TRUE(u);
    auto c = RedisConn::connect(*u);
    ASSERT_FALSE(c) << tail;
    // The word shows that the connection failed at the certificate check and not because the
    // server was down.
    EXPECT_NE(c.error().find("certificate"), std::string::npos) << tail << ": " << c.error();
  }
  // A bare insecure without a value counts as switched on, like 1 and true; the 0 and no of the
  // loop above leave the check on.
  for (const std::string tail : {"?insecure", "?insecure=1", "?insecure=true", "?ssl_cert_reqs=CERT_NONE"}) {
    auto u = parse_redis_url(base + tail);
    ASSERT_TRUE(u);
    auto c = RedisConn::connect(*u);
    ASSERT_TRUE(c) << tail << ": " << c.error();
    // A command answered over the connection shows that the encrypted session carries data both
    // ways, beyond the handshake.
    auto pong = c->query({"PING"});
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(pong->text, "PONG");
  }
}

TEST(RedisSourceServerTest, ClusterKeysAreReadAndWrittenOnTheirPrimaries) {
  if (!RedisServer::program() || ::access("/usr/bin/redis-cli", X_OK) != 0) GTEST_SKIP() << "redis-server or redis-cli is not installed";
  // The bus gets a port of its own: the default (the port + 10000) may not exist.
  auto clustered = [] {
    // Built anew on each call, so that each node gets a bus port of its own. The name nodes.conf
    // is relative to the server's working directory, and two nodes cannot share one such file.
    return std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
                                    std::to_string(testing::free_tcp_port())};
  };
  RedisServer a(clustered()), b(clustered()), c(clustered());
  NEED_SERVER(a);
  NEED_SERVER(b);
  NEED_SERVER(c);
  std::string create = "/usr/bin/redis-cli --cluster create";
  for (const RedisServer* s : {&a, &b, &c}) create += " 127.0.0.1:" + std::to_string(s->port());
  // No replicas, so the three nodes all become primaries. The --cluster-yes answers the prompt
  // that would otherwise wait for someone to accept the slot layout.
  ASSERT_EQ(std::system((create + " --cluster-replicas 0 --cluster-yes > /dev/null 2>&1").c_str()), 0);
  // Each node learns the layout for itself, so the state is asked of all three. A write to a node
  // that does not yet see the cluster as ok would be refused.
  ASSERT_TRUE(wait_for([&] {
    for (const RedisServer* s : {&a, &b, &c}) {
      auto conn = RedisConn::connect(s->url_struct());
      // A failed dial is turned into the same kind of failure as a failed query, so one test below
      // covers both and the poll simply tries again.
      auto info = conn ? conn->query({"CLUSTER", "INFO"}) : std::unexpected(std::string("down"));
      if (!info || info->text.find("cluster_state:ok") == std::string::npos) return false;
    }
    return true;
  }));
  auto probe = probe_redis_source(a.url());
  ASSERT_TRUE(probe) << probe.error();
  // Only the first node's address was given; the other two targets come from what the probe
  // learned of the cluster.
  EXPECT_EQ(probe->targets.size(), 3u);
  EXPECT_EQ(redis_inspection(*probe, nullptr).version.find(", cluster of 3 primaries") != std::string::npos, true);

  // Keys spread over the slots, each written on the primary that serves it.
  auto source = SourceDatabase::open(*probe, 0);
  ASSERT_TRUE(source) << source.error();
  std::vector<RedisBytes> keys;
  for (int i = 0; i < 60; ++i) {
    keys.push_back("key" + std::to_string(i));
    ASSERT_TRUE(source->write_key(keys.back(), KeyDump{keys.back(), std::nullopt, DumpStr{std::to_string(i)}}));
  }
  // Redis hashes only the text between the braces to find the slot. A writer that hashed the whole
  // name could pick another primary, which would answer with a redirection and not store the key.
  ASSERT_TRUE(source->write_key("{tag}a", KeyDump{"{tag}a", std::nullopt, DumpList{{"x"}}}));
  std::size_t on_each[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    // DBSIZE counts the keys of the node that answers, not of the cluster, so the total is the sum
    // over the connections: 60 numbered keys and the tagged one make 61.
    auto n = source->connections()[i].query({"DBSIZE"});
    ASSERT_TRUE(n);
    on_each[i] = static_cast<std::size_t>(n->integer);
  }
  EXPECT_EQ(on_each[0] + on_each[1] + on_each[2], 61u);
  // A key's slot follows from its name alone (CRC16 modulo 16384), so with the same split of the
  // slots these sixty names spread in the same way on each run.
  EXPECT_TRUE(on_each[0] > 0 && on_each[1] > 0 && on_each[2] > 0);

  // The walk visits every primary; the copy compares equal.
  cache::CacheStore store;
  LocalDatabase local(store, 0);
  ScanState walk;
  std::size_t seen = 0;
  // ScanState carries the place of the walk from one step to the next, across primaries. The cap
  // of 100 rounds turns a walk that never ends into a failure of the check on walk.done below.
  for (int round = 0; round < 100 && !walk.done; ++round) {
    auto batch = source->scan_step(walk);
    ASSERT_TRUE(batch) << batch.error();
    // The dumps come back in the order of the keys asked for, so one index serves both lists.
    auto dumps = source->dump_batch(*batch);
    ASSERT_TRUE(dumps) << dumps.error();
    for (std::size_t i = 0; i < batch->size(); ++i) ASSERT_TRUE(local.write_key((*batch)[i], (*dumps)[i]));
    seen += batch->size();
  }
  EXPECT_TRUE(walk.done);
  // Counts the keys as they were handed out, not the distinct ones, so 61 also means that no
  // primary was walked twice.
  EXPECT_EQ(seen, 61u);
  std::atomic<bool> cancel{false};
  auto cmp = compare_keyspaces(*source, local, "db0", false, 1, cancel);
  ASSERT_TRUE(cmp) << cmp.error();
  EXPECT_EQ(cmp->check.mismatched, 0);
  EXPECT_EQ(cmp->check.sourceRows, 61);
}

void fill_every_kind(const RedisServer& s, std::uint32_t db) {
  // The explicit length of 7 keeps the zero byte inside the value. The first stream loses its
  // newer entry, so its last id (2-1) is above the highest one left (1-1). Its group g2 is made
  // before g1, and consumer zed before amy, so that creation order and name order differ. MAXLEN 0
  // drops the entry of emptystream as it is added and leaves a key with an id but no entries.
  // MKSTREAM makes the last key with a group and no entry at all.
  std::vector<RedisCommand> cmds = {{"SET", "str", std::string("bin\0ary", 7)},
                                    {"SET", "ttl", "soon", "PX", "600000"},
                                    {"RPUSH", "list", "b", "a", "b"},
                                    {"SADD", "set", "x", "y"},
                                    {"ZADD", "zset", "1.5", "m1", "+inf", "m2", "0.00001", "m3"},
                                    {"HSET", "hash", "f", "v", "g", "w"},
                                    {"XADD", "stream", "1-1", "f", "v"},
                                    {"XADD", "stream", "2-1", "f", "w"},
                                    {"XDEL", "stream", "2-1"},
                                    {"XGROUP", "CREATE", "stream", "g2", "0"},
                                    {"XGROUP", "CREATE", "stream", "g1", "0"},
                                    {"XREADGROUP", "GROUP", "g1", "zed", "COUNT", "1", "STREAMS", "stream", ">"},
                                    {"XGROUP", "CREATECONSUMER", "stream", "g1", "amy"},
                                    {"XADD", "emptystream", "MAXLEN", "0", "7-0", "a", "b"},
                                    {"XGROUP", "CREATE", "nogroupstream", "g", "$", "MKSTREAM"}};
  RedisCommand big_list{"RPUSH", "biglist"}, big_set{"SADD", "bigset"}, big_hash{"HSET", "bighash"},
      big_zset{"ZADD", "bigzset"};
  for (int i = 0; i < 2500; ++i) big_list.push_back("e" + std::to_string(i));
  for (int i = 0; i < 1500; ++i) big_set.push_back("m" + std::to_string(i));
  // HSET takes fields and values in turn, so 1200 rounds add 2400 arguments to the one command.
  for (int i = 0; i < 1200; ++i) {
    big_hash.push_back("f" + std::to_string(i));
    big_hash.push_back("v" + std::to_string(i));
  }
  // ZADD wants the score before the member, the reverse of the pairs in a DumpZSet, where the
  // member comes first.
  for (int i = 0; i < 1100; ++i) {
    big_zset.push_back(std::to_string(i));
    big_zset.push_back("z" + std::to_string(i));
  }
  cmds.insert(cmds.end(), {big_list, big_set, big_hash, big_zset});
  // XADD adds one entry per command, so this takes 2500 commands. The star lets the server choose
  // the ids, which differ from run to run; only the number of entries can be checked against a
  // fixed value.
  for (int i = 0; i < 2500; ++i) cmds.push_back({"XADD", "bigstream", "*", "n", std::to_string(i)});
  const RedisReply last = s.run(db, cmds);
  // The ASSERT macros need a function that returns void, and a failure here leaves only this
  // helper, not the test that called it.
  ASSERT_FALSE(last.is_error()) << last.text;
}

TEST(RedisSourceServerTest, EveryKindCopiesAndCompares) {
  RedisServer s;
  NEED_SERVER(s);
  fill_every_kind(s, 2);
  auto probe = probe_redis_source(s.url());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_TRUE(probe->absolute_expiry);
  auto source = SourceDatabase::open(*probe, 2);
  ASSERT_TRUE(source) << source.error();
  // The checks below pick dumps by their place in this list: 1 is ttl, 4 zset, 6 stream, 9
  // biglist, 10 bigset, 13 bigstream. The last name, nokey, was never written, and its dump must
  // come back empty and not as an error.
  const std::vector<RedisBytes> keys = {"str", "ttl", "list", "set", "zset", "hash", "stream", "emptystream",
                                        "nogroupstream", "biglist", "bigset", "bighash", "bigzset", "bigstream", "nokey"};
  auto dumps = source->dump_batch(keys);
  ASSERT_TRUE(dumps) << dumps.error();
  EXPECT_FALSE(dumps->back());
  const auto& ttl = *(*dumps)[1];
  ASSERT_TRUE(ttl.expires_at);
  // The expiry is a point in time in milliseconds, not a time left. It was fixed when the key was
  // set, so the 5 seconds allow for the filling and dumping in between.
  EXPECT_NEAR(static_cast<double>(*ttl.expires_at), static_cast<double>(cache::now_ms() + 600000), 5000.0);
  // Members come in order of score, and scores travel as text: 0.00001 is written with 17
  // significant digits as 1.0000000000000001e-05, and +inf comes back as inf.
  EXPECT_EQ(std::get<DumpZSet>((*dumps)[4]->value).pairs,
            (std::vector<std::pair<RedisBytes, std::string>>{{"m3", "1.0000000000000001e-05"}, {"m1", "1.5"}, {"m2", "inf"}}));
  const StreamDump& st = std::get<DumpStream>((*dumps)[6]->value).stream;
  // Deleting 2-1 leaves one entry, but the stream still remembers it: last id 2-1, highest deleted
  // id 2-1, two entries ever added. A copy rebuilt from the entries alone would say 1-1 and 1.
  EXPECT_EQ(st.entries.size(), 1u);
  EXPECT_EQ(st.last_generated_id, "2-1");
  EXPECT_EQ(st.max_deleted_id, "2-1");
  EXPECT_EQ(st.entries_added, 2);
  ASSERT_EQ(st.groups.size(), 2u);
  // g1 stands before g2 and amy before zed, although both were created the other way round: the
  // dump orders them by name, so two servers with different histories can be compared.
  EXPECT_EQ(st.groups[0].name, "g1");
  EXPECT_EQ(st.groups[0].consumers, (std::vector<RedisBytes>{"amy", "zed"}));
  // The group started at 0 and read with COUNT 1 after 2-1 was gone, so 1-1 is the one entry
  // delivered to zed and not acknowledged.
  ASSERT_EQ(st.groups[0].pending.size(), 1u);
  EXPECT_EQ(st.groups[0].pending[0].consumer, "zed");
  EXPECT_EQ(std::get<DumpList>((*dumps)[9]->value).items.size(), 2500u);
  EXPECT_EQ(std::get<DumpSet>((*dumps)[10]->value).members.size(), 1500u);
  EXPECT_EQ(std::get<DumpStream>((*dumps)[13]->value).stream.entries.size(), 2500u);

  // Copied into the cache and compared key by key, both ways: nothing differs.
  cache::CacheStore store;
  LocalDatabase local(store, 2);
  // The bound leaves out the last name, nokey, so 14 of the 15 names are written; that is the 14
  // expected as rows on both sides.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    auto w = local.write_key(keys[i], (*dumps)[i]);
    ASSERT_TRUE(w) << keys[i] << ": " << w.error();
  }
  std::atomic<bool> cancel{false};
  auto c = compare_keyspaces(*source, local, "db2", false, 1, cancel);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->check.mismatched, 0) << (c->check.examples.empty() ? "" : c->check.examples[0]);
  EXPECT_EQ(c->check.sourceRows, 14);
  EXPECT_EQ(c->check.targetRows, 14);

  // And written back to the source from the cache, as a rollback does.
  ASSERT_TRUE(source->write_key("str", std::nullopt));
  ASSERT_EQ(s.run(2, {{"EXISTS", "str"}}).integer, 0);
  // The cache is now the side compared from and the source the side mended, because the repair
  // flag is true. Only the key deleted just above differs, hence one repair.
  auto back = compare_keyspaces(local, *source, "db2", true, 1, cancel);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->repaired, 1u);
  EXPECT_EQ(s.run(2, {{"GET", "str"}}).text, std::string("bin\0ary", 7));
}

// Entries that a group read and that were then deleted or trimmed stay pending at the source;
// the copy keeps them pending, so a claim in the cache names them as deleted as the source does.
TEST(RedisSourceServerTest, PendingEntriesWhoseEntryWasDeletedStayPending) {
  RedisServer s;
  NEED_SERVER(s);
  // The group reads all three entries and acknowledges none. Then 1-1 is deleted and the trim to
  // one entry drops 2-1, so the stream holds 3-1 alone while three entries stay pending.
  const RedisReply made = s.run(0, {{"XADD", "st", "1-1", "a", "1"},
                                    {"XADD", "st", "2-1", "b", "2"},
                                    {"XADD", "st", "3-1", "c", "3"},
                                    {"XGROUP", "CREATE", "st", "g", "0"},
                                    {"XREADGROUP", "GROUP", "g", "reader", "STREAMS", "st", ">"},
                                    {"XDEL", "st", "1-1"},
                                    {"XTRIM", "st", "MAXLEN", "1"}});
  ASSERT_FALSE(made.is_error()) << made.text;
  auto probe = probe_redis_source(s.url());
  ASSERT_TRUE(probe) << probe.error();
  auto source = SourceDatabase::open(*probe, 0);
  ASSERT_TRUE(source) << source.error();
  auto dumps = source->dump_batch({"st"});
  ASSERT_TRUE(dumps) << dumps.error();
  ASSERT_TRUE((*dumps)[0]);
  ASSERT_EQ(std::get<DumpStream>((*dumps)[0]->value).stream.groups.at(0).pending.size(), 3u);

  cache::CacheStore store;
  LocalDatabase local(store, 0);
  auto w = local.write_key("st", (*dumps)[0]);
  ASSERT_TRUE(w) << w.error();
  std::atomic<bool> cancel{false};
  auto c = compare_keyspaces(*source, local, "db0", false, 1000, cancel);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->check.mismatched, 0) << (c->check.examples.empty() ? "" : c->check.examples[0]);

  const RedisCommand info{"XINFO", "STREAM", "st"};
  LocalCacheConn conn(store, 0);
  auto here = conn.query(info);
  ASSERT_TRUE(here) << here.error();
  const RedisReply there = s.run(0, {info});
  // XINFO STREAM answers a flat list of names and values in turn, so the search moves two at a
  // time. A name that is not there gives an error reply.
  auto field = [](const RedisReply& r, std::string_view name) {
    for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2)
      if (r.elements[i].text == name) return r.elements[i + 1];
    return RedisReply::error("no " + std::string(name));
  };
  // Fields that follow from the stream's content and history. Others in the same reply, such as
  // the radix tree's node counts, describe how a server stores the stream and need not agree.
  for (const char* name : {"length", "max-deleted-entry-id", "entries-added", "last-generated-id"})
    EXPECT_EQ(field(*here, name), field(there, name)) << name;

  // Written back from the cache, as a rollback does: redis-server takes the same commands.
  auto mine = local.dump_batch({"st"});
  ASSERT_TRUE(mine) << mine.error();
  auto back = source->write_key("st", (*mine)[0]);
  ASSERT_TRUE(back) << back.error();
  auto again = compare_keyspaces(local, *source, "db0", false, 1000, cancel);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->check.mismatched, 0) << (again->check.examples.empty() ? "" : again->check.examples[0]);

  // Comes after the comparisons because it changes both sides: 3-1 moves to the consumer other,
  // and the two deleted entries leave the pending list. A least idle time of 0 makes entries
  // claimable at once, and JUSTID asks for ids without the entries' fields.
  const RedisCommand claim{"XAUTOCLAIM", "st", "g", "other", "0", "0-0", "JUSTID"};
  auto claimed_here = conn.query(claim);
  ASSERT_TRUE(claimed_here) << claimed_here.error();
  const RedisReply claimed_there = s.run(0, {claim});
  ASSERT_EQ(claimed_there.elements.size(), 3u);
  EXPECT_EQ(claimed_there.elements[2].elements.size(), 2u);  // 1-1 and 2-1, deleted
  EXPECT_EQ(*claimed_here, claimed_there);
}

TEST(RedisSourceServerTest, FollowerCollectsChangedKeys) {
  // K turns on the channels named after keys and A the usual classes of events. The follower is
  // started here without the runner, so the server has to be configured beforehand.
  RedisServer s({"--notify-keyspace-events", "KA"});
  NEED_SERVER(s);
  auto f = KeyspaceFollower::start({s.url_struct()});
  ASSERT_TRUE(f) << f.error();
  for (int i = 0; i < 10; ++i) s.run(3, {{"SET", "k", std::to_string(i)}});
  // An empty name is a valid key and must come through as one. Deleting a key that does not exist
  // changes nothing and sends no notification.
  s.run(0, {{"SET", "", "empty"}, {"DEL", "nothing"}});
  std::set<ChangedKey> got;
  // Each take() may bring only part of the changes, so the set outside the lambda gathers them
  // over the polls.
  ASSERT_TRUE(wait_for([&] {
    for (auto& k : (*f)->take()) got.insert(k);
    return got.contains({0, ""}) && got.contains({3, "k"});
  }));
  // The ten writes to k fold into one entry, the empty name is the other, and the DEL of a missing
  // key adds none.
  EXPECT_EQ(got.size(), 2u);
  // The source dropping the connection is noticed; stopping still joins every thread.
  s.run(0, {{"CLIENT", "KILL", "TYPE", "pubsub"}});
  EXPECT_TRUE(wait_for([&] { return (*f)->lost(); }, 10s));
  (*f)->stop();

  auto quiet = KeyspaceFollower::start({s.url_struct()});
  ASSERT_TRUE(quiet);
  (*quiet)->stop();
  // A follower that was told to stop must not report its own closed connections as a lost source.
  EXPECT_FALSE((*quiet)->lost());
}

TEST(RedisSourceServerTest, RefusedPauseGivesThePausedPrimariesTheirWritesBack) {
  RedisServer good;
  // Renaming the command makes this server reject CLIENT as unknown while it answers other
  // commands, so the pause is refused by a server that is up.
  RedisServer refusing({"--rename-command", "CLIENT", "CLIENT_ELSEWHERE"});
  NEED_SERVER(good);
  NEED_SERVER(refusing);
  RedisProbe probe;
  probe.targets = {good.url_struct(), refusing.url_struct()};
  auto r = pause_source_writes(probe);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not pause the source's writes (ERR unknown command")) << r.error();
  EXPECT_TRUE(write_answers_within(good.port(), 2000));

  // Shows that a pause that holds is visible to the probe: no answer within 300 ms while paused,
  // one after the lift. Without this, the answer above could come from a probe that a pause does
  // not hold.
  RedisProbe both;
  both.targets = {good.url_struct()};
  auto paused = pause_source_writes(both);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_FALSE(write_answers_within(good.port(), 300));
  // An empty string means that the pause was lifted; anything else would be the failure's text.
  EXPECT_EQ(lift_source_pause(*paused), "");
  EXPECT_TRUE(write_answers_within(good.port(), 2000));
}

// A loopback relay to a redis-server that cuts its first connection once it has passed on a
// CLIENT PAUSE, before the answer comes back; later connections are relayed whole.
class PauseCuttingRelay {
 public:
  // With `later_connections`, the connections after the first are relayed too; without, each
  // is closed as soon as it is accepted, as by a source that went away.
  explicit PauseCuttingRelay(int target, bool later_connections = true)
      : target_(target), later_connections_(later_connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address leaves the port at 0, so the kernel picks one, and getsockname reads it back. If
    // any of the three calls fails, port_ stays 0 and no thread starts; the tests check the port
    // for that.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Started last, since serve() uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~PauseCuttingRelay() {
    // The order matters: the thread polls the listener until it sees stop_, so the descriptor may
    // be closed only after the join. Its polls last at most 50 ms, which bounds the wait when it
    // is idle. The thread is not joinable when the constructor gave up early.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // One connection at a time, which is how the fence and its lifting use a source here.
  void serve() {
    bool first = true;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd l{listener_, POLLIN, 0};
      // The short time-out is there so that stop_ and the 30 second limit are looked at again even
      // when nobody connects.
      if (::poll(&l, 1, 50) != 1) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      // The connection is accepted and then closed, so the dialling side sees its connect succeed
      // and the stream end, not a refusal.
      if (!first && !later_connections_) {
        if (client >= 0) ::close(client);
        continue;
      }
      const int server = dial_loopback(target_);
      if (client < 0 || server < 0) {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      // Hands over true for the first connection that is relayed and clears the flag in the same
      // step. A connection whose dial to the server failed was skipped above and does not use up
      // the cut.
      relay(client, server, std::exchange(first, false));
      ::close(client);
      ::close(server);
    }
  }
  void relay(int client, int server, bool cut_at_pause) {
    std::string seen;
    char buf[4096];
    while (!stop_) {
      // Index 0 is the client and 1 the server, so 1 - i is always the opposite end for the bytes
      // just read.
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-up and error lead to recv as well, which then reports the end; ignoring them would
        // make the loop spin on a descriptor that stays ready.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        (void)!::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (i == 0 && cut_at_pause) {
          // The bytes have already been passed on when they are searched. They are collected over
          // reads because the word may arrive split in two.
          seen.append(buf, static_cast<std::size_t>(n));
          if (seen.find("PAUSE") != std::string::npos) {
            std::this_thread::sleep_for(200ms);  // the server takes the pause first
            return;
          }
        }
      }
    }
  }

  int target_;
  bool later_connections_;
  int listener_ = -1;
  int port_ = 0;
  // Set by the destructor's thread and read by the relay's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RedisSourceServerTest, APauseWhoseAnswerWasLostIsLiftedToo) {
  RedisServer server;
  NEED_SERVER(server);
  PauseCuttingRelay relay(server.port());
  ASSERT_NE(relay.port(), 0);
  RedisProbe probe;
  // The fence reaches the server only through the relay, while write_answers_within dials the
  // server's own port and so sees its true state.
  probe.targets = {server.url_struct().with_host("127.0.0.1", static_cast<std::uint16_t>(relay.port()))};
  auto r = pause_source_writes(probe);
  ASSERT_FALSE(r);
  // The source took the pause although its answer never came: the failed fence gave it back.
  EXPECT_TRUE(write_answers_within(server.port(), 2000));
}

TEST(RedisSourceServerTest, APauseThatCouldNotBeLiftedIsNamedInTheFailure) {
  RedisServer server;
  NEED_SERVER(server);
  // With false, the attempt to lift the pause after the cut finds a connection that closes at
  // once, so the pause cannot be taken back.
  PauseCuttingRelay relay(server.port(), false);
  ASSERT_NE(relay.port(), 0);
  RedisProbe probe;
  probe.targets = {server.url_struct().with_host("127.0.0.1", static_cast<std::uint16_t>(relay.port()))};
  auto r = pause_source_writes(probe);
  ASSERT_FALSE(r);
  // The source is still paused, and the failure says so.
  EXPECT_FALSE(write_answers_within(server.port(), 300));
  EXPECT_NE(r.error().find("the source's writes may still be paused"), std::string::npos) << r.error();
  // Sent straight to the server, since the relay lets no further connection through.
  server.run(0, {{"CLIENT", "UNPAUSE"}});
}

// ---------------------------------------------------------------------------------------
// The runner

struct RunnerHarness {
  // A pointer, so that a test can put a job with a past in its place. This has to happen before
  // start(), whose thread works on the job it finds there.
  std::shared_ptr<SharedJob> job;
  cache::CacheStore store;
  std::string url;
  std::thread thread;
  SaveFn save = [](const Job&) {};

  // The members are initialised in the order they are declared: the job is created from source_url
  // before url moves from it. With url declared ahead of job, the job would be made from a
  // moved-from string.
  RunnerHarness(std::string source_url, bool follow, std::vector<std::string> only = {},
                std::uint64_t memory = 64u << 20)
      : job(std::make_shared<SharedJob>(Job::create("j1", "app", source_url, follow, "", std::move(only)))),
        store(memory),
        url(std::move(source_url)) {}
  // The thread uses the job, the store, the URL and save, so it is ended before any of them is
  // destroyed. This also covers a test that an ASSERT left early; a std::thread destroyed while
  // still joinable would end the program.
  ~RunnerHarness() {
    job->cancel = true;
    if (thread.joinable()) thread.join();
  }
  // The job's thread lists its source sockets as the server's does, so request_cancel()
  // ends its waits on the source.
  void start() {
    thread = std::thread([this] {
      const SourceIoScope io(job->sockets);
      run_redis_migration(*job, store, url, save);
    });
  }
  Job snap() { return snapshot_job(*job); }
  bool reaches(Phase p, std::chrono::seconds limit = 60s) {
    // A failed job also ends the wait, so the test reports the failure at once and not after the
    // limit; the second look then tells the two apart. The phase is sampled every 20 ms, so a
    // phase that passes faster than that can be missed.
    return wait_for([&] { return snap().phase == p || snap().phase == Phase::Failed; }, limit) && snap().phase == p;
  }
  // Once this returns the thread has ended, so later snapshots no longer change under the test.
  void join() {
    wait_for([&] { return !job->running.load(); }, 60s);
    if (thread.joinable()) thread.join();
  }
  // Opens a connection on the given database for each call and turns a failure into an error
  // reply, so that tests can read text or integer straight from the result.
  RedisReply local(std::uint8_t db, const RedisCommand& c) {
    LocalCacheConn conn(store, db);
    auto r = conn.query(c);
    return r ? *r : RedisReply::error(r.error());
  }
  bool logged(std::string_view text) {
    // The loop's reference to a member of the temporary snapshot keeps the whole snapshot alive
    // until the loop ends. Reaching the log through a function that returns a reference would not
    // do so before C++23.
    for (const auto& l : snap().log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

std::string notify_of(const RedisServer& s) {
  const RedisReply r = s.run(0, {{"CONFIG", "GET", "notify-keyspace-events"}});
  // CONFIG GET answers the name and then the value. The question mark stands for any other shape
  // and cannot be mistaken for an empty setting.
  return r.elements.size() == 2 ? r.elements[1].text : "?";
}

TEST(RedisRunnerTest, FollowThenFencedCutOverThenRollback) {
  // Starts with a setting that does not cover what the follower needs, so the job has to add to it
  // and later put back exactly this one.
  RedisServer s({"--notify-keyspace-events", "Ex"});
  NEED_SERVER(s);
  s.run(0, {{"SET", "a", "1"}, {"SET", "gone-later", "x"}, {"HSET", "h", "f", "v"}, {"XADD", "st", "1-1", "f", "v"},
            {"XGROUP", "CREATE", "st", "g", "0"}});
  s.run(2, {{"SET", "b", "2", "PX", "900000"}, {"RPUSH", "l", "x", "y"}});
  s.run(5, {{"SET", "elsewhere", "untouched"}});
  const std::string before = notify_of(s);  // the server's own spelling of "Ex"
  // Databases 0 and 2 are chosen; database 5 holds a key as well and must stay out of the copy,
  // the following and the rollback.
  RunnerHarness h(s.url(), true, {"db0", "db2"});
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Following)) << h.snap().error.value_or("");
  const Job following = h.snap();
  ASSERT_EQ(following.tables.size(), 2u);
  // The four keys are a, gone-later, h and st; the group belongs to its stream and is no key of
  // its own.
  EXPECT_EQ(following.tables[0].rowsCopied, 4);
  EXPECT_TRUE(following.tables[0].done);
  EXPECT_EQ(following.tables[1].rowsCopied, 2);
  EXPECT_TRUE(notifications_cover(notify_of(s))) << notify_of(s);
  // The old value is kept in the job under the server's address for as long as it has to be set
  // back. After the cut-over has restored it, the list is empty.
  ASSERT_EQ(following.sourceSettings.size(), 1u);
  EXPECT_EQ(following.sourceSettings[0].first, "notify-keyspace-events@127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(following.sourceSettings[0].second, before);
  EXPECT_TRUE(h.logged(": keyspace notifications turned on (" + before + "KA, was " + before + ")"));
  EXPECT_EQ(h.local(2, {"GET", "b"}).text, "2");

  // Written to while following: the changes reach the cache, the other database's do not.
  s.run(0, {{"SET", "new", "n"}, {"DEL", "gone-later"}, {"HSET", "h", "g", "w"}, {"XADD", "st", "2-0", "f", "w"}});
  s.run(5, {{"SET", "elsewhere2", "x"}});
  // The keys are written before the job's count moves, so the count is waited for too.
  ASSERT_TRUE(wait_for([&] { return h.local(0, {"GET", "new"}).text == "n" && h.local(0, {"EXISTS", "gone-later"}).integer == 0 &&
                                    h.local(0, {"XLEN", "st"}).integer == 2 && h.snap().changesApplied >= 4u; }))
      << "changes applied: " << h.snap().changesApplied;
  // Looked at only after the changes to database 0 have arrived, when the follower has been shown
  // to work.
  EXPECT_EQ(h.local(5, {"EXISTS", "elsewhere2"}).integer, 0);

  // The fence is chosen before the cut-over is asked for, because the job's thread may act as soon
  // as it sees cutover.
  h.job->fence = true;
  h.job->cutover = true;
  ASSERT_TRUE(h.reaches(Phase::CutOver)) << h.snap().error.value_or("");
  h.join();
  const Job cut = h.snap();
  ASSERT_TRUE(cut.cutover);
  EXPECT_TRUE(cut.cutover->fenced);
  EXPECT_EQ(cut.cutover->fence, "the source's writes are paused (CLIENT PAUSE WRITE)");
  ASSERT_TRUE(cut.verification);
  EXPECT_TRUE(cut.verification->ok);
  EXPECT_TRUE(h.logged("cut over: every key matches; point the application at Tarvik"));
  EXPECT_EQ(notify_of(s), before);
  EXPECT_TRUE(cut.sourceSettings.empty());
  // The pause outlives the job's thread, which has already ended: the source stays closed to
  // writes until the rollback lifts it.
  EXPECT_FALSE(write_answers_within(s.port(), 300));

  // Local changes after the cut-over go back to the source.
  h.local(0, {"DEL", "a"});
  h.local(2, {"SET", "fresh", "f", "PX", "800000"});
  h.local(0, {"SET", "new", "changed"});
  auto r = rollback_redis_migration(*h.job, h.store, h.url, h.save);
  ASSERT_TRUE(r) << r.error();
  // Three keys differ: a was deleted here, new was changed, fresh was added. The write sent by the
  // probe during the pause is not among them; had it been carried out, write-probe would be a
  // fourth.
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(h.snap().phase, Phase::RolledBack);
  EXPECT_TRUE(h.logged("the source's writes are no longer paused"));
  EXPECT_TRUE(h.logged("rolled back: 3 keys written to the source so it matches Tarvik"));
  EXPECT_TRUE(write_answers_within(s.port(), 2000));
  EXPECT_EQ(s.run(0, {{"EXISTS", "a"}}).integer, 0);
  EXPECT_EQ(s.run(0, {{"GET", "new"}}).text, "changed");
  EXPECT_GT(s.run(2, {{"PTTL", "fresh"}}).integer, 0);
  EXPECT_EQ(s.run(5, {{"GET", "elsewhere"}}).text, "untouched");

  // The first rollback moved the phase on from CutOver, so a second one is refused before it
  // writes anything.
  auto twice = rollback_redis_migration(*h.job, h.store, h.url, h.save);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "the migration is RolledBack, not cut over");
}

TEST(RedisRunnerTest, WithoutFollowingVerifiesThenCutsOverUnfenced) {
  RedisServer s;
  NEED_SERVER(s);
  fill_every_kind(s, 0);
  RunnerHarness h(s.url(), false);
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Copied)) << h.snap().error.value_or("");
  // The phase turns to Copied before the verification is there, so the result is waited for on its
  // own.
  ASSERT_TRUE(wait_for([&] { return h.snap().verification.has_value(); }));
  EXPECT_TRUE(h.snap().verification->ok) << h.snap().verification->tables[0].examples.size();
  EXPECT_TRUE(h.logged("verified: every key matches"));
  // A job that does not follow leaves the source's notification setting as it was.
  EXPECT_EQ(notify_of(s), "");

  s.run(0, {{"SET", "late", "1"}, {"DEL", "str"}});  // the operator's promise broken: repaired at the cut-over
  h.job->fence = false;
  h.job->cutover = true;
  ASSERT_TRUE(h.reaches(Phase::CutOver)) << h.snap().error.value_or("");
  h.join();
  EXPECT_FALSE(h.snap().cutover->fenced);
  EXPECT_EQ(h.snap().cutover->fence, std::string(kNotFenced));
  // The two are late, which the cache lacked, and str, which it still held after the source had
  // deleted it.
  EXPECT_TRUE(h.logged("2 keys differed at the cutover and were brought up to date"));

  auto r = rollback_redis_migration(*h.job, h.store, h.url, h.save);
  ASSERT_TRUE(r) << r.error();
  // Nothing was written to the cache after the cut-over, so both sides still agree, and with no
  // fence there is no pause to lift.
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(h.logged("no longer paused"));
  EXPECT_TRUE(write_answers_within(s.port(), 2000));
}

TEST(RedisRunnerTest, ADatabaseFilledAfterTheJobBeganIsADifference) {
  // The job copies the databases that held keys when it began. Keys the application writes
  // into another one afterwards stay at the source; unless the operator chose the databases,
  // the cut-over must not report every key as matching.
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen ? "databases chosen" : "every database");
    RedisServer s;
    NEED_SERVER(s);
    s.run(0, {{"SET", "a", "1"}});
    RunnerHarness h(s.url(), false, chosen ? std::vector<std::string>{"db0"} : std::vector<std::string>{});
    h.start();
    ASSERT_TRUE(h.reaches(Phase::Copied)) << h.snap().error.value_or("");
    ASSERT_TRUE(wait_for([&] { return h.snap().verification.has_value(); }));
    s.run(4, {{"SET", "late", "1"}, {"SET", "later", "2"}});
    h.job->fence = false;
    h.job->cutover = true;
    if (chosen) {
      ASSERT_TRUE(h.reaches(Phase::CutOver)) << h.snap().error.value_or("");
      EXPECT_TRUE(h.snap().verification->ok);
      // Leaving the round destroys the harness, which cancels and joins its thread before the next
      // server starts.
      continue;
    }
    // The refusal is waited for in the log because the phase does not end at CutOver or Failed;
    // the job is back at Copied, as checked below.
    ASSERT_TRUE(wait_for([&] { return h.logged("cutover refused"); })) << h.snap().error.value_or("");
    // Copied out, since the snapshot is a temporary and a reference into its optional would dangle
    // after this line.
    const Verification v = *h.snap().verification;
    EXPECT_FALSE(v.ok);
    ASSERT_EQ(v.tables.size(), 2u);
    // Both keys of database 4 are at the source and none is in the cache. The table is added to
    // the check although the job never copied it, and that alone turns the verification down.
    EXPECT_EQ(v.tables[1], (TableCheck{"db4", 2, 0, 2, 2,
                                       {"database 4 holds 2 keys and is not copied: it held none when the job began"}}));
    EXPECT_EQ(h.snap().phase, Phase::Copied);
  }
}

TEST(RedisRunnerTest, AFencedCutOverThatFailsGivesTheSourceItsWritesBack) {
  RedisServer s;
  NEED_SERVER(s);
  s.run(0, {{"SET", "a", "1"}});
  // The cache gets 1048576 bytes, 1 MiB. The small key fits, so the copy succeeds; the value of 3
  // << 20 = 3145728 bytes written later cannot.
  RunnerHarness h(s.url(), false, {}, 1048576);
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Copied)) << h.snap().error.value_or("");
  ASSERT_TRUE(wait_for([&] { return h.snap().verification.has_value(); }));
  // A key the cache cannot hold: the cut-over's repair fails after the source was paused.
  s.run(0, {{"SET", "huge", std::string(3 << 20, 'h')}});
  h.job->fence = true;
  h.job->cutover = true;
  ASSERT_TRUE(h.reaches(Phase::Failed, 60s)) << static_cast<int>(h.snap().phase);
  h.join();
  EXPECT_NE(h.snap().error.value_or("").find("the database's cache is full"), std::string::npos) << *h.snap().error;
  // Shows that the pause was really set; without it, the write answered at the end would prove
  // nothing about the lifting.
  EXPECT_TRUE(h.logged("fence: the source's writes are paused (CLIENT PAUSE WRITE)"));
  EXPECT_TRUE(h.logged("the source's writes are no longer paused"));
  EXPECT_TRUE(write_answers_within(s.port(), 2000));
}

// A user whose ACL keeps it from some keys: SCAN still names them, and each read of one is
// refused. The job fails with the refusal, not with a key that "kept changing".
TEST(RedisRunnerTest, AKeyTheUserMayNotReadFailsTheCopyWithTheRefusal) {
  RedisServer s;
  NEED_SERVER(s);
  s.run(0, {{"SET", "app:1", "a"}, {"SET", "other:1", "c"}});
  // The user may run all commands but touch only keys that begin with app:, so other:1 is listed
  // to it and then refused.
  s.run(0, {{"ACL", "SETUSER", "appuser", "on", ">pw", "~app:*", "+@all"}});
  RunnerHarness h("redis://appuser:pw@127.0.0.1:" + std::to_string(s.port()), false);
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Failed)) << phase_display_name(h.snap().phase);
  h.join();
  EXPECT_TRUE(h.snap().error.value_or("").starts_with("key other:1: NOPERM")) << h.snap().error.value_or("");
  EXPECT_FALSE(h.snap().verification.has_value());
}

TEST(RedisRunnerTest, CancelSetsTheNotificationsBack) {
  RedisServer s;
  NEED_SERVER(s);
  s.run(0, {{"SET", "a", "1"}});
  RunnerHarness h(s.url(), true);
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Following)) << h.snap().error.value_or("");
  // The server began with an empty setting, so what is found here was turned on by the job, and
  // the cancel has to bring back the empty one.
  EXPECT_TRUE(notifications_cover(notify_of(s))) << notify_of(s);
  h.job->cancel = true;
  ASSERT_TRUE(h.reaches(Phase::Cancelled));
  h.join();
  EXPECT_EQ(notify_of(s), "");
  EXPECT_TRUE(h.snap().sourceSettings.empty());
  EXPECT_TRUE(h.logged("notify-keyspace-events set back to "));
}

// A source that hangs holds the cancel about a second, not its read time-out: the setting it
// could not set back is named.
TEST(RedisRunnerTest, CancelEndsPromptlyWhileTheSourceHangs) {
  RedisServer s;
  NEED_SERVER(s);
  RunnerHarness h(s.url(), true);
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Following)) << h.snap().error.value_or("");
  // A stopped process keeps its sockets and the kernel still takes connections for it, so the
  // source falls silent instead of refusing. That is the case in which a read waits for its full
  // time-out.
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  h.job->cancel = true;
  const bool cancelled = h.reaches(Phase::Cancelled, 30s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(s.pid(), SIGCONT);
  // Checked only after the server was woken again, so that a failure here does not leave it
  // frozen.
  ASSERT_TRUE(cancelled) << phase_display_name(h.snap().phase);
  h.join();
  EXPECT_LT(took, 4s);
  bool named = false;
  for (const Issue& i : h.snap().issues) named |= i.message.starts_with("notify-keyspace-events was not set back to ");
  EXPECT_TRUE(named);
}

// A job that resumes with a setting to set back finds its source hanging: the cancel ends
// the waits of the run, and the clean-up after them gives the source about a second, not its
// read time-out, and names the setting it could not set back.
TEST(RedisRunnerTest, CancelOfAResumedJobEndsPromptlyWhileTheSourceHangs) {
  RedisServer s;
  NEED_SERVER(s);
  // Raised far above the 4 seconds allowed below, so a cancel that waited out even one read would
  // be caught.
  set_source_read_timeout(20s);
  Job stopped = Job::create("j3", "app", s.url(), true, "", {});
  stopped.phase = Phase::Copying;
  stopped.tables = {{"db0", "db0", 1, 0, std::nullopt, false, {}}};
  // The job remembers that Ex has to be set back, as if it had changed the setting before it
  // stopped.
  stopped.sourceSettings = {{"notify-keyspace-events@" + s.url_struct().label(), "Ex"}};
  RunnerHarness h(s.url(), true);
  h.job = std::make_shared<SharedJob>(stopped);
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  h.start();
  std::this_thread::sleep_for(300ms);
  const auto began = std::chrono::steady_clock::now();
  // Unlike setting the cancel flag by hand, request_cancel() also ends waits on the source sockets
  // that the job's thread has listed.
  h.job->request_cancel();
  const bool cancelled = h.reaches(Phase::Cancelled, 90s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(s.pid(), SIGCONT);
  // The time-out outlives this test, so it is changed back before the assertions, any of which may
  // return early.
  set_source_read_timeout(0ms);
  ASSERT_TRUE(cancelled) << phase_display_name(h.snap().phase) << " " << h.snap().error.value_or("");
  h.join();
  EXPECT_LT(took, 4s);
  bool named = false;
  for (const Issue& i : h.snap().issues) named |= i.message.starts_with("notify-keyspace-events was not set back to Ex: ");
  EXPECT_TRUE(named);
  // A setting that was not put back stays recorded, so what is still owed to the source is not
  // lost with the cancel.
  EXPECT_EQ(h.snap().sourceSettings.size(), 1u);
}

// A cancel while a fenced cut-over waits on a source that hangs: the pause it tries to lift
// after that gives the source seconds, not its read time-out.
TEST(RedisRunnerTest, CancelDuringAFencedCutOverEndsPromptlyWhileTheSourceHangs) {
  RedisServer s;
  NEED_SERVER(s);
  set_source_read_timeout(30s);
  RunnerHarness h(s.url(), true);
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Following)) << h.snap().error.value_or("");
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  h.job->fence = true;
  h.job->cutover = true;
  // The server was stopped before the cut-over was asked for, so the job enters this phase and
  // then waits on a silent source.
  ASSERT_TRUE(wait_for([&] { return h.snap().phase == Phase::CuttingOver; }, 10s));
  std::this_thread::sleep_for(300ms);  // the pause sent, its answer awaited
  const auto began = std::chrono::steady_clock::now();
  h.job->request_cancel();
  const bool cancelled = h.reaches(Phase::Cancelled, 90s);
  const auto took = std::chrono::steady_clock::now() - began;
  ::kill(s.pid(), SIGCONT);
  set_source_read_timeout(0ms);
  ASSERT_TRUE(cancelled) << phase_display_name(h.snap().phase) << " " << h.snap().error.value_or("");
  h.join();
  // The bound leaves room for the attempt to lift the pause, yet stays well below the 30 seconds
  // that a single read may take here.
  EXPECT_LT(took, 8s);
}

TEST(RedisRunnerTest, CancelDuringTheCopyKeepsItsPlace) {
  RedisServer s;
  NEED_SERVER(s);
  std::vector<RedisCommand> fill;
  for (int i = 0; i < 50000; ++i) fill.push_back({"SET", "k" + std::to_string(i), "v"});
  s.run(0, fill);
  RunnerHarness h(s.url(), false);
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.snap().phase == Phase::Copying; }));
  h.job->cancel = true;
  ASSERT_TRUE(h.reaches(Phase::Cancelled));
  h.join();
  const Job j = h.snap();
  ASSERT_EQ(j.tables.size(), 1u);
  // Only written rounds count: what was read ahead and not written is read again on a resume.
  const std::int64_t here = h.local(0, {"DBSIZE"}).integer;
  // Keys are written before the count moves, so at the moment of the cancel the cache may hold
  // more than the count says, but not less.
  EXPECT_GE(here, j.tables[0].rowsCopied);
  // The copy may finish before the cancel is seen; then the table is done and the full 50000 is
  // right.
  if (!j.tables[0].done) EXPECT_LT(j.tables[0].rowsCopied, 50000);
  EXPECT_TRUE(h.logged("cancelled"));
}

TEST(RedisRunnerTest, ResumeBringsTheCacheUpToDate) {
  RedisServer s;
  NEED_SERVER(s);
  s.run(0, {{"SET", "a", "1"}, {"SET", "b", "2"}, {"SET", "c", "3"}});
  // A job that stopped mid-copy, its scan past the only primary: the copy ends at once, and
  // the resume's repair copies what the scan would have.
  Job stopped = Job::create("j2", "app", s.url(), false, "", {});
  stopped.phase = Phase::Copying;
  // The saved place is a primary's index and a scan cursor. Primaries count from 0, so index 1
  // lies past the only one and no scan is left to do, although the table is not marked done.
  stopped.tables = {{"db0", "db0", 3, 1, std::vector<JsonValue>{JsonValue(std::uint64_t{1}), JsonValue("0")}, false, {}}};
  RunnerHarness h(s.url(), false);
  h.job = std::make_shared<SharedJob>(stopped);
  h.local(0, {"SET", "a", "stale"});
  h.local(0, {"SET", "only-local", "x"});
  h.start();
  ASSERT_TRUE(h.reaches(Phase::Copied)) << h.snap().error.value_or("");
  ASSERT_TRUE(wait_for([&] { return h.snap().verification.has_value(); }));
  // The four are a, whose stale value is replaced, b and c, which were never copied, and
  // only-local, which the source does not have and which is removed.
  EXPECT_TRUE(h.logged("resumed: 4 keys that changed while the job was down were brought up to date"));
  EXPECT_TRUE(h.snap().verification->ok);
  EXPECT_EQ(h.local(0, {"EXISTS", "only-local"}).integer, 0);
  EXPECT_EQ(h.local(0, {"GET", "a"}).text, "1");
}

// A restart inside a fenced cut-over: the job goes on without one, so the pause it set before
// the restart is lifted; one that went unfenced leaves a pause alone that it did not set.
TEST(RedisRunnerTest, ACutOverInterruptedByARestartLiftsItsPause) {
  for (const bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "unfenced");
    RedisServer s;
    NEED_SERVER(s);
    s.run(0, {{"SET", "a", "1"}});
    Job stopped = Job::create("j4", "app", s.url(), false, "", {});
    stopped.phase = Phase::CuttingOver;
    stopped.tables = {{"db0", "db0", 1, 1, std::nullopt, true, {}}};
    stopped.push_log("cutting over");
    // This log line is the one difference between the two saved jobs: the resumed job learns from
    // it whether the pause is its own.
    stopped.push_log(fenced ? "fence: the source's writes are paused (CLIENT PAUSE WRITE)" : "fence: " + std::string(kNotFenced));
    // The pause is set by hand, as the saved job never ran. 2592000000 ms are 30 days, so it
    // cannot run out during the test and be taken for lifted.
    s.run(0, {{"CLIENT", "PAUSE", "2592000000", "WRITE"}});
    RunnerHarness h(s.url(), false);
    h.job = std::make_shared<SharedJob>(stopped);
    h.start();
    ASSERT_TRUE(h.reaches(Phase::Copied)) << h.snap().error.value_or("");
    EXPECT_TRUE(h.logged("the cut-over was interrupted by a restart; ask for it again"));
    EXPECT_EQ(h.logged("the source's writes are no longer paused"), fenced);
    // Fenced, the write is answered because the job lifted the pause; unfenced, it is still held
    // after 2 seconds because the job left the pause alone.
    EXPECT_EQ(write_answers_within(s.port(), 2000), fenced);
    s.run(0, {{"CLIENT", "UNPAUSE"}});
  }
}

TEST(RedisRunnerTest, RefusesWhatTheCacheCannotHold) {
  RedisServer s;
  NEED_SERVER(s);
  RunnerHarness h(s.url("/300"), false);
  h.start();
  h.join();
  EXPECT_EQ(h.snap().phase, Phase::Failed);
  EXPECT_EQ(h.snap().error, "database 300 cannot be copied: the cache's databases are numbered 0 to 255");
  // 300 modulo 256 is 44: a database number cut down to 8 bits would have put the keys there.
  EXPECT_EQ(h.local(44, {"DBSIZE"}).integer, 0);
}

}  // namespace
}  // namespace tarvik::migrate
