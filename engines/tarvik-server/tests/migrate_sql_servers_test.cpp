// Migrations from a PostgreSQL and a MariaDB server through the real executable: each source is
// started on loopback by the test, copied into database shop with its changes followed, written
// to while followed, cut over with its writes fenced, and rolled back; and a table without a key
// followed across kills of the server.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include "../../tarvik-migrate/tests/mariadb_test_server.hpp"
#include "../../tarvik-migrate/tests/postgres_test_cluster.hpp"
#include "migrate_support.hpp"

namespace {

using namespace migrate_test;
using source_servers::MariaDbServer;
using source_servers::PostgresCluster;

// Polls a query of database shop until its answer holds `part` (bounded to 30 s).
bool local_shows(const MigrationServer& env, const std::string& sql, const std::string& part) {
  std::string last;
  for (int i = 0; i < 300; ++i) {
    last = env.sql(sql);
    if (last.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << sql << " never showed " << part << "; last: " << last;
  return false;
}

// The part both sources share: start with follow, the given writes at the source appear here,
// the cut-over with a fence verifies every row, and a rollback writes a local insert back.
// `source_write` runs statements at the source as its application would; gives its error text.
// `restart`, when given, restarts the source while the job follows.
void follow_cut_over_and_roll_back(const std::string& url, const std::function<std::string(const std::string&)>& source_write,
                                   const std::function<std::string(const std::string&)>& source_read,
                                   const std::function<bool()>& restart = {}) {
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  const std::string id = env.start(R"({"source":")" + url + R"(","follow":true})");
  ASSERT_FALSE(id.empty());
  const JsonValue following = env.wait_phase(id, {"following", "failed"});
  ASSERT_EQ(text_at(following, {"migration", "phase"}), "following") << following.dump();
  EXPECT_NE(env.sql("SELECT name FROM customers WHERE id = 1").find("ann"), std::string::npos);
  if (restart) {
    // The job outlives its source's restart: it takes up its position again once it answers.
    ASSERT_TRUE(restart());
  }

  // Inserts, updates, deletes, and a table without a key, made while the job follows.
  ASSERT_EQ(source_write("INSERT INTO customers (id, name) VALUES (3, 'cy')"), "");
  ASSERT_EQ(source_write("UPDATE orders SET amount = 9.50 WHERE id = 10"), "");
  ASSERT_EQ(source_write("DELETE FROM orders WHERE id = 11"), "");
  ASSERT_EQ(source_write("UPDATE notes SET body = 'second' WHERE body = 'first'"), "");
  EXPECT_TRUE(local_shows(env, "SELECT name FROM customers WHERE id = 3", "cy"));
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM orders WHERE id = 11", R"([[0]])"));
  EXPECT_TRUE(local_shows(env, "SELECT amount FROM orders WHERE id = 10", "9.5"));
  EXPECT_TRUE(local_shows(env, "SELECT body FROM notes", "second"));
  if (restart) {
    const JsonValue after = env.job(id);
    EXPECT_EQ(text_at(after, {"migration", "phase"}), "following") << after.dump();
    const std::string log = text_at(after, {"migration", "log"});
    EXPECT_NE(log.find("lost the source while following"), std::string::npos) << log;
    EXPECT_NE(log.find("the source answers again"), std::string::npos) << log;
  }

  const auto cut = env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":true})");
  ASSERT_EQ(cut.status, 200) << cut.body << "\n" << env.job(id).dump();
  const JsonValue over = env.wait_phase(id, {"cutOver", "failed"});
  ASSERT_EQ(text_at(over, {"migration", "phase"}), "cutOver") << over.dump();
  EXPECT_EQ(text_at(over, {"migration", "cutover", "fenced"}), "true");
  EXPECT_EQ(text_at(over, {"migration", "verification", "ok"}), "true") << over.dump();
  EXPECT_NE(source_write("INSERT INTO customers (id, name) VALUES (8, 'refused')"), "");  // fenced

  env.sql("INSERT INTO customers (id, name) VALUES (4, 'dee')");
  const auto back = env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/rollback");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(text_at(parse(back.body), {"migration", "phase"}), "rolledBack");
  EXPECT_EQ(text_at(parse(back.body), {"written"}), "1");
  EXPECT_EQ(source_read("SELECT name FROM customers WHERE id = 4"), "dee");
  EXPECT_EQ(source_write("INSERT INTO customers (id, name) VALUES (9, 'after')"), "");  // the fence is lifted
}

TEST(MigrationFromSqlServers, PostgresFollowCutOverFencedAndRollBack) {
  if (!std::filesystem::exists(source_servers::kPgBin / "initdb"))
    GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  PostgresCluster pg;
  ASSERT_TRUE(pg.start());
  const std::string made = pg.psql(
      "CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL, born date);"
      "CREATE TABLE orders (id int PRIMARY KEY, customer int REFERENCES customers (id), amount numeric(10,2), doc jsonb);"
      "CREATE TABLE notes (body text); ALTER TABLE notes REPLICA IDENTITY FULL;"
      "INSERT INTO customers VALUES (1, 'ann', '1990-05-01'), (2, 'bo', NULL);"
      "INSERT INTO orders VALUES (10, 1, 1.25, '{\"a\": [1]}'), (11, 2, NULL, NULL);"
      "INSERT INTO notes VALUES ('first'), ('first')");
  ASSERT_EQ(made, "");
  const auto trim = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  follow_cut_over_and_roll_back(
      pg.url(),
      [&](const std::string& sql) {
        const std::string out = pg.psql(sql);
        return out.find("ERROR") == std::string::npos ? std::string() : out;
      },
      [&](const std::string& sql) { return trim(pg.psql(sql)); }, [&] { return pg.restart(); });
}

// The source holds its foreign keys at the end of a statement, or of a transaction for a
// deferred one, and its change stream gives their rows in its own order: a child the same
// statement inserts before its parent, a cycle of keys filled in one transaction, a row
// removed while a deferred key still names it. The job applies them as they come, and the
// source's cascades still reach the local rows.
TEST(MigrationFromSqlServers, PostgresChangesComeBeforeTheRowsTheirKeysName) {
  if (!std::filesystem::exists(source_servers::kPgBin / "initdb"))
    GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  PostgresCluster pg;
  ASSERT_TRUE(pg.start());
  ASSERT_EQ(pg.psql("CREATE TABLE categories (id int PRIMARY KEY, parent int REFERENCES categories (id) ON DELETE CASCADE,"
                    " name text);"
                    "CREATE TABLE teams (id int PRIMARY KEY, name text, captain int);"
                    "CREATE TABLE members (team int REFERENCES teams (id), member int, PRIMARY KEY (team, member));"
                    "ALTER TABLE teams ADD FOREIGN KEY (id, captain) REFERENCES members (team, member)"
                    " DEFERRABLE INITIALLY DEFERRED;"
                    "INSERT INTO categories VALUES (1, NULL, 'root')"),
            "");
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  const std::string id = env.start(R"({"source":")" + pg.url() + R"(","follow":true})");
  ASSERT_FALSE(id.empty());
  const JsonValue following = env.wait_phase(id, {"following", "failed"});
  ASSERT_EQ(text_at(following, {"migration", "phase"}), "following") << following.dump();
  const std::string issues = text_at(following, {"migration", "issues"});
  EXPECT_EQ(issues.find("foreign key"), std::string::npos) << issues;
  // The application's own transactions are checked here at each statement.
  EXPECT_NE(issues.find("DEFERRABLE is not carried over"), std::string::npos) << issues;

  const auto source = [&](const std::string& sql) {
    const std::string out = pg.psql(sql);
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << sql << ": " << out;
  };
  const auto phase_is_following = [&] {
    const JsonValue j = env.job(id);
    EXPECT_EQ(text_at(j, {"migration", "phase"}), "following") << text_at(j, {"migration", "error"});
  };
  source("INSERT INTO categories VALUES (3, 2, 'apples'), (2, 1, 'fruit')");
  source("BEGIN; INSERT INTO teams VALUES (1, 'alpha', 7); INSERT INTO members VALUES (1, 7); COMMIT");
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM categories", "[[3]]"));
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM teams", "[[1]]"));
  phase_is_following();

  source("BEGIN; DELETE FROM members WHERE team = 1; DELETE FROM teams WHERE id = 1; COMMIT");
  source("DELETE FROM categories WHERE id = 1");
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM teams", "[[0]]"));
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM categories", "[[0]]"));
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM members", "[[0]]"));
  phase_is_following();

  // The local keys were made and still hold for a client's own writes.
  EXPECT_NE(env.sql("INSERT INTO members VALUES (5, 1)").find("23503"), std::string::npos);

  const auto cut = env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":false})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  const JsonValue over = env.wait_phase(id, {"cutOver", "failed"});
  EXPECT_EQ(text_at(over, {"migration", "phase"}), "cutOver") << text_at(over, {"migration", "log"});
  EXPECT_EQ(text_at(over, {"migration", "verification", "ok"}), "true") << text_at(over, {"migration", "verification"});
}

// MySQL checks its keys row by row, but an import run with foreign_key_checks = 0 writes the
// rows in any order; and the rows its cascades change are not in its binary log, so the local
// cascade is what removes them.
TEST(MigrationFromSqlServers, MariaDbChangesComeBeforeTheRowsTheirKeysName) {
  MariaDbServer& db = MariaDbServer::get();
  if (!db.installed()) GTEST_SKIP() << db.why_not();
  ASSERT_TRUE(db.up()) << db.why_not();
  db.admin({"DROP DATABASE IF EXISTS ordered", "CREATE DATABASE ordered CHARACTER SET utf8mb4", "USE ordered",
            "CREATE TABLE categories (id INT PRIMARY KEY, parent INT, name VARCHAR(20), "
            "FOREIGN KEY (parent) REFERENCES categories (id) ON DELETE CASCADE)",
            "INSERT INTO categories VALUES (1, NULL, 'root')"});
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  const std::string id = env.start(R"({"source":")" + db.url("ordered") + R"(","follow":true})");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(text_at(env.wait_phase(id, {"following", "failed"}), {"migration", "phase"}), "following");

  db.admin({"USE ordered", "SET foreign_key_checks = 0", "INSERT INTO categories VALUES (3, 2, 'apples'), (2, 1, 'fruit')",
            "SET foreign_key_checks = 1"});
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM categories", "[[3]]"));
  db.admin({"USE ordered", "DELETE FROM categories WHERE id = 1"});
  EXPECT_TRUE(local_shows(env, "SELECT count(*) FROM categories", "[[0]]"));
  const JsonValue after = env.job(id);
  EXPECT_EQ(text_at(after, {"migration", "phase"}), "following") << text_at(after, {"migration", "error"});
  env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/cancel");
  env.wait_phase(id, {"cancelled", "failed"});
}

// A table without a primary key, events (n, body), is followed while the server is killed
// again and again with rows streaming in: each start takes the job up where its last applied
// changes end, so that no insert is applied twice and no delete once too often. `write` runs
// the source's application: transactions that insert rows, delete one, update one (a delete
// and an insert) and drop one of a set of equal twins, then the row (-1, 'done').
// `source_cell` gives the first value of a query at the source. The cut-over's exact
// verification and the counts show any row doubled or lost.
void follow_keyless_across_kills(const std::string& url, const std::function<void()>& write,
                                 const std::function<std::string(const std::string&)>& source_cell) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  auto env = std::make_unique<MigrationServer>();
  ASSERT_TRUE(env->server->started()) << env->server->output();
  const std::string id = env->start(R"({"source":")" + url + R"(","follow":true})");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(text_at(env->wait_phase(id, {"following", "failed"}), {"migration", "phase"}), "following");

  std::thread writer(write);
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{writer};
  std::mt19937 random(std::random_device{}());
  const std::string admin = env->admin, shop_key = env->shop_key;
  for (int kill = 0; kill < 4; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + random() % 800));
    ASSERT_NE(env->server->stop(SIGKILL), -1);
    dirs.push_back(std::make_unique<TempDir>());
    copy_data_dir(env->server->data_dir(), dirs.back()->path());
    env = std::make_unique<MigrationServer>(ServeOptions{.data_dir = dirs.back()->path(), .init = false});
    ASSERT_TRUE(env->server->started()) << env->server->output();
    env->admin = admin;
    env->shop_key = shop_key;
    // The database's jobs are taken up when its migrations are first asked for.
    ASSERT_EQ(text_at(env->wait_phase(id, {"following", "failed"}), {"migration", "phase"}), "following");
  }
  for (int i = 0; i < 600 && source_cell("SELECT count(*) FROM events WHERE n = -1") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(local_shows(*env, "SELECT count(*) FROM events WHERE n = -1", "[[1]]")) << env->job(id).dump();
  const std::string want = "[[" + source_cell("SELECT count(*) FROM events") + "]]";
  // Rows applied twice would keep the counts apart for good: the wait is bounded.
  local_shows(*env, "SELECT count(*) FROM events", want);
  EXPECT_NE(env->sql("SELECT count(*) FROM events").find(want), std::string::npos) << want;

  // The writes have ended: no fence, which on the shared MariaDB would outlast the test.
  const auto cut = env->admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":false})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  JsonValue over;
  for (int i = 0; i < 300; ++i) {
    over = env->job(id);
    const std::string phase = text_at(over, {"migration", "phase"});
    if (phase == "cutOver" || phase == "failed" || text_at(over, {"migration", "log"}).find("cutover refused") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text_at(over, {"migration", "phase"}), "cutOver") << text_at(over, {"migration", "log"});
  EXPECT_EQ(text_at(over, {"migration", "verification", "ok"}), "true") << text_at(over, {"migration", "verification"});
  // The bookkeeping of the followed position goes with the job.
  EXPECT_NE(env->sql("SELECT count(*) FROM migration_positions").find("42P01"), std::string::npos);
}

TEST(MigrationFromSqlServers, PostgresKeylessFollowSurvivesKilledServers) {
  if (!std::filesystem::exists(source_servers::kPgBin / "initdb"))
    GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  PostgresCluster pg;
  ASSERT_TRUE(pg.start());
  ASSERT_EQ(pg.psql("CREATE TABLE events (n int, body text); ALTER TABLE events REPLICA IDENTITY FULL;"
                    "INSERT INTO events SELECT i, 'a' FROM generate_series(1, 100) i;"
                    "INSERT INTO events SELECT 0, 'twin' FROM generate_series(1, 20)"),
            "");
  follow_keyless_across_kills(
      pg.url(),
      [&] {
        pg.psql("DO $$ BEGIN FOR i IN 101..1300 LOOP "
                "INSERT INTO events VALUES (i, 'a'), (i, 'b'); "
                "DELETE FROM events WHERE n = i - 50 AND body = 'a'; "
                "UPDATE events SET body = 'c' WHERE n = i - 20 AND body = 'b'; "
                "DELETE FROM events WHERE ctid = (SELECT ctid FROM events WHERE n = 0 LIMIT 1); "
                "COMMIT; PERFORM pg_sleep(0.004); END LOOP; INSERT INTO events VALUES (-1, 'done'); END $$");
      },
      [&](const std::string& sql) {
        std::string s = pg.psql(sql);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
      });
}

TEST(MigrationFromSqlServers, MariaDbKeylessFollowSurvivesKilledServers) {
  MariaDbServer& db = MariaDbServer::get();
  if (!db.installed()) GTEST_SKIP() << db.why_not();
  ASSERT_TRUE(db.up()) << db.why_not();
  db.admin({"DROP DATABASE IF EXISTS kills", "CREATE DATABASE kills CHARACTER SET utf8mb4", "USE kills",
            "CREATE TABLE events (n INT, body VARCHAR(10))",
            "INSERT INTO events SELECT seq, 'a' FROM seq_1_to_100",
            "INSERT INTO events SELECT 0, 'twin' FROM seq_1_to_20"});
  follow_keyless_across_kills(
      db.url("kills"),
      [&] {
        EXPECT_EQ(db.as_user("app", "apppw",
                             "BEGIN NOT ATOMIC FOR i IN 101..1300 DO START TRANSACTION; "
                             "INSERT INTO events VALUES (i, 'a'), (i, 'b'); "
                             "DELETE FROM events WHERE n = i - 50 AND body = 'a'; "
                             "UPDATE events SET body = 'c' WHERE n = i - 20 AND body = 'b'; "
                             "DELETE FROM events WHERE n = 0 LIMIT 1; "
                             "COMMIT; DO SLEEP(0.004); END FOR; INSERT INTO events VALUES (-1, 'done'); END",
                             "kills"),
                  "");
      },
      [&](const std::string& sql) {
        const auto rows = db.admin({"USE kills", sql});
        return rows.empty() || !rows[0] ? std::string() : *rows[0];
      });
}

TEST(MigrationFromSqlServers, MariaDbFollowCutOverFencedAndRollBack) {
  MariaDbServer& db = MariaDbServer::get();
  if (!db.installed()) GTEST_SKIP() << db.why_not();
  ASSERT_TRUE(db.up()) << db.why_not();
  db.admin({"DROP DATABASE IF EXISTS srv", "CREATE DATABASE srv CHARACTER SET utf8mb4", "USE srv",
            "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, born DATE)",
            "CREATE TABLE orders (id INT PRIMARY KEY, customer INT, amount DECIMAL(10,2), doc JSON, "
            "FOREIGN KEY (customer) REFERENCES customers (id))",
            "CREATE TABLE notes (body VARCHAR(20))",
            "INSERT INTO customers VALUES (1, 'ann', '1990-05-01'), (2, 'bo', NULL)",
            "INSERT INTO orders VALUES (10, 1, 1.25, '{\"a\": [1]}'), (11, 2, NULL, NULL)",
            "INSERT INTO notes VALUES ('first'), ('first')"});
  follow_cut_over_and_roll_back(
      db.url("srv"), [&](const std::string& sql) { return db.as_user("app", "apppw", sql, "srv"); },
      [&](const std::string& sql) {
        const auto rows = db.admin({"USE srv", sql});
        return rows.empty() || !rows[0] ? std::string() : *rows[0];
      });
}

}  // namespace
