// Migrations from a PostgreSQL and a MariaDB server through the real executable: each source is
// started on loopback by the test, copied into database shop with its changes followed, written
// to while followed, cut over with its writes fenced, and rolled back.

#include <gtest/gtest.h>

#include <functional>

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
  struct Stop {
    PostgresCluster& c;
    ~Stop() { c.stop(); }
  } stop{pg};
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
