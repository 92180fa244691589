// Replication between real servers on loopback: a replica copied from a fresh directory, its
// refusals, the status reports, promotion, fail-over, restarts and synchronous waits.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

#include "tarvik-json/reader.hpp"
#include "tarvik_process.hpp"

using namespace tarvik_test;
using namespace std::chrono_literals;
using tarvik::json::JsonValue;

namespace {

const std::string secret = "replication-secret-for-tests";

JsonValue json(const std::string& text) {
  auto v = tarvik::json::parse_json_value(text);
  return v ? *v : JsonValue();
}

std::string text_of(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.find(name);
  return m && m->is_string() ? m->as_string() : "";
}

HttpResponse call(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& credential, const std::string& body = "") {
  return http_request(port, method, target, body, {{"authorization", "Bearer " + credential}});
}

HttpResponse sql(unsigned short port, const std::string& key, const std::string& text) {
  std::string body = "{\"sql\":\"" + text + "\"}";
  return call(port, "POST", "/v1/query", key, body);
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

struct SecretFile {
  TempDir dir;
  std::filesystem::path path = dir.path() / "secret";
  SecretFile() { std::ofstream(path) << "  " << secret << "\n"; }
};

std::vector<std::string> primary_args(const SecretFile& s) { return {"--replication-secret-file", s.path.string()}; }

ServeOptions replica_options(const SecretFile& s, unsigned short primary, std::vector<std::string> more = {}) {
  ServeOptions o;
  o.init = false;
  o.args = {"--replication-secret-file", s.path.string(), "--replica-of",
            "http://127.0.0.1:" + std::to_string(primary) + "///"};
  o.args.insert(o.args.end(), more.begin(), more.end());
  o.start_limit = 60s;
  return o;
}

// A primary with database "shop" and its table, and the database's admin key.
struct Primary {
  explicit Primary(const SecretFile& s, std::vector<std::string> more = {}) : server([&] {
      auto args = primary_args(s);
      args.insert(args.end(), more.begin(), more.end());
      return args;
    }()) {
    auto made = call(server.port(), "POST", "/v1/databases", server.admin_key(), R"({"name":"shop"})");
    JsonValue answer = json(made.body);
    if (const JsonValue* k = answer.find("key")) key = text_of(*k, "key");
    sql(server.port(), key, "CREATE TABLE items (id int PRIMARY KEY, name text)");
  }
  Server server;
  std::string key;
};

std::string rows_of(unsigned short port, const std::string& key, const std::string& query) {
  auto r = sql(port, key, query);
  if (r.status != 200) return "status " + std::to_string(r.status);
  const JsonValue answer = json(r.body);
  const JsonValue* rows = answer.find("rows");
  return rows ? rows->dump() : "";
}

JsonValue status_of(unsigned short port, const std::string& admin) {
  return json(call(port, "GET", "/v1/replication", admin).body);
}

TEST(ReplicationServe, AReplicaFollowsRefusesWritesAndIsPromotedOnce) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (1, 'first')");

  Server r(replica_options(s, p.server.port(), {"--cache-listen", "127.0.0.1:0", "--kafka-listen", "127.0.0.1:0"}));
  ASSERT_TRUE(r.started()) << r.output();
  EXPECT_TRUE(r.wait_for_output("replication: copied"));
  const std::string admin = p.server.admin_key();  // the replica's system store is the primary's
  EXPECT_EQ(r.output().find("Redis protocol (Skelmet) listening"), std::string::npos);

  EXPECT_EQ(rows_of(r.port(), p.key, "SELECT name FROM items"), R"([["first"]])");
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (2, 'second')");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") == "[[2]]"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);

  auto refused = sql(r.port(), p.key, "INSERT INTO items VALUES (3, 'no')");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"25006","message":"this server is a read-only replica; send changes to the primary"}})");
  // The console's proxy is refused as the direct routes are; the console's own paths are not.
  EXPECT_NE(call(r.port(), "GET", "/api/status", "").status, 503);
  for (std::string path : {"/v1/db/shop/cache/k", "/v1/db/shop/streams", "/s3/bucket", "/o/shop/b/k",
                           "/api/tarvik/v1/db/shop/cache/k", "/api/tarvik/v1/db/shop/streams"}) {
    auto cache = call(r.port(), "GET", path, p.key);
    EXPECT_EQ(cache.status, 503) << path;
    EXPECT_EQ(cache.body,
              R"({"error":{"code":"25006","message":"this server is a read replica of SQL databases; caches, )"
              R"(streams, objects and migrations are served by the primary"}})");
  }

  JsonValue replica = status_of(r.port(), admin);
  EXPECT_EQ(replica.as_object().size(), 9u) << replica.dump();
  EXPECT_EQ(text_of(replica, "role"), "replica");
  EXPECT_EQ(text_of(replica, "primary"), "http://127.0.0.1:" + std::to_string(p.server.port()));
  EXPECT_TRUE(replica.find("error")->is_null());
  EXPECT_TRUE(replica.find("failoverAfterSeconds")->is_null());
  EXPECT_TRUE(replica.find("connected")->as_bool());

  JsonValue primary = status_of(p.server.port(), admin);
  EXPECT_EQ(text_of(primary, "role"), "primary");
  EXPECT_FALSE(primary.find("promoted")->as_bool());
  EXPECT_EQ(text_of(primary, "run"), text_of(replica, "run"));
  ASSERT_EQ(primary.find("replicas")->as_array().size(), 1u);
  EXPECT_EQ(primary.find("replicas")->as_array()[0].find("behind")->as_u64(), 0u);

  // Its logs are trimmed by the primary: the replica's own pass, run at start, leaves them be.
  EXPECT_EQ(r.output().find("trimming the audit log failed"), std::string::npos) << r.output();
  // The command line reaches the running server through its owner-only socket.
  const std::string dir_text = r.data_dir().string();
  auto report = run_tarvik({"replication", "--data", dir_text});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(text_of(json(report.out), "role"), "replica") << report.out;
  auto promoted = run_tarvik({"promote", "--data", dir_text});
  EXPECT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_EQ(promoted.out, "{\"promoted\":true,\"role\":\"primary\"}\n");
  // The promoted server starts the listeners it was given, which only a primary serves.
  for (const std::string notice : {"Redis protocol (Skelmet) listening", "Kafka protocol (Orrindel) listening"}) {
    auto said = r.wait_for_output(notice);
    ASSERT_TRUE(said) << r.output();
    const std::string port = capture(said->substr(said->find(notice)), "addr=127\\.0\\.0\\.1:(\\d+)");
    ASSERT_FALSE(port.empty()) << *said;
    const int fd = connect_loopback(static_cast<unsigned short>(std::stoi(port)));
    EXPECT_GE(fd, 0) << notice;
    if (fd >= 0) ::close(fd);
  }
  auto twice = run_tarvik({"promote", "--data", dir_text});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "tarvik: this server is not a replica\n");
  auto again = call(r.port(), "POST", "/v1/replication/promote", admin);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":{"code":"55000","message":"this server is not a replica"}})");
  JsonValue now_primary = status_of(r.port(), admin);
  EXPECT_EQ(text_of(now_primary, "role"), "primary");
  EXPECT_TRUE(now_primary.find("promoted")->as_bool());
  EXPECT_EQ(sql(r.port(), p.key, "INSERT INTO items VALUES (9, 'diverged')").status, 200);
  EXPECT_NE(call(r.port(), "GET", "/v1/db/shop/cache/k", p.key).status, 503);

  // Restarted as a replica of the same primary run, the promoted server must not apply the
  // primary's records over its own writes: it starts over from a snapshot.
  const auto dir = r.data_dir();
  TempDir keep;
  copy_data_dir(dir, keep.path() / "data");
  r.stop(SIGTERM);
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (3, 'third')");
  auto again_options = replica_options(s, p.server.port());
  again_options.data_dir = keep.path() / "data";
  Server back(again_options);
  ASSERT_TRUE(back.started()) << back.output();
  ASSERT_TRUE(eventually([&] { return status_of(back.port(), admin).find("resyncs")->as_u64() == 1; }))
      << status_of(back.port(), admin).dump();
  EXPECT_EQ(rows_of(back.port(), p.key, "SELECT id FROM items ORDER BY id"), "[[1],[2],[3]]");
}

// A replica goes on from the position it keeps: over a backup restored into its directory it
// would apply only the primary's later commits and diverge unseen. The restore leaves it no
// position, so its next start copies the primary afresh.
TEST(ReplicationServe, ARestoreIntoAReplicaStartsItOverFromASnapshot) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  const std::string admin = p.server.admin_key(), all = "SELECT id, name FROM items ORDER BY id";
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (1, 'a'), (2, 'b')");
  Server r(replica_options(s, p.server.port()));
  ASSERT_TRUE(r.started()) << r.output();
  ASSERT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") == "[[2]]"; }));
  ASSERT_EQ(r.stop(SIGTERM), 0);
  TempDir keep;
  const std::string backup = (keep.path() / "shop.tarvik").string(), data = r.data_dir().string();
  auto made = run_tarvik({"backup", "--data", data, "--database", "shop", "--out", backup});
  ASSERT_EQ(made.status, 0) << made.err;

  auto again = replica_options(s, p.server.port());
  again.data_dir = r.data_dir();
  sql(p.server.port(), p.key, "DELETE FROM items WHERE id = 1");
  {
    Server caught_up(again);
    ASSERT_TRUE(caught_up.started()) << caught_up.output();
    ASSERT_TRUE(eventually([&] { return rows_of(caught_up.port(), p.key, all) == R"([[2,"b"]])"; }));
    ASSERT_EQ(caught_up.stop(SIGTERM), 0);
  }
  auto restored = run_tarvik({"restore", "--data", data, "--database", "shop", "--backup", backup});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("started with --replica-of again, it copies the primary afresh"), std::string::npos)
      << restored.out;

  sql(p.server.port(), p.key, "INSERT INTO items VALUES (3, 'c')");
  Server back(again);
  ASSERT_TRUE(back.started()) << back.output();
  EXPECT_TRUE(eventually([&] { return rows_of(back.port(), p.key, all) == R"([[2,"b"],[3,"c"]])"; }))
      << rows_of(back.port(), p.key, all);
  // The count goes up just after the snapshot's rows are in place, so it is read until it has.
  EXPECT_TRUE(eventually([&] { return status_of(back.port(), admin).find("resyncs")->as_u64() == 1u; }))
      << status_of(back.port(), admin).dump();
}

// Fills the file system that holds `dir` with one file, until a write of it is refused.
std::filesystem::path fill_disk(const std::filesystem::path& dir) {
  const auto filler = dir / "filler";
  std::ofstream out(filler, std::ios::binary);
  const std::string block(1 << 16, 'x');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
  return filler;
}

// A replica whose own disk is full cannot store what its primary sends, and a snapshot would
// meet the same disk: it keeps from asking for one (each costs the primary a compacted copy of
// every store), and goes on from its position as soon as space comes back.
TEST(ReplicationServe, AReplicaOnAFullDiskAsksForNoSnapshotsAndCatchesUpWhenSpaceReturns) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  TempDir dir;
  tarvik_test::SmallDisk disk(dir.path(), "6m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs mount (needs root): " << disk.error();
  auto options = replica_options(s, p.server.port());
  options.data_dir = dir.path() / "replica";
  Server r(options);
  ASSERT_TRUE(r.started()) << r.output();
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (1, 'before')");
  ASSERT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") == "[[1]]"; }));

  // The replica's first copy is one snapshot; the request lines are written once a second.
  ASSERT_TRUE(p.server.wait_for_output("path=/v1/replication/snapshot"));
  const auto filler = fill_disk(dir.path());
  const auto snapshots = [&] {
    const std::string out = p.server.output();
    std::size_t n = 0;
    for (auto at = out.find("path=/v1/replication/snapshot"); at != std::string::npos;
         at = out.find("path=/v1/replication/snapshot", at + 1))
      ++n;
    return n;
  };
  sql(p.server.port(), p.key, "INSERT INTO items SELECT g, repeat('y', 500) FROM generate_series(2, 3000) g");
  ASSERT_TRUE(r.wait_for_output("No space left on device", 10s)) << r.output();
  const std::size_t before = snapshots();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(snapshots(), before) << r.output();
  EXPECT_NE(text_of(status_of(r.port(), p.server.admin_key()), "error").find("No space left on device"),
            std::string::npos);

  std::filesystem::remove(filler);
  EXPECT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") == "[[3000]]"; }))
      << r.output();
  EXPECT_TRUE(status_of(r.port(), p.server.admin_key()).find("error")->is_null());
}

// A replica stopped while it applies its primary's commits ends as any server does: the
// follower, which the process does not wait for, must not write or log while the process tears
// down what it uses. The stop lands at a different point of the follower's work each round.
TEST(ReplicationServe, AReplicaStoppedWhileItAppliesEndsCleanly) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 40s;
    for (int i = 1; i <= 20000 && !done.load() && std::chrono::steady_clock::now() < until; ++i)
      sql(p.server.port(), p.key, "INSERT INTO items VALUES (" + std::to_string(i) + ", 'row')");
  });
  TempDir keep;
  auto options = replica_options(s, p.server.port());
  options.data_dir = keep.path() / "data";
  for (int round = 0; round < 10; ++round) {
    Server r(options);
    ASSERT_TRUE(r.started()) << r.output();
    ASSERT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") != "[[0]]"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 70 * round));
    EXPECT_EQ(r.stop(SIGTERM), 0) << "round " << round << "\n" << r.output();
  }
  done.store(true);
  writer.join();
}

// Promoted while its primary still takes writes, a replica's long poll can still bring the
// primary's next commit: it must not land on what the promoted server acknowledged meanwhile.
TEST(ReplicationServe, APromotionWhileThePrimaryLivesKeepsItsOwnWrites) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (1, 'first')");
  Server r(replica_options(s, p.server.port()));
  ASSERT_TRUE(r.started()) << r.output();
  const std::string admin = p.server.admin_key();
  ASSERT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") == "[[1]]"; }));
  std::this_thread::sleep_for(300ms);  // the follower waits in its next long poll

  ASSERT_EQ(call(r.port(), "POST", "/v1/replication/promote", admin).status, 200);
  ASSERT_EQ(sql(r.port(), p.key, "INSERT INTO items VALUES (2, 'promoted')").status, 200);
  ASSERT_EQ(sql(p.server.port(), p.key, "INSERT INTO items VALUES (2, 'old primary')").status, 200);
  ASSERT_EQ(sql(p.server.port(), p.key, "INSERT INTO items VALUES (3, 'old primary')").status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rows_of(r.port(), p.key, "SELECT id, name FROM items ORDER BY id"), R"([[1,"first"],[2,"promoted"]])");
}

// A server that ends while it makes a copy for replicas leaves the copy, as large as the store,
// behind: the next start removes such copies and nothing else.
TEST(ReplicationServe, AStartRemovesTheCopiesAStoppedServerLeft) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  p.server.stop(SIGKILL);
  TempDir keep;
  const auto data = keep.path() / "data";
  copy_data_dir(p.server.data_dir(), data);
  std::filesystem::create_directories(data / "replication");
  const std::filesystem::path left[] = {data / "copy-0123456789abcdef.tarvik",
                                        data / "replication" / "copy-00112233445566ff.tarvik",
                                        data / "replication" / "in-fedcba9876543210.tarvik"};
  const std::filesystem::path kept[] = {data / "copy-of-mine.tarvik", data / "replication" / "in-0123.tarvik",
                                        data / "replication" / "in-FEDCBA9876543210.tarvik"};
  for (const auto& f : left) std::ofstream(f) << "x";
  for (const auto& f : kept) std::ofstream(f) << "x";
  ServeOptions again;
  again.init = false;
  again.data_dir = data;
  again.args = primary_args(s);
  Server back(again);
  ASSERT_TRUE(back.started()) << back.output();
  for (const auto& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST(ReplicationServe, FailOverAndAPrimaryRestart) {
  SecretFile s;
  auto p = std::make_unique<Primary>(s);
  ASSERT_TRUE(p->server.started());
  const auto port = p->server.port();
  const std::string admin = p->server.admin_key(), key = p->key;
  sql(port, key, "INSERT INTO items VALUES (1, 'first')");
  Server follower(replica_options(s, port));
  Server failing(replica_options(s, port, {"--failover-after", "2"}));
  ASSERT_TRUE(follower.started() && failing.started());
  EXPECT_EQ(status_of(failing.port(), admin).find("failoverAfterSeconds")->as_u64(), 2u);

  // The primary's directory outlives it, for the restart on the same port.
  TempDir keep;
  copy_data_dir(p->server.data_dir(), keep.path() / "data");
  ::kill(p->server.pid(), SIGKILL);
  p->server.stop(SIGKILL);
  ASSERT_TRUE(failing.wait_for_output("replication: promoted to primary", 20s)) << failing.output();
  EXPECT_EQ(text_of(status_of(failing.port(), admin), "role"), "primary");
  EXPECT_NE(text_of(status_of(follower.port(), admin), "error"), "");

  ServeOptions restart;
  restart.init = false;
  restart.data_dir = keep.path() / "data";
  restart.args = primary_args(s);
  restart.listen = "127.0.0.1:" + std::to_string(port);
  Server primary(restart);
  ASSERT_TRUE(primary.started()) << primary.output();
  sql(port, key, "INSERT INTO items VALUES (2, 'after the restart')");
  ASSERT_TRUE(eventually([&] { return rows_of(follower.port(), key, "SELECT count(*) FROM items") == "[[2]]"; }));
  std::this_thread::sleep_for(1s);
  JsonValue st = status_of(follower.port(), admin);
  EXPECT_EQ(st.find("resyncs")->as_u64(), 1u) << st.dump();
  EXPECT_EQ(text_of(st, "run"), text_of(status_of(port, admin), "run"));
}

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

bool psycopg2_available() { return shell("/usr/bin/python3 -c 'import psycopg2' && echo yes") == "yes\n"; }

unsigned short pg_port_of(Server& server) {
  const std::string notice = "Postgres protocol listening";
  auto out = server.wait_for_output(notice);
  if (!out) return 0;
  auto at = out->find("addr=127.0.0.1:", out->find(notice));
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(out->substr(at + 15)));
}

// libpq's target_session_attrs picks a server by its role, from SHOW transaction_read_only or
// pg_is_in_recovery(): a primary is the one for primary and read-write, a replica the one for
// standby and read-only, and a promoted replica is a primary from then on.
TEST(ReplicationServe, ClientsThatAskForARoleFindTheRightServer) {
  SecretFile s;
  Primary p(s, {"--pg-listen", "127.0.0.1:0"});
  ASSERT_TRUE(p.server.started());
  Server r(replica_options(s, p.server.port(), {"--pg-listen", "127.0.0.1:0"}));
  ASSERT_TRUE(r.started()) << r.output();
  ASSERT_TRUE(r.wait_for_output("replication: copied"));
  const unsigned short primary_pg = pg_port_of(p.server), replica_pg = pg_port_of(r);
  ASSERT_TRUE(primary_pg != 0 && replica_pg != 0);
  const auto connects = [&](unsigned short port, const std::string& attrs) {
    return shell("PGPASSWORD='" + p.key + "' PGCONNECT_TIMEOUT=10 psql -X -A -t -q 'host=127.0.0.1 port=" +
                 std::to_string(port) + " user=tester dbname=shop sslmode=disable target_session_attrs=" + attrs +
                 "' -c 'SELECT pg_catalog.pg_is_in_recovery()'");
  };
  struct Case {
    std::string attrs;
    bool primary_ok, replica_ok;
  };
  const Case cases[] = {{"any", true, true},        {"primary", true, false},   {"read-write", true, false},
                        {"standby", false, true},   {"read-only", false, true}, {"prefer-standby", true, true}};
  // The query's answer when the connection is made, else libpq's refusal.
  const auto expect = [](const std::string& out, bool ok, const std::string& answer, const std::string& attrs) {
    if (ok)
      EXPECT_EQ(out, answer) << attrs;
    else
      EXPECT_NE(out.find("failed"), std::string::npos) << attrs << ": " << out;
  };
  for (const Case& c : cases) {
    expect(connects(primary_pg, c.attrs), c.primary_ok, "f\n", c.attrs);
    expect(connects(replica_pg, c.attrs), c.replica_ok, "t\n", c.attrs);
  }
  // Both hosts in one connection string: libpq goes on to the one that has the role.
  const std::string both = "PGPASSWORD='" + p.key + "' PGCONNECT_TIMEOUT=10 psql -X -A -t -q 'host=127.0.0.1,127.0.0.1 port=" +
                           std::to_string(replica_pg) + "," + std::to_string(primary_pg) +
                           " user=tester dbname=shop sslmode=disable target_session_attrs=";
  EXPECT_EQ(shell(both + "primary' -c 'SELECT pg_is_in_recovery()'"), "f\n");
  EXPECT_EQ(shell(both + "standby' -c 'SELECT pg_is_in_recovery()'"), "t\n");

  auto promoted = call(r.port(), "POST", "/v1/replication/promote", p.server.admin_key());
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(connects(replica_pg, "primary"), "f\n");
  EXPECT_EQ(connects(replica_pg, "read-write"), "f\n");
  EXPECT_NE(connects(replica_pg, "standby").find("failed"), std::string::npos);
}

// psycopg2 writes with autocommit, reads, then commits a transaction; it prints how many
// notices it had before COMMIT, then every notice.
const char* notices_script = R"py(
import sys, psycopg2
conn = psycopg2.connect(host='127.0.0.1', port=int(sys.argv[1]), user='tester', dbname='shop',
                        password=sys.argv[2], sslmode='disable', connect_timeout=10)
conn.autocommit = True
cur = conn.cursor()
cur.execute("INSERT INTO items VALUES (%s, 'wire')", (int(sys.argv[3]),))
cur.execute("SELECT count(*) FROM items")
cur.execute("BEGIN")
cur.execute("INSERT INTO items VALUES (%s, 'wire tx')", (int(sys.argv[3]) + 1,))
print(len(conn.notices))
cur.execute("COMMIT")
for n in conn.notices:
    print(n.strip())
)py";

TEST(ReplicationServe, ACommitWaitsForAMissingSynchronousReplicaThenSucceeds) {
  SecretFile s;
  Primary p(s, {"--synchronous-replicas", "1", "--synchronous-timeout", "1", "--pg-listen", "127.0.0.1:0"});
  ASSERT_TRUE(p.server.started());
  const unsigned short port = p.server.port();
  const std::string& admin = p.server.admin_key();
  const auto before = status_of(port, admin).find("synchronousTimeouts")->as_u64();
  const std::string told = "the commit is durable here but no synchronous replica confirmed it within 1 s";
  const std::string warning = "01000 " + told;

  // The commit stands: the answer is the usual one, with the warning as its last member.
  const auto began = std::chrono::steady_clock::now();
  auto inserted = sql(port, p.key, "INSERT INTO items VALUES (1, 'waited')");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(inserted.status, 200);
  EXPECT_EQ(inserted.body,
            R"({"columns":[],"command":"INSERT","rowCount":1,"rows":[],"warning":")" + warning + R"("})");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // A read commits nothing and so waits for nobody.
  EXPECT_EQ(json(sql(port, p.key, "SELECT count(*) FROM items").body).find("warning"), nullptr);

  auto batch = call(port, "POST", "/v1/transaction", p.key,
                    R"x({"statements":[{"sql":"INSERT INTO items VALUES (2, 'a')"},{"sql":"INSERT INTO items VALUES (3, 'b')"}]})x");
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(text_of(json(batch.body), "warning"), warning) << batch.body;

  auto begun = call(port, "POST", "/v1/tx", p.key, "{}");
  ASSERT_EQ(begun.status, 201) << begun.body;
  const std::string id = text_of(json(begun.body), "id");
  auto in_tx = call(port, "POST", "/v1/tx/" + id + "/query", p.key, R"x({"sql":"INSERT INTO items VALUES (4, 'c')"})x");
  EXPECT_EQ(json(in_tx.body).find("warning"), nullptr) << in_tx.body;
  auto committed = call(port, "POST", "/v1/tx/" + id + "/commit", p.key);
  EXPECT_EQ(committed.body, R"({"committed":true,"warning":")" + warning + R"("})");

  // A new database reaches the replicas as a commit does, and its answer waits for them alike.
  const auto making = std::chrono::steady_clock::now();
  auto made = call(port, "POST", "/v1/databases", admin, R"({"name":"later"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_GE(std::chrono::steady_clock::now() - making, 900ms);
  EXPECT_NE(made.body.find(R"(,"warnings":[")" + warning + R"("]})"), std::string::npos) << made.body;

  std::uint64_t on_wire = 0;
  if (psycopg2_available()) {
    const unsigned short pg = pg_port_of(p.server);
    ASSERT_NE(pg, 0) << p.server.output();
    TempDir dir;
    std::ofstream(dir.path() / "notices.py") << notices_script;
    EXPECT_EQ(shell("timeout 60 /usr/bin/python3 " + (dir.path() / "notices.py").string() + " " + std::to_string(pg) +
                    " '" + admin + "' 10"),
              "1\nWARNING:  " + told + "\nWARNING:  " + told + "\n");
    on_wire = 2;
  } else {
    std::cerr << "psycopg2 is not installed (scripts/install-deps): the wire's notices are not checked\n";
  }

  JsonValue st = status_of(port, admin);
  EXPECT_EQ(st.find("synchronousTimeouts")->as_u64(), before + 4 + on_wire);
  EXPECT_EQ(st.find("synchronousReplicas")->as_u64(), 1u);
  EXPECT_EQ(rows_of(port, p.key, "SELECT count(*) FROM items"), "[[" + std::to_string(4 + on_wire) + "]]");
}

// With its replica following, a synchronous commit is confirmed in time and its client is told
// nothing more.
TEST(ReplicationServe, ACommitTheReplicaConfirmedCarriesNoWarning) {
  SecretFile s;
  Primary p(s, {"--synchronous-replicas", "1", "--synchronous-timeout", "5"});
  ASSERT_TRUE(p.server.started());
  Server r(replica_options(s, p.server.port()));
  ASSERT_TRUE(r.started()) << r.output();
  ASSERT_TRUE(r.wait_for_output("replication: copied"));
  // The replica acknowledges once it follows the feed: the first commit may wait for that.
  ASSERT_TRUE(eventually([&] {
    return status_of(p.server.port(), p.server.admin_key()).find("replicas")->as_array().size() == 1;
  }));
  const auto before = status_of(p.server.port(), p.server.admin_key()).find("synchronousTimeouts")->as_u64();
  for (int i = 1; i <= 3; ++i) {
    auto r1 = sql(p.server.port(), p.key, "INSERT INTO items VALUES (" + std::to_string(i) + ", 'confirmed')");
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(json(r1.body).find("warning"), nullptr) << r1.body;
  }
  EXPECT_EQ(status_of(p.server.port(), p.server.admin_key()).find("synchronousTimeouts")->as_u64(), before);
  EXPECT_EQ(rows_of(r.port(), p.key, "SELECT count(*) FROM items"), "[[3]]");
}

// Keys, the database registry and the console's accounts and sessions reach the replicas as
// commits do, so their answers wait for a synchronous replica as a commit's does: with none
// there, each write waits out the timeout, stands, and tells its client so.
TEST(ReplicationServe, KeyDatabaseAndConsoleWritesWaitForAMissingSynchronousReplica) {
  SecretFile s;
  Primary p(s, {"--synchronous-replicas", "1", "--synchronous-timeout", "1"});
  ASSERT_TRUE(p.server.started());
  const unsigned short port = p.server.port();
  const std::string& admin = p.server.admin_key();
  ASSERT_EQ(call(port, "POST", "/v1/databases", admin, R"({"name":"later"})").status, 201);
  const auto before = status_of(port, admin).find("synchronousTimeouts")->as_u64();
  const std::string warning =
      "01000 the commit is durable here but no synchronous replica confirmed it within 1 s";

  std::uint64_t writes = 0;
  // One write: its status, an answer only after the timeout, and the warning as its last member.
  auto waited = [&](const std::string& method, const std::string& target, const std::string& credential,
                    const std::string& body, int status) {
    const auto began = std::chrono::steady_clock::now();
    HttpResponse r = call(port, method, target, credential, body);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    EXPECT_GE(took, 900ms) << method << " " << target;
    EXPECT_LT(took, 10s) << method << " " << target;  // password hashing included
    const JsonValue answer = json(r.body);
    EXPECT_EQ(text_of(answer, "warning"), warning) << method << " " << target << ": " << r.body;
    ++writes;
    return answer;
  };

  const JsonValue made = waited("POST", "/v1/db/shop/keys", p.key, R"({"name":"app","role":"reader"})", 201);
  const std::string id = text_of(made, "id");
  const JsonValue revoked = waited("DELETE", "/v1/db/shop/keys/" + id, p.key, "", 200);
  EXPECT_FALSE(text_of(revoked, "revokedAt").empty()) << revoked.dump();
  waited("POST", "/v1/db/system/keys", admin, R"({"name":"ops","admin":true})", 201);
  waited("POST", "/v1/databases/shop/url", admin, "", 200);
  EXPECT_EQ(waited("DELETE", "/v1/databases/later?confirm=later", admin, "", 200).find("dropped")->as_bool(), true);
  // A refused write commits nothing and waits for nobody.
  const auto refusing = std::chrono::steady_clock::now();
  EXPECT_EQ(call(port, "DELETE", "/v1/databases/later?confirm=later", admin).status, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - refusing, 900ms);

  std::ifstream link(p.server.data_dir() / "Create your account.url", std::ios::binary);
  std::stringstream link_text;
  link_text << link.rdbuf();
  const std::string code = capture(link_text.str(), "#(su_[0-9a-f]{48})");
  ASSERT_FALSE(code.empty()) << link_text.str();
  const std::string password = "correct horse battery";
  waited("POST", "/v1/console/setup", "",
         R"({"setupCode":")" + code + R"(","email":"ops@example.com","name":"Ops","password":")" + password +
             R"(","acceptedTermsVersion":"2026-10-22"})",
         201);
  const JsonValue signed_in = waited("POST", "/v1/console/login", "",
                                     R"({"email":"ops@example.com","password":")" + password + R"("})", 200);
  const std::string session = text_of(signed_in, "session");
  ASSERT_FALSE(session.empty()) << signed_in.dump();
  const JsonValue again = waited("POST", "/v1/console/login", "",
                                 R"({"email":"ops@example.com","password":")" + password + R"("})", 200);
  waited("POST", "/v1/console/logout", text_of(again, "session"), "", 200);
  waited("POST", "/v1/console/password", session,
         R"({"currentPassword":")" + password + R"(","newPassword":"another horse battery"})", 200);

  EXPECT_EQ(status_of(port, admin).find("synchronousTimeouts")->as_u64(), before + writes);
}

// The fault a user meets: a key revoked on the primary while its synchronous replica lags must
// not be answered before the replica has the revocation, or a fail-over right after brings the
// key back to life. The answer waits for the replica, and once it comes the replica refuses
// the key.
TEST(ReplicationServe, ARevokedKeyIsRevokedOnTheSynchronousReplicaWhenItsAnswerComes) {
  SecretFile s;
  auto args = primary_args(s);
  args.insert(args.end(), {"--synchronous-replicas", "1", "--synchronous-timeout", "60"});
  Server primary(args);
  ASSERT_TRUE(primary.started());
  const std::string admin = primary.admin_key();
  Server r(replica_options(s, primary.port()));
  ASSERT_TRUE(r.started()) << r.output();
  ASSERT_TRUE(eventually([&] { return status_of(primary.port(), admin).find("replicas")->as_array().size() == 1; }));
  auto made = call(primary.port(), "POST", "/v1/databases", admin, R"({"name":"shop"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string db_key = text_of(*json(made.body).find("key"), "key");
  const JsonValue app = json(call(primary.port(), "POST", "/v1/db/shop/keys", db_key, R"({"name":"app","role":"reader"})").body);
  const std::string app_key = text_of(app, "key");
  ASSERT_FALSE(app_key.empty()) << app.dump();
  ASSERT_EQ(sql(r.port(), app_key, "SELECT 1").status, 200);
  const auto before = status_of(primary.port(), admin).find("synchronousTimeouts")->as_u64();

  ::kill(r.pid(), SIGSTOP);
  std::atomic<bool> answered{false};
  HttpResponse revoked;
  std::thread revoker([&] {
    revoked = call(primary.port(), "DELETE", "/v1/db/shop/keys/" + text_of(app, "id"), db_key);
    answered = true;
  });
  std::this_thread::sleep_for(1500ms);
  const bool answered_while_stopped = answered.load();
  ::kill(r.pid(), SIGCONT);
  revoker.join();
  EXPECT_FALSE(answered_while_stopped) << "the revocation was answered before the replica had it";
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(json(revoked.body).find("warning"), nullptr) << revoked.body;
  EXPECT_EQ(sql(r.port(), app_key, "SELECT 1").status, 401);
  EXPECT_EQ(status_of(primary.port(), admin).find("synchronousTimeouts")->as_u64(), before);
}

// A synchronous replica that hangs (SIGSTOP) must not hold the primary's stop to the
// synchronous timeout: the waiting commit is answered as unconfirmed and the server ends.
TEST(ReplicationServe, AStopIsNotHeldByAHungSynchronousReplica) {
  SecretFile s;
  auto args = primary_args(s);
  args.insert(args.end(), {"--synchronous-replicas", "1", "--synchronous-timeout", "300"});
  Server primary(args);
  ASSERT_TRUE(primary.started());
  const std::string admin = primary.admin_key();
  Server r(replica_options(s, primary.port()));
  ASSERT_TRUE(r.started()) << r.output();
  ASSERT_TRUE(eventually([&] { return status_of(primary.port(), admin).find("replicas")->as_array().size() == 1; }));
  auto made = call(primary.port(), "POST", "/v1/databases", admin, R"({"name":"shop"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string key = text_of(*json(made.body).find("key"), "key");
  ASSERT_EQ(sql(primary.port(), key, "CREATE TABLE items (id int PRIMARY KEY, name text)").status, 200);

  ::kill(r.pid(), SIGSTOP);
  HttpResponse waited;
  std::thread writer([&] { waited = sql(primary.port(), key, "INSERT INTO items VALUES (2, 'unconfirmed')"); });
  // The commit is in its wait once the replica stops confirming the records it is sent.
  std::this_thread::sleep_for(1s);
  const int status = primary.stop(SIGTERM, 60s);
  writer.join();
  ::kill(r.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << primary.output();
  // An answer, when the client still got one, says the commit stands unconfirmed.
  if (waited.status != 0) {
    EXPECT_EQ(waited.status, 200);
    EXPECT_EQ(text_of(json(waited.body), "warning"),
              "01000 the commit is durable here but the server stopped before a synchronous replica confirmed it")
        << waited.body;
  }
}

// A following replica keeps a long poll open on its primary (20 s when nothing is written):
// meanwhile it reports itself connected; the primary's stop ends the poll at once instead of
// waiting for it, and the replica is told.
TEST(ReplicationServe, AStopEndsTheReplicasLongPoll) {
  SecretFile s;
  Server primary(primary_args(s));
  ASSERT_TRUE(primary.started());
  Server r(replica_options(s, primary.port()));
  ASSERT_TRUE(r.started()) << r.output();
  // Listed once its first poll arrived; that poll now waits for records that never come.
  ASSERT_TRUE(eventually(
      [&] { return status_of(primary.port(), primary.admin_key()).find("replicas")->as_array().size() == 1; }));
  const std::string admin = primary.admin_key();
  // Copied and polling, the replica says it is connected while its poll waits.
  EXPECT_TRUE(status_of(r.port(), admin).find("connected")->as_bool()) << status_of(r.port(), admin).dump();
  EXPECT_EQ(primary.stop(SIGTERM, 9s), 0) << primary.output();
  EXPECT_TRUE(eventually([&] {
    return text_of(status_of(r.port(), admin), "error").find("the server is shutting down") != std::string::npos;
  })) << status_of(r.port(), admin).dump();
}

// A replica retires a database that its primary dropped, whoever follows it there. A change
// WebSocket that followed it must end then: left open on the retired database it hears nothing
// more, neither of the drop nor of a database made again under the same name.
TEST(ReplicationServe, AReplicasChangeSocketEndsWhenTheDatabaseIsDropped) {
  SecretFile s;
  Primary p(s);
  ASSERT_TRUE(p.server.started());
  Server r(replica_options(s, p.server.port()));
  ASSERT_TRUE(r.started()) << r.output();
  const std::string admin = p.server.admin_key();  // the replica's system store is the primary's
  sql(p.server.port(), p.key, "INSERT INTO items VALUES (1, 'before the drop')");
  ASSERT_TRUE(eventually([&] { return rows_of(r.port(), p.key, "SELECT count(*) FROM items") == "[[1]]"; }));

  TempDir dir;
  const auto script = dir.path() / "follow.py";
  std::ofstream(script) << R"py(
import sys, websocket
ws = websocket.create_connection("ws://127.0.0.1:%s/v1/db/shop/changes/ws?since=0&token=%s" % (sys.argv[1], sys.argv[2]),
                                 timeout=10)
while "before the drop" not in ws.recv(): pass
print("following", flush=True)
try:
    while ws.recv() != "": pass
    print("closed")
except websocket.WebSocketConnectionClosedException:
    print("closed")
except websocket.WebSocketTimeoutException:
    print("still open")
)py";
  const std::string cmd = "timeout 30 /usr/bin/python3 " + script.string() + " " + std::to_string(r.port()) + " " +
                          admin + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  std::string first = std::fgets(line, sizeof line, f) ? line : "";
  EXPECT_EQ(first, "following\n");
  auto dropped = call(p.server.port(), "DELETE", "/v1/databases/shop?confirm=shop", admin);
  EXPECT_EQ(dropped.status, 200) << dropped.body;
  std::string rest;
  while (std::fgets(line, sizeof line, f)) rest += line;
  ::pclose(f);
  EXPECT_EQ(rest, "closed\n");
}

// curl's view of a records answer: its status and its bytes as they arrived.
std::pair<int, std::string> curl_records(unsigned short port, const std::string& query, const std::string& header) {
  TempDir dir;
  const auto body = dir.path() / "body";
  const std::string cmd = "curl -s -o '" + body.string() + "' -w '%{http_code}' -H '" + header +
                          "' 'http://127.0.0.1:" + std::to_string(port) + "/v1/replication/records" + query + "'";
  std::string status;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) status.append(buf, n);
    ::pclose(f);
  }
  std::ifstream in(body, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return {status.empty() ? 0 : std::stoi(status), bytes};
}

TEST(ReplicationServe, RecordsAnswersAndRefusals) {
  SecretFile s;
  Server p(primary_args(s));
  Server standalone;
  ASSERT_TRUE(p.started() && standalone.started());
  const std::string bearer = "Authorization: Bearer   " + secret + "  ";
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(curl_records(p.port(), "?wait=0", bearer), (Answer{200, std::string(1, '\0')}));
  EXPECT_EQ(curl_records(p.port(), "?run=&wait=0", bearer), (Answer{200, "\x01"}));
  EXPECT_EQ(curl_records(p.port(), "?run=other&from=abc&wait=abc", bearer), (Answer{200, "\x01"}));
  // A poll that finds nothing waits for its time, not longer.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(curl_records(p.port(), "?wait=1", bearer), (Answer{200, std::string(1, '\0')}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);

  struct Case {
    const Server& server;
    std::string authorization;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {p, "bearer " + secret, 401, R"({"error":{"code":"28000","message":"the replication secret does not match"}})"},
      {p, "", 401, R"({"error":{"code":"28000","message":"the replication secret does not match"}})"},
      {standalone, "Bearer " + secret, 400,
       R"x({"error":{"code":"0A000","message":"this server does not serve replicas (start it with --replication-secret-file)"}})x"},
  };
  for (const Case& c : cases) {
    for (std::string path : {"/v1/replication/records?wait=0", "/v1/replication/snapshot"}) {
      auto r = http_request(c.server.port(), "GET", path, "",
                            c.authorization.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                    : std::vector<std::pair<std::string, std::string>>{
                                                          {"authorization", c.authorization}});
      EXPECT_EQ(r.status, c.status) << path;
      EXPECT_EQ(r.body, c.body) << path;
    }
  }
  EXPECT_EQ(status_of(standalone.port(), standalone.admin_key()).dump(), R"({"role":"standalone"})");
  auto snapshot = http_request(p.port(), "GET", "/v1/replication/snapshot", "", {{"authorization", "Bearer " + secret}});
  EXPECT_EQ(snapshot.status, 200);
  EXPECT_EQ(snapshot.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(snapshot.body.substr(0, 8), std::string(8, '\0'));  // nothing appended yet: LSN 0
}

}  // namespace
