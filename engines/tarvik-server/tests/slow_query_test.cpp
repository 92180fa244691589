/*
 * Checks how a slow statement becomes a record, how that record is written as JSON and how many
 * records are kept. The first test needs a real database, because slow_query_of obtains a plan for
 * the text; the second works on hand-made records alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api_handlers.hpp"
#include "api/tx_registry.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/database_file.hpp"

namespace {

using namespace tarvik::server;

// Each instance has its own directory, named with a fresh id. The path is initialised before the
// constructor body opens the database inside it.
struct TempDatabase {
  TempDatabase() : path(std::filesystem::temp_directory_path() / ("tarvik-slow-" + new_tx_id())) {
    std::filesystem::create_directories(path);
    db = tarvik::init_database_file((path / "db.tarvik").string(), std::nullopt,
                                          tarvik::core::sql_statement_engine())
             .value();
  }
  ~TempDatabase() {
    // Drops this reference to the database before its directory is deleted; the other order would
    // remove files still in use.
    db.reset();
    std::filesystem::remove_all(path);
  }
  std::filesystem::path path;
  std::shared_ptr<tarvik::Database> db;
};

tarvik::Principal reader() {
  tarvik::Principal p;
  p.role = "reader";
  p.tenant = "acme";
  return p;
}

TEST(SlowQueries, RecordCarriesPlanIdentityAndCutText) {
  TempDatabase t;
  // The integer 7 is the value for $1, and the final true asks for a plan.
  SlowRun run{"SELECT", 1, reader(), {tarvik::values::Value::integer(7)}, true};
  SlowQuery q = slow_query_of(*t.db, "shop", "SELECT $1", 1.2345678, run);
  EXPECT_EQ(q.ms, 1.235);  // whole microseconds
  EXPECT_EQ(q.database, "shop");
  EXPECT_EQ(q.command, "SELECT");
  EXPECT_EQ(q.role, "reader");
  EXPECT_EQ(q.tenant, "acme");
  EXPECT_EQ(q.rows, 1u);
  EXPECT_FALSE(q.plan.empty());
  EXPECT_TRUE(q.at.ends_with("Z")) << q.at;

  // A text the planner refuses, and a transaction, are recorded without a plan.
  EXPECT_TRUE(slow_query_of(*t.db, "shop", "SELECT * FROM nowhere", 5, run).plan.empty());
  run.with_plan = false;
  EXPECT_TRUE(slow_query_of(*t.db, "shop", "SELECT 1", 5, run).plan.empty());

  // The text has 8 + 4990 + 1 = 4999 characters, so the record keeps the first 4000 and loses the
  // closing quote.
  std::string long_text = "SELECT '" + std::string(4990, 'x') + "'";
  EXPECT_EQ(slow_query_of(*t.db, "shop", long_text, 5, run).sql, long_text.substr(0, 4000));
}

TEST(SlowQueries, JsonFormAndWindow) {
  SlowQuery q{"2026-01-02T03:04:05.000006Z", 100.5, "shop", "INSERT", "INSERT 1", "writer", std::nullopt, 2, {}};
  // Keys come out in alphabetical order, an absent tenant as null and an empty plan as [].
  EXPECT_EQ(slow_query_json(q),
            R"({"at":"2026-01-02T03:04:05.000006Z","command":"INSERT","database":"shop","ms":100.5,"plan":[],)"
            R"("role":"writer","rows":2,"sql":"INSERT 1","tenant":null})");
  q.plan = {"Seq Scan", "Filter"};
  q.tenant = "t";
  EXPECT_NE(slow_query_json(q).find(R"("plan":["Seq Scan","Filter"])"), std::string::npos);
  EXPECT_NE(slow_query_json(q).find(R"("tenant":"t"})"), std::string::npos);

  RequestStats s(100);
  // Texts "0" to "100" make 101 records; the oldest, "0", is pushed out, leaving "1" in front and
  // "100" at the back.
  for (int i = 0; i < 101; ++i) {
    SlowQuery one;
    one.sql = std::to_string(i);
    s.record_slow_query(std::move(one));
  }
  auto kept = s.slow_queries();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().sql, "1");
  EXPECT_EQ(kept.back().sql, "100");
}

}  // namespace
