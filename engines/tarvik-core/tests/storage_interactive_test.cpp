#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sql_fixture.hpp"
#include "storage_test_util.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
using namespace std::chrono_literals;

namespace {

class InteractiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::make(fresh_store(dir), nullptr, test_executor());
  }
  InteractiveTx begin() { return InteractiveTx::begin(db, user, 10s).value(); }
  std::optional<std::string> get(const std::string& k) {
    return db->begin_snapshot().value().get("t", k).value();
  }
  TempDir dir;
  std::shared_ptr<Database> db;
  Principal user;
};

}  // namespace

TEST_F(InteractiveTest, HoldsTheWriterSlotUntilItEnds) {
  InteractiveTx tx = begin();
  ASSERT_TRUE(tx.execute("PUT a 1"));
  EXPECT_EQ(tx.execute("GET a").value().rows.size(), 1u);  // sees its own change
  EXPECT_EQ(get("a"), std::nullopt);                        // readers do not
  auto second = InteractiveTx::begin(db, user, 50ms);
  EXPECT_EQ(second.error().code, "55P03");
  EXPECT_EQ(second.error().message, "another transaction is holding the database's write lock; try again");
  // A waiting BEGIN gets the slot once the first one commits.
  auto waiter = std::async(std::launch::async, [&] { return InteractiveTx::begin(db, user, 10s); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::move(tx).commit());
  auto got = waiter.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(get("a"), "1");
  ASSERT_TRUE(std::move(*got).rollback());
}

// A BEGIN waiting for the slot stops when its caller's cancel comes or its time limit passes,
// rather than at the end of its own wait, and holds nothing afterwards.
TEST_F(InteractiveTest, AWaitingBeginStopsAtItsCallersCancelOrTimeLimit) {
  InteractiveTx tx = begin();
  struct Case {
    std::int64_t limit_ms;
    bool cancel;
    const char* message;
  };
  for (const Case& c : {Case{50, false, "canceling statement due to statement timeout"},
                        Case{0, true, "canceling statement due to user request"}}) {
    StatementInterrupt interrupt;
    interrupt.limit_to(c.limit_ms);
    auto waiter = std::async(std::launch::async, [&] {
      InterruptScope scope(&interrupt);
      return InteractiveTx::begin(db, user, 10s);
    });
    if (c.cancel) {
      while (db->store().waiting_writers() == 0) std::this_thread::sleep_for(1ms);
      interrupt.request();
    }
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << c.message;
    auto got = waiter.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "57014");
    EXPECT_EQ(got.error().message, c.message);
  }
  ASSERT_TRUE(std::move(tx).rollback());
  auto next = InteractiveTx::begin(db, user, 50ms);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(std::move(*next).rollback());
}

TEST_F(InteractiveTest, FailedTransactionRefusesWorkAndWritesNothing) {
  InteractiveTx tx = begin();
  ASSERT_TRUE(tx.execute("PUT a 1"));
  EXPECT_EQ(tx.execute("FAIL 23505").error().code, "23505");
  EXPECT_TRUE(tx.failed());
  auto e = tx.execute("GET a");
  EXPECT_EQ(e.error().code, "25P02");
  EXPECT_EQ(e.error().message, "current transaction is aborted, commands ignored until end of transaction block");
  auto c = std::move(tx).commit();
  EXPECT_EQ(c.error().message, "the transaction failed and was rolled back");
  EXPECT_EQ(get("a"), std::nullopt);
  EXPECT_TRUE(InteractiveTx::begin(db, user, 0ms).has_value());  // the slot came back
}

TEST_F(InteractiveTest, RollbackToSavepointRecoversFromAFailure) {
  InteractiveTx tx = begin();
  ASSERT_TRUE(tx.execute("PUT a 1"));
  ASSERT_TRUE(tx.execute("SAVEPOINT sp"));
  ASSERT_TRUE(tx.execute("PUT b 1"));
  EXPECT_FALSE(tx.execute("FAIL 23505"));
  EXPECT_EQ(tx.execute("ROLLBACK TO sp").value().command, "ROLLBACK");
  EXPECT_FALSE(tx.failed());
  ASSERT_TRUE(tx.execute("PUT c 1"));
  auto seq = std::move(tx).commit().value().change_seq;
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(get("b"), std::nullopt);
  EXPECT_EQ(get("c"), "1");
  // The change records of the rolled-back part are gone too.
  EXPECT_EQ(seq, 2u);
  auto changes = db->read_changes(0, 10).value();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].new_row->find("k")->as_string(), "c");
}

TEST_F(InteractiveTest, SavepointNamesAndStacking) {
  InteractiveTx tx = begin();
  ASSERT_TRUE(tx.execute("SAVEPOINT a"));
  ASSERT_TRUE(tx.execute("PUT one 1"));
  ASSERT_TRUE(tx.execute("SAVEPOINT a"));
  ASSERT_TRUE(tx.execute("PUT two 1"));
  ASSERT_TRUE(tx.execute("ROLLBACK TO a"));  // the newer "a"
  EXPECT_EQ(tx.execute("GET one").value().rows.size(), 1u);
  EXPECT_EQ(tx.execute("GET two").value().rows.size(), 0u);
  ASSERT_TRUE(tx.execute("ROLLBACK TO a"));  // survives its own rollback
  ASSERT_TRUE(tx.execute("RELEASE a"));      // releases the newer one
  ASSERT_TRUE(tx.execute("ROLLBACK TO a"));  // reaches the older
  EXPECT_EQ(tx.execute("GET one").value().rows.size(), 0u);
  ASSERT_TRUE(tx.execute("RELEASE a"));
  auto missing = tx.execute("RELEASE a");
  EXPECT_EQ(missing.error().code, "3B001");
  EXPECT_EQ(missing.error().message, "savepoint \"a\" does not exist");
  EXPECT_FALSE(tx.failed());  // a refused savepoint command does not fail the transaction
  ASSERT_TRUE(std::move(tx).rollback());
}

TEST_F(InteractiveTest, RefusedStatementsLeaveTheTransactionOpen) {
  InteractiveTx tx = begin();
  EXPECT_EQ(tx.execute("NOPE").error().code, "42601");
  EXPECT_EQ(tx.execute("COMMIT").error().message, "use the transaction's own commit and rollback");
  EXPECT_EQ(tx.execute("BEGIN").error().code, "42601");
  EXPECT_EQ(tx.execute("GET a; GET b").error().code, "42601");
  EXPECT_FALSE(tx.failed());
  ASSERT_TRUE(tx.execute("PUT a 1"));
  EXPECT_EQ(tx.execute("EXPLAIN GET a").value().rows.at(0)[0].as_text(), "Plan GET a");
  ASSERT_TRUE(std::move(tx).commit());
  EXPECT_EQ(get("a"), "1");
}

TEST_F(InteractiveTest, CommitWithoutChangesWritesPendingAuditButWakesNobody) {
  std::vector<std::uint64_t> woken;
  db->notify_hub().subscribe([&](std::uint64_t s) { woken.push_back(s); });
  Principal admin;
  admin.admin = true;
  {
    std::lock_guard lock(db->parts().pending_audit->mutex);
    db->parts().pending_audit->entries.push_back({admin, {AuditNote{"key.create", JsonValue(JsonObject())}}});
  }
  InteractiveTx tx = begin();
  ASSERT_TRUE(tx.execute("GET a"));
  EXPECT_EQ(std::move(tx).commit().value().change_seq, std::nullopt);
  EXPECT_TRUE(woken.empty());
  EXPECT_EQ(db->begin_snapshot().value().scan_tree("audit").value().size(), 1u);
}

TEST_F(InteractiveTest, QueuedWritesWaitForTheTransaction) {
  InteractiveTx tx = begin();
  ASSERT_TRUE(tx.execute("PUT a 1"));
  auto queued = std::async(std::launch::async, [&] { return db->run_sql(user, "ADD a 1"); });
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(std::move(tx).commit());
  ASSERT_TRUE(queued.get());
  EXPECT_EQ(get("a"), "2");
}

TEST_F(InteractiveTest, BeginAfterTheMoveIsRefused) {
  commit_queue(*db).moved = true;
  EXPECT_EQ(InteractiveTx::begin(db, user, 10s).error().code, "40001");
}

// A BEGIN already waiting for the slot when a move into the cluster starts: the move copies the
// store first, so the BEGIN that gets the slot after it must be refused, or its commit would
// land only in the old file.
TEST_F(InteractiveTest, BeginWaitingWhenTheMoveStartsIsRefused) {
  auto held = db->store().begin_write();
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return InteractiveTx::begin(db, user, 10s); });
  for (int i = 0; i < 500 && db->store().waiting_writers() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(db->store().waiting_writers(), 1u);
  commit_queue(*db).moved = true;
  held->abort();
  auto got = waiter.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "40001");
}

namespace {

// The statements of one interactive transaction, begun as `begin` says as a PostgreSQL session
// begins it, each with the outcome it must have: "" for success, else its SQLSTATE and, when
// it matters, its message.
struct ModeCase {
  const char* begin;
  std::vector<std::pair<const char*, const char*>> steps;
  bool commits;
  const char* ids_after;  // the ids of t once the transaction ended (the cases of a test share t)
};

class ReadOnlyTransactionTest : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    run("CREATE TABLE t (id int PRIMARY KEY)");
    run("INSERT INTO t VALUES (1)");
    run("CREATE FUNCTION f_ins(i int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN INSERT INTO t VALUES (i); RETURN i; END $$");
    run("CREATE FUNCTION f_sql(i int) RETURNS int LANGUAGE sql AS $$ INSERT INTO t VALUES (i) RETURNING id $$");
    run("CREATE PROCEDURE p_ins(i int) LANGUAGE plpgsql AS $$ BEGIN INSERT INTO t VALUES (i); END $$");
    run("CREATE FUNCTION f_read() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN (SELECT count(*) FROM t); END $$");
    run("CREATE PROCEDURE p_read() LANGUAGE plpgsql AS $$ BEGIN PERFORM count(*) FROM t; END $$");
  }

  void check(const ModeCase& c) {
    SCOPED_TRACE(c.begin);
    InteractiveTx tx = InteractiveTx::begin(db, admin, 10s).value();
    if (db->statements().parse_one_statement(c.begin).value().read_only.value_or(false)) tx.set_read_only();
    for (const auto& [sql, expect] : c.steps) {
      auto r = tx.execute(sql);
      const std::string want = expect;
      if (want.empty()) {
        EXPECT_TRUE(r.has_value()) << sql << " -> " << (r ? "" : r.error().code + " " + r.error().message);
        continue;
      }
      ASSERT_FALSE(r.has_value()) << sql << " succeeded";
      EXPECT_EQ(r.error().code, want.substr(0, 5)) << sql << " -> " << r.error().message;
      if (want.size() > 6) EXPECT_EQ(r.error().message, want.substr(6)) << sql;
    }
    EXPECT_EQ(std::move(tx).commit().has_value(), c.commits);
    std::string ids;
    for (const auto& row : run("SELECT id FROM t ORDER BY id").rows) ids += (ids.empty() ? "" : ",") + row[0].to_text();
    EXPECT_EQ(ids, c.ids_after);
  }
};

}  // namespace

// Whatever makes a write inside a READ ONLY transaction, a function, a procedure or a DO block,
// the write is refused and nothing of the transaction is kept; what only reads still runs.
TEST_F(ReadOnlyTransactionTest, WritesThroughRoutinesAreRefused) {
  const std::string refused = "25006 cannot change data in a read-only transaction";
  const ModeCase cases[] = {
      {"BEGIN READ ONLY", {{"SELECT f_ins(2)", refused.c_str()}}, false, "1"},
      {"BEGIN READ ONLY", {{"SELECT id FROM t WHERE f_sql(3) > 0", "25006"}}, false, "1"},
      {"BEGIN READ ONLY", {{"CALL p_ins(4)", "25006"}}, false, "1"},
      {"BEGIN READ ONLY", {{"DO $$ BEGIN INSERT INTO t VALUES (5); END $$", "25006"}}, false, "1"},
      // A handler may take the refusal, as in PostgreSQL; the write still never happened.
      {"BEGIN READ ONLY",
       {{"DO $$ BEGIN INSERT INTO t VALUES (6); EXCEPTION WHEN others THEN NULL; END $$", ""}},
       true,
       "1"},
      {"BEGIN READ ONLY",
       {{"SELECT f_read()", ""}, {"CALL p_read()", ""}, {"SAVEPOINT a", ""}, {"ROLLBACK TO a", ""}, {"RELEASE a", ""}},
       true,
       "1"},
      {"BEGIN READ ONLY", {{"INSERT INTO t VALUES (7)", "25006 cannot execute INSERT in a read-only transaction"}}, false, "1"},
      {"BEGIN READ ONLY", {{"TRUNCATE t", "25006 cannot execute TRUNCATE TABLE in a read-only transaction"}}, false, "1"},
  };
  for (const auto& c : cases) check(c);
}

// SET TRANSACTION turns the transaction READ ONLY at any time, and back to READ WRITE only
// before its first query and outside a savepoint (25001); rolling back to a savepoint brings
// back the mode it had there.
TEST_F(ReadOnlyTransactionTest, SetTransactionChangesTheAccessMode) {
  const ModeCase cases[] = {
      {"BEGIN", {{"SET TRANSACTION READ ONLY", ""}, {"INSERT INTO t VALUES (2)", "25006"}}, false, "1"},
      {"BEGIN",
       {{"INSERT INTO t VALUES (3)", ""},
        {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", ""},
        {"SELECT f_ins(4)", "25006"}},
       false,
       "1"},
      {"START TRANSACTION READ ONLY",
       {{"SHOW statement_timeout", ""}, {"SET TRANSACTION READ WRITE", ""}, {"INSERT INTO t VALUES (5)", ""}},
       true,
       "1,5"},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE READ ONLY",
       {{"SELECT 1", ""}, {"SET TRANSACTION READ WRITE", "25001 transaction read-write mode must be set before any query"}},
       false,
       "1,5"},
      {"BEGIN READ ONLY",
       {{"SAVEPOINT a", ""},
        {"SET TRANSACTION READ WRITE", "25001 cannot set transaction read-write mode inside a read-only transaction"}},
       false,
       "1,5"},
      {"BEGIN",
       {{"SAVEPOINT a", ""},
        {"SET TRANSACTION READ ONLY", ""},
        {"INSERT INTO t VALUES (6)", "25006"},
        {"ROLLBACK TO a", ""},
        {"INSERT INTO t VALUES (7)", ""}},
       true,
       "1,5,7"},
      {"BEGIN", {{"SET LOCAL transaction_read_only = on", ""}, {"SELECT f_sql(9)", "25006"}}, false, "1,5,7"},
      {"BEGIN READ WRITE", {{"SET TRANSACTION READ ONLY", ""}, {"SET TRANSACTION READ WRITE", ""}, {"SELECT f_ins(8)", ""}}, true, "1,5,7,8"},
  };
  for (const auto& c : cases) check(c);
}

// Statements that change nothing stored answer in a read-only transaction as they do outside
// one (not supported yet), never as writes refused.
TEST_F(ReadOnlyTransactionTest, StatementsThatChangeNothingStoredAreNotRefusedAsWrites) {
  const ModeCase cases[] = {
      {"BEGIN READ ONLY", {{"LISTEN ch", "0A000 LISTEN is not supported yet"}}, false, "1"},
      {"BEGIN READ ONLY", {{"UNLISTEN *", "0A000"}}, false, "1"},
      {"BEGIN READ ONLY", {{"NOTIFY ch, 'x'", "0A000"}}, false, "1"},
      {"BEGIN READ ONLY", {{"PREPARE p AS SELECT 1", "0A000"}}, false, "1"},
      {"BEGIN READ ONLY", {{"PREPARE w AS INSERT INTO t VALUES (2)", "0A000"}}, false, "1"},
      {"BEGIN READ ONLY", {{"EXECUTE p", "0A000"}}, false, "1"},
      {"BEGIN READ ONLY", {{"DEALLOCATE p", "0A000"}}, false, "1"},
  };
  for (const auto& c : cases) check(c);
}
