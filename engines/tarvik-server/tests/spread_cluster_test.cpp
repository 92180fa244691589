// A database spread over three real members: made through one of them, then written and read
// through every member's HTTP API (passed on to its home) and through psql on the home, with
// transfers between accounts in many slots running on all members at once.

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <libpq-fe.h>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

// A member with PostgreSQL, cache and Kafka listeners of its own.
struct PgMember {
  Member m;
  unsigned short pg_port = free_port();
  unsigned short cache_port = free_port();
  unsigned short kafka_port = free_port();
  bool started = false;
  std::vector<std::string> extra;  // further options of the member's serve
  bool start() {
    std::vector<std::string> args = {"--pg-listen", "127.0.0.1:" + std::to_string(pg_port), "--cache-listen",
                                     "127.0.0.1:" + std::to_string(cache_port), "--kafka-listen",
                                     "127.0.0.1:" + std::to_string(kafka_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return started = m.start(args);
  }
  // A cache login and one command; the answer with the tool's own messages.
  std::string redis(const std::string& key, const std::string& command) const {
    return shell("timeout 20 redis-cli -p " + std::to_string(cache_port) + " --no-auth-warning -a '" + key + "' " +
                 command + " 2>&1").first;
  }
  // A Kafka SASL PLAIN login that produces one record; kcat's messages.
  std::string kcat_produce(const std::string& user, const std::string& key) const {
    return shell("echo m | timeout 20 kcat -P -b 127.0.0.1:" + std::to_string(kafka_port) +
                 " -t events -X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=PLAIN -X sasl.username=" + user +
                 " -X sasl.password='" + key + "' 2>&1").first;
  }
  std::pair<std::string, int> psql(const std::string& db, const std::string& key, const std::string& sql) const {
    return shell("PGPASSWORD='" + key + "' PGCONNECT_TIMEOUT=10 psql -X -A -t -q 'host=127.0.0.1 port=" +
                 std::to_string(pg_port) + " user=tester dbname=" + db + " sslmode=disable' -c \"" + sql + "\" 2>&1");
  }
};

// A member that stopped listening answers status 0.
HttpResponse as_key(const Member& m, const std::string& key, const std::string& method, const std::string& target,
                    const std::string& body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("content-type", "application/json");
  try {
    return bearer_request(m.http_port(), method, target, key, body, std::move(headers));
  } catch (const std::runtime_error&) {
    return HttpResponse{};
  }
}

std::string sql_body(const std::string& sql) {
  std::string out = "{\"sql\":";
  out += tarvik::json::JsonValue(sql).dump();
  return out + "}";
}

// The first row of a query's answer, its values as JSON texts.
std::vector<std::string> first_row(const HttpResponse& r) {
  std::vector<std::string> out;
  JsonValue v = json_of(r.body);
  const JsonValue* rows = at(v, "rows");
  if (!rows || !rows->is_array() || rows->as_array().empty()) return out;
  for (const auto& cell : rows->as_array().front().as_array()) out.push_back(cell.dump());
  return out;
}

class SpreadCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(members_[0].start());
    for (std::size_t i = 1; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(add_member(i));
  }
  // Invited by the first member; settled once every member so far sees it.
  void add_member(std::size_t i) {
    const std::string link = Member::link_of(members_[0].m.invite());
    ASSERT_FALSE(link.empty());
    // A join's TLS exchange may outlast its limit while every suite starts members at once;
    // one that did not get through changed nothing and is tried again.
    auto joined = members_[i].m.join(link);
    for (int tries = 1; tries < 3 && joined.status != 0 && (joined.err.find("TLS did not finish") != std::string::npos ||
                                                           joined.err.find("did not answer") != std::string::npos);
         ++tries) {
      std::this_thread::sleep_for(1s);
      joined = members_[i].m.join(link);
    }
    ASSERT_EQ(joined.status, 0) << joined.err;
    ASSERT_TRUE(members_[i].start());
    std::vector<Member*> all;
    for (std::size_t j = 0; j <= i; ++j) all.push_back(&members_[j].m);
    ASSERT_TRUE(eventually([&] { return settled(all, i + 1, i + 1 >= 3 ? 3 : 1); }, 120s));
  }
  const Member& member(std::size_t i) const { return members_[i].m; }
  // The index of the cluster's leader once the first member names one, 3 when none is named.
  std::size_t leader_index() const {
    std::size_t lead = 3;
    eventually([&] {
      const std::uint64_t l = u64_at(member(0).cluster(), "leader");
      for (std::size_t i = 0; i < 3; ++i)
        if (member(i).id() == l) lead = i;
      return lead < 3;
    });
    return lead;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (auto& pm : members_) {
      if (!pm.started) continue;
      const std::string out = pm.m.server().output();
      std::printf("---- member on %u ----\n%s\n", pm.m.http_port(), out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    }
  }

  PgMember members_[3];
};

// A fixture that forms two members only; the test adds the third.
class SpreadClusterOfTwo : public SpreadCluster {
 protected:
  void SetUp() override {
    ASSERT_TRUE(members_[0].start());
    ASSERT_NO_FATAL_FAILURE(add_member(1));
  }
};

// A fixture that starts the first member alone; the test invites the others.
class SpreadClusterFromOne : public SpreadCluster {
 protected:
  void SetUp() override { ASSERT_TRUE(members_[0].start()); }
};

// Members whose statements may each hold 64 MiB.
class SpreadClusterOfSmallStatements : public SpreadCluster {
 protected:
  void SetUp() override {
    for (auto& pm : members_) pm.extra = {"--statement-memory-mb", "64"};
    SpreadCluster::SetUp();
  }
};

// A spread database "bank" made on the first member, its key, and 90 accounts of 100.
std::string make_bank(const Member& home) {
  auto made = home.request("POST", "/v1/databases", "{\"name\":\"bank\"}", {{"content-type", "application/json"}});
  EXPECT_EQ(made.status, 201) << made.body;
  const JsonValue answer = json_of(made.body);
  const JsonValue* key_obj = at(answer, "key");
  const std::string key = key_obj ? text_at(*key_obj, "key") : std::string();
  EXPECT_EQ(as_key(home, key, "POST", "/v1/db/bank/query",
                   sql_body("CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL)"))
                .status,
            200);
  std::string values;
  for (int n = 0; n < 90; ++n) values += (n ? "," : "") + std::string("(") + std::to_string(n) + ", 100)";
  EXPECT_EQ(as_key(home, key, "POST", "/v1/db/bank/query", sql_body("INSERT INTO accounts VALUES " + values)).status,
            200);
  return key;
}

// Per member id, the slots it owns and the copies it holds, from GET /v1/cluster/databases.
std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> placement(const Member& m, const std::string& db) {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> out;
  JsonValue v = json_of(m.get("/v1/cluster/databases").body);
  const JsonValue* dbs = at(v, "databases");
  if (!dbs || !dbs->is_array()) return out;
  for (const auto& d : dbs->as_array()) {
    if (text_at(d, "name") != db) continue;
    const JsonValue* servers = at(d, "servers");
    if (!servers || !servers->is_array()) continue;
    for (const auto& s : servers->as_array()) out[u64_at(s, "id")] = {u64_at(s, "slots"), u64_at(s, "copies")};
  }
  return out;
}

// Transfers of 3 between accounts in many slots, through the given member until told to stop.
struct Transfers {
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::thread thread;
  Transfers(const Member& through, const std::string& key) {
    thread = std::thread([this, &through, key] {
      for (int n = 0; n < 2000 && !stop; ++n) {
        const int from = (n * 7) % 90, to = (from + 45) % 90;
        const std::string body =
            "{\"statements\":[{\"sql\":\"UPDATE accounts SET balance = balance - 3 WHERE id = " +
            std::to_string(from) + "\"},{\"sql\":\"UPDATE accounts SET balance = balance + 3 WHERE id = " +
            std::to_string(to) + "\"}]}";
        if (as_key(through, key, "POST", "/v1/db/bank/transaction", body).status == 200) ++acknowledged;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Transfers() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::vector<std::string> totals(const Member& m, const std::string& key) {
  return first_row(as_key(m, key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*), sum(balance) FROM accounts")));
}

TEST_F(SpreadCluster, ADatabaseMadeOnOneMemberServesThemAll) {
  const Member& home = member(0);
  auto made = home.request("POST", "/v1/databases", "{\"name\":\"shop\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  JsonValue answer = json_of(made.body);
  EXPECT_EQ(u64_at(answer, "spreadOver"), 3u) << made.body;
  const JsonValue* key_obj = at(answer, "key");
  ASSERT_TRUE(key_obj);
  const std::string key = text_at(*key_obj, "key");
  ASSERT_FALSE(key.empty());

  auto ok = as_key(home, key, "POST", "/v1/db/shop/query",
                   sql_body("CREATE TABLE accounts (id INT PRIMARY KEY, balance INT NOT NULL)"));
  ASSERT_EQ(ok.status, 200) << ok.body;

  // Rows written through every member: each member passes its requests on to the home, and
  // the keys land in slots owned by all three.
  for (std::size_t i = 0; i < 3; ++i) {
    const Member& through = member(i);
    ASSERT_TRUE(eventually([&] {
      std::string values;
      for (int n = 0; n < 30; ++n) {
        const int id = static_cast<int>(i) * 30 + n;
        values += (n ? "," : "") + std::string("(") + std::to_string(id) + ", 100)";
      }
      auto r = as_key(through, key, "POST", "/v1/db/shop/query", sql_body("INSERT INTO accounts VALUES " + values));
      return r.status == 200;
    }, 30s)) << "inserts through member " << i;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = as_key(member(i), key, "POST", "/v1/db/shop/query",
                    sql_body("SELECT count(*), sum(balance) FROM accounts"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(first_row(r), (std::vector<std::string>{"90", "9000"})) << "through member " << i;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* ids = &members_[i];
    EXPECT_TRUE(std::filesystem::exists(ids->m.dir() / "spread" / "shop.vell")) << "member " << i << " holds a share";
  }

  // An interactive transaction begun through another member stays with the home: its later
  // requests through that member are passed on to it too.
  auto begun = as_key(member(1), key, "POST", "/v1/db/shop/tx");
  ASSERT_EQ(begun.status / 100, 2) << begun.body;
  const std::string tx = text_at(json_of(begun.body), "id");
  ASSERT_FALSE(tx.empty());
  EXPECT_EQ(as_key(member(1), key, "POST", "/v1/tx/" + tx + "/query",
                   sql_body("UPDATE accounts SET balance = balance - 40 WHERE id = 1"))
                .status,
            200);
  EXPECT_EQ(as_key(member(1), key, "POST", "/v1/tx/" + tx + "/query",
                   sql_body("UPDATE accounts SET balance = balance + 40 WHERE id = 89"))
                .status,
            200);
  auto committed = as_key(member(1), key, "POST", "/v1/tx/" + tx + "/commit");
  EXPECT_EQ(committed.status, 200) << committed.body;
  auto moved = as_key(member(2), key, "POST", "/v1/db/shop/query",
                      sql_body("SELECT balance FROM accounts WHERE id IN (1, 89) ORDER BY id"));
  EXPECT_NE(moved.body.find("[[60],[140]]"), std::string::npos) << moved.body;

  // psql runs on the home; another member names the home instead of serving it.
  auto [on_home, home_status] = members_[0].psql("shop", key, "SELECT count(*), sum(balance) FROM accounts");
  EXPECT_EQ(home_status, 0) << on_home;
  EXPECT_EQ(on_home, "90|9000\n");
  // Keys belong to the server that made them: the other member is asked with its own.
  auto [elsewhere, elsewhere_status] = members_[1].psql("shop", member(1).key(), "SELECT 1");
  EXPECT_NE(elsewhere_status, 0);
  EXPECT_NE(elsewhere.find("\"shop\" is spread over the cluster and runs on its home server (" + home.api_url() +
                           "); connect there"),
            std::string::npos)
      << elsewhere;

  // A request marked as passed once is served where it arrives, never passed again.
  auto marked = as_key(member(2), member(2).key(), "POST", "/v1/db/shop/query", sql_body("SELECT 1"),
                       {{"x-tarvik-forwarded", ""}});
  EXPECT_EQ(marked.status, 400);
  EXPECT_NE(marked.body.find("runs on its home server"), std::string::npos) << marked.body;

  // Body limits: the home's route keeps its own; a body past what a pass carries never leaves.
  const std::string over_route = sql_body("SELECT '" + std::string(1536 * 1024, 'x') + "'");
  EXPECT_EQ(as_key(member(1), key, "POST", "/v1/db/shop/query", over_route).status, 413);
  auto over_pass = as_key(member(1), key, "POST", "/v1/db/shop/query", std::string(11'534'337, ' '));
  EXPECT_EQ(over_pass.status, 413);
  EXPECT_EQ(over_pass.body,
            error_body("22023", "the request is too large to pass on to the database's home server; send it there"));

  // Transfers between accounts in many slots, on all three members at once: the total stays.
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < 3; ++i)
    clients.emplace_back([&, i] {
      for (int n = 0; n < 15; ++n) {
        const int from = (static_cast<int>(i) * 31 + n * 7) % 90, to = (from + 45) % 90;
        const std::string body =
            "{\"statements\":[{\"sql\":\"UPDATE accounts SET balance = balance - 3 WHERE id = " +
            std::to_string(from) + "\"},{\"sql\":\"UPDATE accounts SET balance = balance + 3 WHERE id = " +
            std::to_string(to) + "\"}]}";
        if (as_key(member(i), key, "POST", "/v1/db/shop/transaction", body).status == 200) ++acknowledged;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_GT(acknowledged.load(), 0);
  for (std::size_t i = 0; i < 3; ++i) {
    auto r = as_key(member(i), key, "POST", "/v1/db/shop/query", sql_body("SELECT count(*), sum(balance) FROM accounts"));
    EXPECT_EQ(first_row(r), (std::vector<std::string>{"90", "9000"})) << r.body;
  }

  // Dropped through another member (passed to the home), then made again on a second member:
  // the new database starts empty everywhere, and the old shares are moved aside, not reused.
  auto dropped = as_key(member(2), home.key(), "DELETE", "/v1/databases/shop?confirm=shop");
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  auto again = member(1).request("POST", "/v1/databases", "{\"name\":\"shop\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(again.status, 201) << again.body;
  const JsonValue again_answer = json_of(again.body);
  const JsonValue* again_key = at(again_answer, "key");
  ASSERT_TRUE(again_key);
  const std::string key2 = text_at(*again_key, "key");
  for (std::size_t i = 0; i < 3; ++i) {
    HttpResponse r;
    EXPECT_TRUE(eventually([&] {
      r = as_key(member(i), key2, "POST", "/v1/db/shop/query", sql_body("SELECT count(*) FROM accounts"));
      return r.status == 400;
    }, 30s)) << "through member " << i << ": " << r.body;
    EXPECT_NE(r.body.find("accounts"), std::string::npos) << r.body;
  }
  for (std::size_t i : {0u, 2u}) {
    bool moved_aside = false;
    for (const auto& e : std::filesystem::directory_iterator(member(i).dir() / "spread"))
      moved_aside = moved_aside || e.path().filename().string().starts_with("shop.vell.dropped-");
    EXPECT_TRUE(moved_aside) << "member " << i;
  }
}

// A serial of a spread database restarted by TRUNCATE ... RESTART IDENTITY through psql: a
// transaction that rolls back, or fails after the TRUNCATE, keeps its rows, and the next ids
// pass over theirs; one that commits counts from 1 again, inside it and after it. No id is
// ever handed out twice.
TEST_F(SpreadCluster, ASerialRestartThatRollsBackNeverHandsItsIdsOutAgain) {
  const std::string key = make_bank(member(0));
  const PgMember& home = members_[0];
  auto run = [&](const std::string& sql) {
    auto [out, status] = home.psql("bank", key, sql);
    EXPECT_EQ(status, 0) << sql << ": " << out;
    return out;
  };
  run("CREATE TABLE serials (id serial, v int)");
  run("INSERT INTO serials (v) VALUES (1), (2), (3)");
  run("BEGIN; TRUNCATE serials RESTART IDENTITY; ROLLBACK");
  auto [failed, failed_status] = home.psql("bank", key, "BEGIN; TRUNCATE serials RESTART IDENTITY; SELECT 1 / 0; COMMIT");
  EXPECT_NE(failed.find("division by zero"), std::string::npos) << failed;
  EXPECT_EQ(run("INSERT INTO serials (v) VALUES (4), (5) RETURNING id > 3"), "t\nt\n");
  EXPECT_EQ(run("SELECT count(*), count(DISTINCT id) FROM serials"), "5|5\n");

  EXPECT_EQ(run("BEGIN; TRUNCATE serials RESTART IDENTITY; INSERT INTO serials (v) VALUES (6) RETURNING id; COMMIT"),
            "1\n");
  EXPECT_EQ(run("INSERT INTO serials (v) VALUES (7) RETURNING id"), "2\n");
  EXPECT_EQ(run("SELECT count(*), count(DISTINCT id) FROM serials"), "2|2\n");

  // A renamed serial column carries its counter under the new name, and values drawn in the
  // renaming transaction come from it too.
  EXPECT_EQ(run("BEGIN; ALTER TABLE serials RENAME COLUMN id TO sid; INSERT INTO serials (v) VALUES (8) RETURNING sid > 2; "
                "COMMIT"),
            "t\n");
  EXPECT_EQ(run("INSERT INTO serials (v) VALUES (9) RETURNING sid > 2"), "t\n");
  EXPECT_EQ(run("SELECT count(*), count(DISTINCT sid) FROM serials"), "4|4\n");
}

// The administrative views of a spread database describe its rows on the members, not the
// empty local record of the same name, through the home and through a member that passes on.
// Logins for a spread database through a member other than its home: only the home keeps the
// database's keys, so the member asks it. A right key (the connection key, a role key for
// psql) is told where the database runs, however often, and never locks its caller out; a
// wrong one is refused as the home refuses it. psql, the cache and Kafka alike.
TEST_F(SpreadCluster, ALoginThroughAnotherMemberNamesTheHomeAndNeverLocksTheKeyOut) {
  const Member& home = member(0);
  const std::string key = make_bank(home);
  ASSERT_FALSE(key.empty());
  auto role = as_key(home, key, "POST", "/v1/db/bank/keys", "{\"name\":\"clerk\",\"role\":\"clerk\"}");
  ASSERT_EQ(role.status / 100, 2) << role.body;
  const std::string role_key = text_at(json_of(role.body), "key");
  const std::string names_home =
      "\"bank\" is spread over the cluster and runs on its home server (" + home.api_url() + "); connect there";
  // More logins than the lock-out allows failures.
  for (int n = 0; n < 22; ++n) {
    auto [out, status] = members_[1 + n % 2].psql("bank", n % 3 ? key : role_key, "SELECT 1");
    EXPECT_NE(status, 0);
    ASSERT_NE(out.find(names_home), std::string::npos) << "login " << n << ": " << out;
  }
  for (const std::string wrong : {std::string("tk_0000"), key + "0"}) {
    auto [out, status] = members_[1].psql("bank", wrong, "SELECT 1");
    EXPECT_NE(out.find("password authentication failed for database \"bank\""), std::string::npos) << out;
  }
  auto [on_home, home_status] = members_[0].psql("bank", key, "SELECT count(*) FROM accounts");
  EXPECT_EQ(home_status, 0) << on_home;
  EXPECT_EQ(on_home, "90\n");

  // Over HTTP a path that names no database takes it from the key: not passed on, the key is
  // told where its database runs, and never counted.
  for (int n = 0; n < 22; ++n) {
    auto r = as_key(member(1 + n % 2), key, "POST", "/v1/query", sql_body("SELECT 1"));
    ASSERT_EQ(r.status, 400) << "plain request " << n << ": " << r.body;
    const JsonValue answer = json_of(r.body);
    const JsonValue* error = at(answer, "error");
    ASSERT_TRUE(error) << r.body;
    EXPECT_EQ(text_at(*error, "message"), names_home);
  }
  EXPECT_EQ(as_key(member(1), "tk_0000", "POST", "/v1/query", sql_body("SELECT 1")).status, 401);

  EXPECT_EQ(members_[0].redis(key, "SET k v"), "OK\n");
  for (int n = 0; n < 22; ++n) {
    const std::string out = members_[1 + n % 2].redis(key, "GET k");
    ASSERT_NE(out.find("ERR " + names_home), std::string::npos) << "cache login " << n << ": " << out;
  }
  EXPECT_NE(members_[1].redis("tk_0000", "GET k").find("WRONGPASS"), std::string::npos);
  EXPECT_EQ(members_[0].redis(key, "GET k"), "v\n");

  for (int n = 0; n < 21; ++n) {
    const std::string out = members_[1 + n % 2].kcat_produce("bank", key);
    ASSERT_NE(out.find(names_home), std::string::npos) << "Kafka login " << n << ": " << out;
  }
  EXPECT_EQ(members_[1].kcat_produce("bank", "tk_0000").find(names_home), std::string::npos);
}

// Requests passed on to the home count their failed credentials under their own client's
// address there, not all under one: a client sending wrong keys through one member is locked
// out, through every member, while another client's right key goes on. A client cannot name
// its own address to the home.
TEST_F(SpreadCluster, PassedRequestsCountFailedKeysPerClientAtTheHome) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  // The status of a query from the loopback address `from` through member `i`.
  auto status_from = [&](const std::string& from, std::size_t i, const std::string& bearer,
                         const std::string& extra = {}) {
    auto [out, rc] = shell("curl -s -o /dev/null -w '%{http_code}' --interface " + from + " -X POST -H 'Authorization: Bearer " +
                           bearer + "' -H 'content-type: application/json' " + extra + " -d '{\"sql\":\"SELECT 1\"}' " +
                           member(i).api_url() + "/v1/db/bank/query");
    return out;
  };
  for (int n = 0; n < 22; ++n) status_from("127.0.0.2", 1, "tk_wrong" + std::to_string(n));
  EXPECT_EQ(status_from("127.0.0.2", 2, key), "429");
  EXPECT_EQ(status_from("127.0.0.3", 2, key), "200");
  EXPECT_EQ(status_from("127.0.0.3", 1, key), "200");
  EXPECT_EQ(status_from("127.0.0.3", 1, key, "-H 'X-Tarvik-Client: 127.0.0.2'"), "200");
}

TEST_F(SpreadCluster, AdminViewsOfASpreadDatabaseShowItsRowsOnTheMembers) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  auto listed = member(0).get("/v1/databases");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"name\":\"bank\",\"rows\":90,\"system\":false,\"tables\":1}"), std::string::npos)
      << listed.body;
  for (std::size_t i : {0u, 1u}) {
    auto stats = as_key(member(i), key, "GET", "/v1/db/bank/stats");
    ASSERT_EQ(stats.status, 200) << stats.body;
    EXPECT_NE(stats.body.find("\"tables\":[{\"name\":\"accounts\",\"rows\":90}]"), std::string::npos)
        << "through member " << i << ": " << stats.body;

    auto changes = as_key(member(i), key, "GET", "/v1/db/bank/changes?limit=1000");
    ASSERT_EQ(changes.status, 200) << changes.body;
    const JsonValue feed = json_of(changes.body);
    const JsonValue* list = at(feed, "changes");
    ASSERT_TRUE(list && list->is_array()) << changes.body;
    std::size_t inserts = 0;
    for (const auto& c : list->as_array()) inserts += text_at(c, "op") == "insert" && text_at(c, "table") == "accounts";
    EXPECT_EQ(inserts, 90u) << "through member " << i << ": " << changes.body.substr(0, 2000);

    // Its rows are nowhere this server could check them: refused, never a pass over nothing.
    auto verified = as_key(member(i), key, "POST", "/v1/db/bank/verify", "{}");
    const JsonValue refusal = json_of(verified.body);
    const JsonValue* error = at(refusal, "error");
    EXPECT_TRUE(error) << "through member " << i << ": " << verified.body;
    if (!error) continue;
    EXPECT_EQ(text_at(*error, "code"), "0A000");
    EXPECT_EQ(text_at(*error, "message"), "\"bank\" is spread over the cluster; its rows cannot be verified here");
  }

  // The live flow shows the spread database's changes as they are committed.
  ASSERT_EQ(as_key(member(0), key, "GET", "/v1/db/bank/flow").status, 200);
  ASSERT_EQ(as_key(member(0), key, "POST", "/v1/db/bank/query", sql_body("INSERT INTO accounts VALUES (90, 100)")).status, 200);
  std::string flow;
  EXPECT_TRUE(eventually([&] {
    flow = as_key(member(0), key, "GET", "/v1/db/bank/flow").body;
    return flow.find(R"("kind":"change","ok":true,"op":"insert","row":"90","table":"accounts")") != std::string::npos;
  }, 15s)) << flow.substr(0, 3000);
}

// A third member joins: the home copies every slot to a second member and moves a third of the
// slots to the newcomer while transfers run; then the newcomer is killed and its slots are taken
// over from their copies. The total never changes.
TEST_F(SpreadClusterOfTwo, SlotsMoveToANewMemberAndALostMembersSlotsAreTakenOver) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  const std::vector<std::string> whole{"90", "9000"};
  {
    Transfers load(member(1), key);
    ASSERT_NO_FATAL_FAILURE(add_member(2));
    const std::uint64_t newcomer = member(2).id();
    ASSERT_TRUE(eventually([&] {
      auto p = placement(member(0), "bank");
      return p.contains(newcomer) && p[newcomer].first == 85;
    }, 240s)) << member(0).get("/v1/cluster/databases").body;
    // Every slot but slot 0 ends with a copy on a member other than its owner.
    ASSERT_TRUE(eventually([&] {
      std::uint64_t copies = 0;
      for (const auto& [id, sc] : placement(member(0), "bank")) copies += sc.second;
      return copies == 255;
    }, 240s)) << member(0).get("/v1/cluster/databases").body;
    load.stop = true;
    load.thread.join();
    EXPECT_GT(load.acknowledged.load(), 0);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(totals(member(i), key), whole) << "through member " << i;

  const std::uint64_t lost = member(2).id();
  members_[2].m.stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !placement(member(0), "bank").contains(lost); }, 60s))
      << member(0).get("/v1/cluster/databases").body;
  ASSERT_TRUE(eventually([&] { return totals(member(1), key) == whole; }, 30s)) << totals(member(1), key).size();
  EXPECT_EQ(totals(member(0), key), whole);
  // Writes go on over the two members left.
  Transfers after(member(1), key);
  ASSERT_TRUE(eventually([&] { return after.acknowledged.load() >= 5; }, 30s));
  after.stop = true;
  after.thread.join();
  EXPECT_EQ(totals(member(0), key), whole);
}

// A database made while its server stood alone moves into the cluster once two more members
// join: one insert after another runs through the move, and afterwards every member answers
// exactly the rows that were acknowledged (refused ones absent), served by the spread database
// homed on the first member. Run-as queries through the home and through another member land
// in the spread database's own audit log.
// A database made on the leader while the others are down: its spread proposal sits in the
// leader's log, the answer says it stayed local, and the proposal commits once the others are
// back. Nothing the database acknowledged in between may vanish under the late layout.
TEST_F(SpreadCluster, ADatabaseMadeWithoutAMajorityLosesNoWriteToALateLayout) {
  const std::size_t lead = leader_index();
  ASSERT_LT(lead, 3u);
  const Member& home = member(lead);
  for (std::size_t i = 0; i < 3; ++i)
    if (i != lead) members_[i].m.stop(SIGKILL);

  auto made = home.request("POST", "/v1/databases", "{\"name\":\"late\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const JsonValue answer = json_of(made.body);
  EXPECT_NE(made.body.find("\"warnings\":[\"57P03 "), std::string::npos) << made.body;
  const JsonValue* key_obj = at(answer, "key");
  ASSERT_TRUE(key_obj);
  const std::string key = text_at(*key_obj, "key");

  // While the cluster has not told whether it recorded the database, a write is turned away
  // with a retryable error rather than taken into a file a late layout would hide.
  auto early = as_key(home, key, "POST", "/v1/db/late/query", sql_body("CREATE TABLE early (id INT PRIMARY KEY)"));
  EXPECT_NE(early.body.find("\"code\":\"40001\""), std::string::npos) << early.body;
  // Nor is it dropped meanwhile: the late layout would then be homed here on a database gone.
  auto drop = home.request("DELETE", "/v1/databases/late?confirm=late");
  EXPECT_EQ(drop.status, 503) << drop.body;
  EXPECT_EQ(string_member(drop.body, "code"), "57P03") << drop.body;

  for (std::size_t i = 0; i < 3; ++i)
    if (i != lead) ASSERT_TRUE(members_[i].start());
  // The late layout comes and the database takes writes again, now spread.
  ASSERT_TRUE(eventually([&] { return !placement(home, "late").empty(); }, 90s))
      << home.get("/v1/cluster/databases").body;
  if (early.status == 200) {
    auto kept = as_key(home, key, "POST", "/v1/db/late/query", sql_body("SELECT count(*) FROM early"));
    EXPECT_EQ(kept.status, 200) << "an acknowledged table vanished: " << kept.body;
  }
  ASSERT_TRUE(eventually([&] {
    return as_key(home, key, "POST", "/v1/db/late/query",
                  sql_body("CREATE TABLE IF NOT EXISTS t (id INT PRIMARY KEY)")).status == 200;
  }, 60s));
  // The members just back may take a moment to answer for their slots.
  HttpResponse filled;
  ASSERT_TRUE(eventually([&] {
    filled = as_key(home, key, "POST", "/v1/db/late/query",
                    sql_body("INSERT INTO t VALUES (1), (2), (3) ON CONFLICT DO NOTHING"));
    return filled.status == 200;
  }, 60s)) << filled.body;
  // A count reads every member's share; the home's link to a member just back may still be
  // waiting to reconnect, which it answers as "not answering" until then.
  HttpResponse r;
  ASSERT_TRUE(eventually([&] {
    r = as_key(home, key, "POST", "/v1/db/late/query", sql_body("SELECT count(*) FROM t"));
    return r.status == 200 || r.body.find("\"08006\"") == std::string::npos;
  }, 60s)) << r.body;
  EXPECT_EQ(first_row(r), (std::vector<std::string>{"3"})) << r.body;
}

// A drop asked of the home, the leader, while the others are down: its removal sits in the
// leader's log and the answer is the retryable 57P03. One member back makes a majority that the
// home still leads (its log is the longer one), so the removal is bound to be recorded, and the
// others are told once they catch up. Meanwhile the database is held, neither its rows nor an
// empty database; afterwards the name is gone on every member, over HTTP and psql, without the
// drop being asked again, and the home keeps no empty local database of that name.
TEST_F(SpreadCluster, ADropWithoutAMajorityIsHeldUntilTheClusterTellsAndThenGoneEverywhere) {
  const std::size_t lead = leader_index();
  ASSERT_LT(lead, 3u);
  const Member& home = member(lead);
  const std::string key = make_bank(home);
  ASSERT_FALSE(key.empty());
  const std::size_t back = (lead + 1) % 3, last = (lead + 2) % 3;
  members_[back].m.stop(SIGKILL);
  members_[last].m.stop(SIGKILL);

  auto dropped = home.request("DELETE", "/v1/databases/bank?confirm=bank");
  ASSERT_EQ(dropped.status, 503) << dropped.body;
  EXPECT_EQ(string_member(dropped.body, "code"), "57P03") << dropped.body;
  auto held = as_key(home, key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM accounts"));
  EXPECT_EQ(held.status, 503) << held.body;
  EXPECT_EQ(string_member(held.body, "code"), "57P03") << held.body;

  ASSERT_TRUE(members_[back].start());
  // Unasked, the home learns that the drop was recorded; until then the database stays held,
  // and it never answers as an empty database.
  std::vector<std::string> faults;
  ASSERT_TRUE(eventually([&] {
    auto r = as_key(home, key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM accounts"));
    if (r.status != 503 && r.status != 401) faults.push_back(std::to_string(r.status) + " " + r.body);
    return home.get("/v1/databases").body.find("\"bank\"") == std::string::npos;
  }, 60s)) << home.get("/v1/databases").body;
  EXPECT_TRUE(faults.empty()) << faults.front();
  ASSERT_TRUE(members_[last].start());
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i == lead ? "the home" : "another member");
    HttpResponse r;
    // A member just back may not have heard of the drop yet; it then still passes to the home.
    EXPECT_TRUE(eventually([&] {
      r = member(i).request("POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM accounts"),
                            {{"content-type", "application/json"}});
      return r.status == 404;
    }, 30s)) << r.body;
    EXPECT_EQ(string_member(r.body, "code"), "3D000") << r.body;
    EXPECT_EQ(as_key(member(i), key, "POST", "/v1/db/bank/query", sql_body("SELECT 1")).status, 401);
  }
  auto [out, status] = members_[lead].psql("bank", key, "SELECT count(*) FROM accounts");
  EXPECT_NE(status, 0) << out;
  EXPECT_EQ(out.find("relation"), std::string::npos) << out;
  // Asked again, as the 503 invited: it is gone already.
  EXPECT_EQ(home.request("DELETE", "/v1/databases/bank?confirm=bank").status, 404);
}

// A member stopped while proposals of its own wait for a majority that is not there (its held
// drop's question to the cluster, the hand-over of the lost members' slots) stops cleanly: those
// waits end with the mesh, not with the process.
TEST_F(SpreadCluster, AMemberStoppedWhileItsProposalsWaitForAMajorityStopsCleanly) {
  const std::size_t lead = leader_index();
  ASSERT_LT(lead, 3u);
  const Member& home = member(lead);
  ASSERT_FALSE(make_bank(home).empty());
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != lead) members_[i].m.stop(SIGKILL);
  }
  ASSERT_EQ(home.request("DELETE", "/v1/databases/bank?confirm=bank").status, 503);
  // The next passes ask the cluster again, each waiting up to 20 s.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(members_[lead].m.stop(SIGTERM, 40s), 0);
}

// SIGTERM at the home while a statement of its spread database runs there: the drain gives
// the statement its time with the links to the other members still up, so it commits, or, past
// the drain's patience, is stopped with 57P01 and rolled back. It never fails on a member that
// the stop had already cut off.
TEST_F(SpreadCluster, AStatementRunningAtTheHomesStopEndsInTheDrain) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  // Every slot has its copy: the rows go to their owners and their copies over the links.
  ASSERT_TRUE(eventually([&] {
    std::uint64_t copies = 0;
    for (const auto& [id, held] : placement(member(0), "bank")) copies += held.second;
    return copies >= 255;
  }, 120s));
  ASSERT_EQ(as_key(member(0), key, "POST", "/v1/db/bank/query", sql_body("CREATE TABLE bulk (id INT PRIMARY KEY, v TEXT)"))
                .status,
            200);
  std::pair<std::string, int> answer;
  // Under the server's admin key, whose statements leave audit entries too.
  std::thread writer([&] {
    answer = members_[0].psql("bank", member(0).key(), "INSERT INTO bulk SELECT g, 'v' FROM generate_series(1, 400000) g");
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(members_[0].m.stop(SIGTERM, 60s), 0);
  writer.join();
  const auto& [out, status] = answer;
  if (status != 0) {
    EXPECT_NE(out.find("terminating connection due to administrator command"), std::string::npos) << out;
  }

  ASSERT_TRUE(members_[0].start());
  std::string rows;
  ASSERT_TRUE(eventually([&] {
    auto r = as_key(member(0), key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM bulk"));
    if (r.status != 200) return false;
    rows = first_row(r).at(0);
    return true;
  }, 60s));
  EXPECT_EQ(rows, status == 0 ? "400000" : "0") << out;
}

TEST_F(SpreadClusterFromOne, ALocalDatabaseMovesInWithoutLosingAcknowledgedWrites) {
  const Member& home = member(0);
  auto made = home.request("POST", "/v1/databases", "{\"name\":\"ledger\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const JsonValue answer = json_of(made.body);
  EXPECT_EQ(answer.find("spreadOver")->dump(), "null") << made.body;
  const JsonValue* key_obj = at(answer, "key");
  ASSERT_TRUE(key_obj);
  const std::string key = text_at(*key_obj, "key");
  auto query = [&](const Member& m, const std::string& sql, std::vector<std::pair<std::string, std::string>> h = {}) {
    return as_key(m, key, "POST", "/v1/db/ledger/query", sql_body(sql), std::move(h));
  };
  ASSERT_EQ(query(home, "CREATE TABLE entries (id INT PRIMARY KEY, note TEXT NOT NULL)").status, 200);
  std::string values;
  for (int n = 0; n < 50; ++n) values += (n ? "," : "") + std::string("(") + std::to_string(n) + ", 'before')";
  ASSERT_EQ(query(home, "INSERT INTO entries VALUES " + values).status, 200);

  std::set<int> acknowledged, refused;
  for (int n = 0; n < 50; ++n) acknowledged.insert(n);
  std::atomic<bool> stop{false};
  std::atomic<int> after_move{0};
  std::atomic<bool> moved{false};
  std::thread writer([&] {
    for (int n = 1000; n < 4000 && !stop; ++n) {
      auto r = query(home, "INSERT INTO entries VALUES (" + std::to_string(n) + ", 'during')");
      if (r.status == 200) {
        acknowledged.insert(n);
        if (moved) ++after_move;
      } else if (r.body.find("40001") != std::string::npos) {
        refused.insert(n);
      } else {
        // Anything else (the server busy or unreachable) leaves the row's fate unknown: a
        // later id never reuses it, and the check below ignores it.
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_NO_FATAL_FAILURE(add_member(1));
  ASSERT_NO_FATAL_FAILURE(add_member(2));
  EXPECT_TRUE(eventually([&] { return !placement(home, "ledger").empty(); }, 60s))
      << home.get("/v1/cluster/databases").body;
  moved = true;
  // Some slots leave the home, so that rows are read from other members' shares too.
  EXPECT_TRUE(eventually([&] {
    auto p = placement(home, "ledger");
    return p[member(1).id()].first > 0 || p[member(2).id()].first > 0;
  }, 180s)) << home.get("/v1/cluster/databases").body;
  EXPECT_TRUE(eventually([&] { return after_move.load() >= 5; }, 60s));
  stop = true;
  writer.join();
  EXPECT_TRUE(std::filesystem::exists(home.dir() / "spread" / "ledger.vell"));

  for (std::size_t i = 0; i < 3; ++i) {
    auto r = query(member(i), "SELECT id FROM entries ORDER BY id");
    ASSERT_EQ(r.status, 200) << "through member " << i << ": " << r.body;
    std::set<int> seen;
    const JsonValue v = json_of(r.body);
    for (const auto& row : at(v, "rows")->as_array()) seen.insert(static_cast<int>(row.as_array().front().as_u64()));
    for (int id : acknowledged) EXPECT_TRUE(seen.contains(id)) << "acknowledged row " << id << " missing, member " << i;
    for (int id : refused) EXPECT_FALSE(seen.contains(id)) << "refused row " << id << " present, member " << i;
  }

  // Run-as entries are written to the spread database's own log.
  const std::vector<std::pair<std::string, std::string>> run_as{{"x-tarvik-run-as", R"({"role":"auditor"})"}};
  for (std::size_t i : {0u, 1u}) {
    const std::string sql = "SELECT " + std::to_string(100 + i);
    auto r = as_key(member(i), key, "POST", "/v1/db/ledger/query", sql_body(sql), run_as);
    ASSERT_EQ(r.status, 200) << r.body;
    auto log = as_key(member(i), key, "GET", "/v1/db/ledger/audit?limit=5").body;
    EXPECT_NE(log.find("\"action\":\"admin.run_as\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"sql\":\"" + sql + "\""), std::string::npos) << log;
  }
}

// What no single frame between members can carry fails alone, at once, with what it ran into,
// and what fits goes through: a 4 MB and a 20 MB row are each stored whole (their slot still on
// the home) or refused with 54000 naming the limit, and a 9.5 MB body sent through a member
// that is not the home reaches the home, whose query endpoint refuses it in the API's JSON
// error form. The links stay up: the next small write and read succeed at once and no member
// is ever seen offline.
TEST_F(SpreadCluster, OversizedRowsAndBodiesFailAloneAndTheLinksStayUp) {
  const Member& home = member(0);
  const std::string key = make_bank(home);
  ASSERT_FALSE(key.empty());
  std::vector<Member*> all = {&members_[0].m, &members_[1].m, &members_[2].m};
  auto small_write_and_read = [&](int id) {
    auto w = as_key(member(1), key, "POST", "/v1/db/bank/query",
                    sql_body("INSERT INTO accounts VALUES (" + std::to_string(id) + ", 1)"));
    EXPECT_EQ(w.status, 200) << w.body;
    auto r = as_key(member(2), key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM accounts"));
    EXPECT_EQ(r.status, 200) << r.body;
    return first_row(r);
  };

  ASSERT_EQ(as_key(home, key, "POST", "/v1/db/bank/query", sql_body("CREATE TABLE notes (id INT PRIMARY KEY, body TEXT)"))
                .status,
            200);
  // Where the row's slot and copy lie decides whether it leaves the home: a row that is
  // stored is whole on every member, one that cannot travel is refused naming the limit.
  for (const int size : {4'000'000, 20'000'000}) {
    const std::string id = std::to_string(size);
    auto row = as_key(home, key, "POST", "/v1/db/bank/query",
                      sql_body("INSERT INTO notes VALUES (" + id + ", repeat('x', " + id + "))"));
    if (row.status == 200) {
      auto whole = as_key(member(2), key, "POST", "/v1/db/bank/query",
                          sql_body("SELECT length(body) FROM notes WHERE id = " + id));
      EXPECT_EQ(first_row(whole), std::vector<std::string>{id}) << whole.body.substr(0, 300);
      continue;
    }
    EXPECT_EQ(row.status, 400) << size << ": " << row.body.substr(0, 300);
    const JsonValue row_error = json_of(row.body);
    const JsonValue* row_note = at(row_error, "error");
    ASSERT_TRUE(row_note) << row.body.substr(0, 300);
    EXPECT_EQ(text_at(*row_note, "code"), "54000") << row.body.substr(0, 300);
    EXPECT_NE(text_at(*row_note, "message").find("16777216"), std::string::npos) << row.body.substr(0, 300);
    auto none = as_key(member(2), key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM notes WHERE id = " + id));
    EXPECT_EQ(first_row(none), std::vector<std::string>{"0"}) << none.body;
  }
  EXPECT_TRUE(settled(all, 3, 3));
  EXPECT_EQ(small_write_and_read(1000), (std::vector<std::string>{"91"}));

  const std::string body = "{\"sql\":\"SELECT 1\",\"pad\":\"" + std::string(9'500'000, 'p') + "\"}";
  auto passed = as_key(member(1), key, "POST", "/v1/db/bank/query", body);
  EXPECT_EQ(passed.status, 413) << passed.body.substr(0, 300);
  const JsonValue passed_error = json_of(passed.body);
  const JsonValue* passed_note = at(passed_error, "error");
  ASSERT_TRUE(passed_note) << passed.body.substr(0, 300);
  EXPECT_EQ(text_at(*passed_note, "code"), "54000");
  EXPECT_NE(text_at(*passed_note, "message").find("over this endpoint's limit"), std::string::npos) << passed.body;
  EXPECT_TRUE(settled(all, 3, 3));
  EXPECT_EQ(small_write_and_read(1001), (std::vector<std::string>{"92"}));
  EXPECT_TRUE(settled(all, 3, 3));
}

// One query over HTTP through curl, bounded in time: status 0 when no answer came within
// `limit` seconds.
struct Timed {
  int status = 0;
  std::string retry_after;
  std::string body;
  double seconds = 0;
};
Timed timed_query(const Member& m, const std::string& key, const std::string& sql, int limit = 30) {
  const auto began = std::chrono::steady_clock::now();
  auto [out, code] = shell("curl -s -i -m " + std::to_string(limit) + " -H 'authorization: Bearer " + key +
                           "' -H 'content-type: application/json' --data-binary '" + sql_body(sql) + "' " +
                           m.api_url() + "/v1/db/bank/query");
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string status = capture(out, "^HTTP/1.1 ([0-9]+)");
  t.status = status.empty() ? 0 : std::stoi(status);
  t.retry_after = capture(out, "\n[Rr]etry-[Aa]fter: ([0-9]+)");
  const auto body = out.find("\r\n\r\n");
  if (body != std::string::npos) t.body = out.substr(body + 4);
  return t;
}

// The home SIGKILLed, then started again. While it is down, a request passed to it through
// another member is answered at once and never sent once the home is seen offline. In the
// first seconds after its start, sessions and requests at the home and passes to it each either
// see the whole bank or are refused as retryable: none finds an empty database or takes a write
// that no member keeps, and no pass hangs.
TEST_F(SpreadCluster, AHomeJustRestartedServesNoEmptyDatabaseAndPassesToItFailFast) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(eventually([&] { return totals(member(1), key) == std::vector<std::string>{"90", "9000"}; }, 30s));

  members_[0].m.stop(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  struct Phase {
    const char* what;
    std::chrono::seconds after_kill;
    double answered_within;
  };
  // Right away the home still counts as online: the call goes out and its end is not known.
  // Past its online window nothing is sent.
  for (const Phase& p : {Phase{"just killed", 0s, 15}, Phase{"seen offline", 8s, 8}}) {
    std::this_thread::sleep_until(killed + p.after_kill);
    const Timed t = timed_query(member(1), key, "SELECT count(*) FROM accounts");
    EXPECT_EQ(t.status, 503) << p.what << ": " << t.body;
    EXPECT_LT(t.seconds, p.answered_within) << p.what;
    if (p.after_kill > 0s) {
      EXPECT_EQ(t.body, error_body("08006", "the home is not reachable; try again")) << p.what;
      EXPECT_EQ(t.retry_after, "1") << p.what;
    }
  }

  ASSERT_TRUE(members_[0].start());
  std::set<int> acknowledged;
  std::vector<std::string> faults;
  int served_pg = 0, served_http = 0, passed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int n = 0; n < 200 && std::chrono::steady_clock::now() - started < 90s; ++n) {
    // A session at the home: it reads the accounts, then adds one of balance 0.
    const int id = 1000 + n;
    auto [out, status] = members_[0].psql(
        "bank", key, "SELECT count(*) FROM accounts; INSERT INTO accounts VALUES (" + std::to_string(id) + ", 0)");
    if (status == 0) {
      ++served_pg;
      acknowledged.insert(id);
      if (std::stoi(out) < 90) faults.push_back("psql saw " + out);
    } else if (out.find("does not exist") != std::string::npos) {
      faults.push_back("psql: " + out);
    }
    // The same through the home's HTTP API, and passed to it by another member.
    for (std::size_t through : {0u, 1u}) {
      const Timed t = timed_query(member(through), key, "SELECT count(*) FROM accounts");
      if (t.status == 200) {
        ++(through == 0 ? served_http : passed);
        if (std::stoi(first_row(HttpResponse{200, {}, t.body}).at(0)) < 90) faults.push_back("HTTP saw " + t.body);
      } else if (t.status != 503 || t.seconds > 20) {
        faults.push_back("HTTP through " + std::to_string(through) + ": " + std::to_string(t.status) + " after " +
                         std::to_string(t.seconds) + " s: " + t.body);
      }
    }
    if (served_pg >= 3 && served_http >= 3 && passed >= 3) break;
  }
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GE(served_pg, 3);
  EXPECT_GE(passed, 3);
  // Every acknowledged session's row is in the bank, seen through another member.
  auto r = as_key(member(2), key, "POST", "/v1/db/bank/query",
                  sql_body("SELECT count(*), sum(balance) FROM accounts WHERE id >= 1000"));
  EXPECT_EQ(first_row(r), (std::vector<std::string>{std::to_string(acknowledged.size()), "0"})) << r.body;
  EXPECT_EQ(totals(member(2), key), (std::vector<std::string>{std::to_string(90 + acknowledged.size()), "9000"}));
}

// A write passed on to a home that hangs (SIGSTOP) while the member that passed it stops
// (SIGTERM): the request went out and the home runs it once it goes on, so the client must be
// told that the outcome is not known, never to run it again (a transfer would be made twice).
TEST_F(SpreadCluster, AWritePassedOnWhenItsMemberStopsIsNeverToldToRunAgain) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(as_key(member(0), key, "POST", "/v1/db/bank/query", sql_body("CREATE TABLE marks (id INT PRIMARY KEY)")).status,
            200);
  const pid_t home = members_[0].m.server().pid();
  ASSERT_EQ(::kill(home, SIGSTOP), 0);
  // Well inside the home's online window, so that the member passes the request on.
  HttpResponse passed;
  std::thread writer([&] {
    passed = as_key(member(1), key, "POST", "/v1/db/bank/query", sql_body("INSERT INTO marks VALUES (1)"));
  });
  std::this_thread::sleep_for(1s);  // the call is under way
  const int stopped = members_[1].m.stop(SIGTERM);
  writer.join();
  ::kill(home, SIGCONT);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(passed.body.find("run again"), std::string::npos) << passed.body;
  if (passed.status != 200) {
    EXPECT_EQ(passed.body, error_body("08007", "the outcome is not known; check before running it again"));
  }
  // The home ran it after all.
  ASSERT_TRUE(members_[1].start());
  HttpResponse counted;
  EXPECT_TRUE(eventually([&] {
    counted = as_key(member(2), key, "POST", "/v1/db/bank/query", sql_body("SELECT count(*) FROM marks"));
    return first_row(counted) == std::vector<std::string>{"1"};
  }, 30s)) << counted.body;
}

// A member that is not the home, SIGKILLed and started again, is asked at once, twenty-five
// times in a row, with the bank's key: each answer is the bank's or "not ready", none says the
// key is wrong, and none counts toward the caller's lock-out. A database made on the home is
// served at once through another member too.
TEST_F(SpreadCluster, AMemberThatIsNotReadySaysSoAndNeverLocksTheCallerOut) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  members_[1].m.stop(SIGKILL);
  ASSERT_TRUE(members_[1].start());
  std::map<int, int> statuses;
  for (int n = 0; n < 25; ++n) {
    const Timed t = timed_query(member(1), key, "SELECT count(*) FROM accounts");
    ++statuses[t.status];
    if (t.status == 503) {
      EXPECT_EQ(t.retry_after, "1") << t.body;
      EXPECT_TRUE(t.body.find("not ready; try again") != std::string::npos ||
                  t.body.find("starting") != std::string::npos)
          << t.body;
    } else {
      EXPECT_EQ(t.status, 200) << t.body;
    }
  }
  EXPECT_TRUE(eventually([&] { return timed_query(member(1), key, "SELECT 1").status == 200; }, 30s));
  EXPECT_EQ(timed_query(member(1), key, "SELECT count(*) FROM accounts").status, 200)
      << statuses[200] << " answered, " << statuses[503] << " not ready, " << statuses[401] << " refused";

  for (const std::string name : {"fresh1", "fresh2", "fresh3"}) {
    auto made = member(0).request("POST", "/v1/databases", "{\"name\":\"" + name + "\"}",
                                  {{"content-type", "application/json"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const JsonValue answer = json_of(made.body);
    const std::string fresh_key = text_at(*at(answer, "key"), "key");
    auto r = as_key(member(2), fresh_key, "POST", "/v1/db/" + name + "/query", sql_body("CREATE TABLE t (id INT PRIMARY KEY)"));
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
  }
}

// Sessions opened on a local database before it moves into the cluster: once the move is done
// the next statement of each is refused as retryable, and from then on it reads and writes the
// spread database, never the old local copy. Simple queries and a statement prepared before
// the move alike.
TEST_F(SpreadClusterFromOne, ASessionOpenedBeforeAMoveInFollowsTheDatabase) {
  const Member& home = member(0);
  auto made = home.request("POST", "/v1/databases", "{\"name\":\"ledger\"}", {{"content-type", "application/json"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string key = text_at(*at(json_of(made.body), "key"), "key");
  auto query = [&](const Member& m, const std::string& sql) {
    return as_key(m, key, "POST", "/v1/db/ledger/query", sql_body(sql));
  };
  ASSERT_EQ(query(home, "CREATE TABLE entries (id INT PRIMARY KEY)").status, 200);
  ASSERT_EQ(query(home, "INSERT INTO entries VALUES (1), (2), (3)").status, 200);

  // The answer to one statement: its first value or command tag, or its SQLSTATE and message.
  auto answer_of = [](PGconn* c, PGresult* r) {
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK) out = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
    else if (PQresultStatus(r) == PGRES_COMMAND_OK) out = PQcmdStatus(r);
    else out = std::string(PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "") +
               " " + PQerrorMessage(c);
    PQclear(r);
    return out;
  };
  struct Session {
    const char* what;
    bool prepared;
    PGconn* conn = nullptr;
  };
  Session sessions[] = {{"simple queries", false}, {"prepared before the move", true}};
  auto count = [&](Session& x) {
    return answer_of(x.conn, x.prepared ? PQexecPrepared(x.conn, "count", 0, nullptr, nullptr, nullptr, 0)
                                        : PQexec(x.conn, "SELECT count(*) FROM entries"));
  };
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(members_[0].pg_port) +
                               " user=tester dbname=ledger sslmode=disable connect_timeout=10 password=" + key;
  for (Session& x : sessions) {
    x.conn = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(x.conn), CONNECTION_OK) << PQerrorMessage(x.conn);
    if (x.prepared) {
      ASSERT_EQ(answer_of(x.conn, PQprepare(x.conn, "count", "SELECT count(*) FROM entries", 0, nullptr)), "");
    }
    EXPECT_EQ(count(x), "3") << x.what;
  }

  ASSERT_NO_FATAL_FAILURE(add_member(1));
  ASSERT_NO_FATAL_FAILURE(add_member(2));
  ASSERT_TRUE(eventually([&] { return !placement(home, "ledger").empty(); }, 90s)) << home.get("/v1/cluster/databases").body;
  ASSERT_TRUE(eventually([&] { return query(member(1), "INSERT INTO entries VALUES (4)").status == 200; }, 30s));

  int id = 100;
  for (Session& x : sessions) {
    const std::string first = count(x);
    EXPECT_EQ(first.substr(0, 6), "40001 ") << x.what << ": " << first;
    EXPECT_NE(first.find("moved into the cluster"), std::string::npos) << x.what << ": " << first;
    // The new rows, and those the sessions before this one added through the spread database.
    EXPECT_EQ(count(x), std::to_string(4 + (id - 100))) << x.what;
    EXPECT_EQ(answer_of(x.conn, PQexec(x.conn, ("INSERT INTO entries VALUES (" + std::to_string(id++) + ")").c_str())),
              "INSERT 0 1")
        << x.what;
    PQfinish(x.conn);
  }
  auto r = query(member(2), "SELECT count(*) FROM entries");
  EXPECT_EQ(first_row(r), std::vector<std::string>{"6"}) << r.body;
}

// Three PostgreSQL sessions on the home keep the bank's gate taken alone, each beginning its
// next transaction as soon as it commits, so one of them is always waiting for it. HTTP
// transactions on the bank, whole and interactive, through the home and through another
// member, still get their turns: every one commits, none is refused with 55P03.
TEST_F(SpreadCluster, HttpTransactionsGetTheirTurnWhilePgSessionsKeepCommitting) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(members_[0].pg_port) +
                               " user=tester dbname=bank sslmode=disable connect_timeout=10 password=" + key;
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::vector<std::thread> sessions;
  for (int s = 0; s < 3; ++s)
    sessions.emplace_back([&, s] {
      PGconn* c = PQconnectdb(conninfo.c_str());
      auto ok = [c](const std::string& sql) {
        PGresult* r = PQexec(c, sql.c_str());
        const bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return done;
      };
      const std::string touch = "UPDATE accounts SET balance = balance WHERE id = " + std::to_string(s);
      const auto until = std::chrono::steady_clock::now() + 120s;
      for (int n = 0; n < 20000 && !stop && PQstatus(c) == CONNECTION_OK && std::chrono::steady_clock::now() < until;
           ++n) {
        if (ok("BEGIN") && ok(touch) && ok("COMMIT"))
          ++committed;
        else
          ok("ROLLBACK");
      }
      PQfinish(c);
    });
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joined() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } joined{stop, sessions};
  ASSERT_TRUE(eventually([&] { return committed >= 30; }, 30s)) << committed << " PostgreSQL commits";

  auto transfer = [](int n) {
    const int from = 10 + n % 40, to = from + 40;
    return "UPDATE accounts SET balance = balance - 1 WHERE id = " + std::to_string(from) +
           "\"},{\"sql\":\"UPDATE accounts SET balance = balance + 1 WHERE id = " + std::to_string(to);
  };
  const int before = committed;
  for (int n = 0; n < 12; ++n) {
    const Member& through = member(n % 2);
    auto r = as_key(through, key, "POST", "/v1/db/bank/transaction", "{\"statements\":[{\"sql\":\"" + transfer(n) + "\"}]}");
    if (r.status != 200) {
      ADD_FAILURE() << "transaction " << n << ": " << r.status << " " << r.body;
      break;
    }
  }
  for (int n = 0; n < 6; ++n) {
    const Member& through = member(n % 2);
    auto begun = as_key(through, key, "POST", "/v1/db/bank/tx");
    const std::string id = string_member(begun.body, "id");
    if (begun.status != 201 || id.empty()) {
      ADD_FAILURE() << "interactive transaction " << n << ": " << begun.status << " " << begun.body;
      break;
    }
    auto ran = as_key(through, key, "POST", "/v1/tx/" + id + "/query",
                      sql_body("UPDATE accounts SET balance = balance WHERE id = " + std::to_string(50 + n)));
    EXPECT_EQ(ran.status, 200) << ran.body;
    auto done = as_key(through, key, "POST", "/v1/tx/" + id + "/commit");
    EXPECT_EQ(done.status, 200) << done.body;
  }
  // The sessions kept the gate busy all along.
  EXPECT_GT(committed - before, 18);
  stop = true;
  EXPECT_EQ(totals(member(2), key), (std::vector<std::string>{"90", "9000"}));
}

// Five members and a bank spread over them: transfers run through two members while a third,
// not the home, is SIGKILLed and started again. The total never changes on any member, and the
// transfers go on once it is back.
TEST(SpreadClusterOfFive, TheBankHoldsWhileAMemberIsKilledAndStartedAgain) {
  Member m[5];
  std::vector<Member*> all;
  for (auto& x : m) all.push_back(&x);
  ASSERT_NO_FATAL_FAILURE(form_cluster(all));
  const std::string key = make_bank(m[0]);
  ASSERT_FALSE(key.empty());
  const std::vector<std::string> whole{"90", "9000"};
  {
    Transfers one(m[1], key), two(m[2], key);
    ASSERT_TRUE(eventually([&] { return one.acknowledged >= 3 && two.acknowledged >= 3; }, 60s));
    m[3].stop(SIGKILL);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(m[3].start());
    const int before = one.acknowledged + two.acknowledged;
    EXPECT_TRUE(eventually([&] { return one.acknowledged + two.acknowledged >= before + 10; }, 120s));
  }
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(eventually([&] { return totals(m[i], key) == whole; }, 30s)) << "through member " << i;
}

// The answers of a spread transaction's statements are held until the last has run: they share
// the bound of one statement's memory, as on a local database, and a run past it fails naming
// the statement instead of growing the member.
TEST_F(SpreadClusterOfSmallStatements, TheAnswersOfATransactionShareTheBound) {
  const std::string key = make_bank(member(0));
  ASSERT_FALSE(key.empty());
  // About 40 MiB of answer each.
  const std::string big = R"j({"sql":"select repeat('x', 1000000) from generate_series(1, 40)"})j";
  const auto one = as_key(member(0), key, "POST", "/v1/db/bank/transaction", R"({"statements":[)" + big + "]}");
  EXPECT_EQ(one.status, 200) << one.body.substr(0, 200);
  const auto two =
      as_key(member(0), key, "POST", "/v1/db/bank/transaction", R"({"statements":[)" + big + "," + big + "]}");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body.substr(0, 200), error_body("53200", "statement 2 of 2: out of memory"));
  // A write beside them leaves nothing behind when the bound refuses the run.
  const auto written = as_key(member(0), key, "POST", "/v1/db/bank/transaction",
                              R"({"statements":[{"sql":"UPDATE accounts SET balance = 0 WHERE id = 1"},)" + big + "," +
                                  big + "]}");
  EXPECT_EQ(written.body.substr(0, 200), error_body("53200", "statement 3 of 3: out of memory"));
  EXPECT_EQ(totals(member(1), key), (std::vector<std::string>{"90", "9000"}));
  const auto small = as_key(member(0), key, "POST", "/v1/db/bank/transaction",
                            R"({"statements":[{"sql":"select 1"},{"sql":"select 2"}]})");
  EXPECT_EQ(small.status, 200) << small.body;
}

}  // namespace
}  // namespace tarvik_test::cluster
