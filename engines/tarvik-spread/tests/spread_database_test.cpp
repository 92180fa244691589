// The engine's handle of a spread database over real shares: statements run on the home
// member, rows land on the members that own their slots, and the distributed commit keeps
// concurrent transfers consistent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "member_world.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "tarvik-spread/shard_reader.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class SpreadDatabaseOverShares : public ::testing::Test {
 protected:
  void SetUp() override {
    for (MemberId id : {1, 2, 3}) world.add(id);
    std::vector<MemberId> slots(kSlotCount);
    for (std::size_t s = 0; s < kSlotCount; ++s) slots[s] = 1 + s % 3;
    for (MemberId id : {1, 2, 3}) {
      std::vector<std::uint8_t> owned(kSlotCount);
      for (std::size_t s = 0; s < kSlotCount; ++s) owned[s] = slots[s] == id;
      world.at(id).share->install_layout(1, owned, {}, {});
    }
    reader = std::make_shared<SpreadShardReader>("s", 1, slots, std::vector<MemberId>{}, 1, world.at(1).share, world.link());
    install_distributed_commit();
    db = core::SpreadDatabase::make(reader, nullptr, core::sql_statement_engine());
    admin.role = "admin";
    admin.admin = true;
  }
  void TearDown() override {
    db.reset();  // its queued audit entries are written while the commit is installed
    wait_for_sent_outcomes();  // the members are told before they go
    set_spread_commit(nullptr);
  }

  std::expected<StatementResult, SqlError> sql(const std::string& text) { return db->run_sql(admin, text); }
  std::int64_t one_int(const std::string& text) {
    auto r = sql(text);
    EXPECT_TRUE(r) << text << ": " << r.error().message;
    return r ? r->rows.at(0).at(0).as_int() : -1;
  }

  MemberWorld world;
  std::shared_ptr<SpreadShardReader> reader;
  std::shared_ptr<core::SpreadDatabase> db;
  Principal admin;
};

TEST_F(SpreadDatabaseOverShares, RowsLiveWithTheirSlotsOwners) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v text)"));
  std::string insert = "INSERT INTO t (id, v) VALUES ";
  for (int i = 0; i < 300; ++i) insert += (i ? ",(" : "(") + std::to_string(i) + ",'v" + std::to_string(i) + "')";
  ASSERT_TRUE(sql(insert));
  EXPECT_EQ(one_int("SELECT count(*) FROM t"), 300);
  EXPECT_EQ(sql("SELECT v FROM t WHERE id = 123")->rows.at(0).at(0).as_text(), "v123");
  ASSERT_TRUE(sql("UPDATE t SET v = 'changed' WHERE id < 10"));
  EXPECT_EQ(one_int("SELECT count(*) FROM t WHERE v = 'changed'"), 10);

  // Every member holds rows, and only rows of its own slots.
  for (MemberId m : {1, 2, 3}) {
    auto counts = *world.at(m).share->key_counts();
    std::uint64_t mine = 0, others = 0;
    for (std::size_t s = 0; s < kSlotCount; ++s) (1 + s % 3 == m ? mine : others) += counts[s];
    EXPECT_GT(mine, 0u) << m;
    EXPECT_EQ(others, 0u) << m;
    EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
  }
}

TEST_F(SpreadDatabaseOverShares, ConcurrentTransfersKeepTheTotal) {
  ASSERT_TRUE(sql("CREATE TABLE acct (id int PRIMARY KEY, bal int)"));
  std::string insert = "INSERT INTO acct (id, bal) VALUES ";
  for (int i = 0; i < 20; ++i) insert += (i ? ",(" : "(") + std::to_string(i) + ",100)";
  ASSERT_TRUE(sql(insert));

  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        const int from = (w * 7 + i) % 20, to = (w * 3 + i * 5 + 1) % 20;
        if (from == to) continue;
        auto r = db->run_statements(admin, {{"UPDATE acct SET bal = bal - 1 WHERE id = " + std::to_string(from), {}},
                                            {"UPDATE acct SET bal = bal + 1 WHERE id = " + std::to_string(to), {}}});
        if (r) ++done;
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_GT(done.load(), 0);
  EXPECT_EQ(one_int("SELECT sum(bal) FROM acct"), 2000);
  EXPECT_EQ(one_int("SELECT count(*) FROM acct"), 20);
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
}

// One INSERT ... SELECT of more rows than one batch of key reads holds and more bytes for each
// member than one call carries: each member is asked for the new keys a batch at a time and
// gets the writes in parts, every row lands once, and a row that fails late (a key already
// there) takes the whole statement back with it.
TEST_F(SpreadDatabaseOverShares, ABulkInsertGoesInBatchesAndFailsWhole) {
  ASSERT_TRUE(sql("CREATE TABLE bulk (id int PRIMARY KEY, pad text)"));
  const std::string rows = "SELECT g, repeat('p', 600) FROM generate_series(1, 12000) g";
  world.take_log();
  ASSERT_TRUE(sql("INSERT INTO bulk " + rows));
  std::map<std::string, int> calls;
  for (const auto& [m, what] : world.take_log()) ++calls[what];
  EXPECT_EQ(calls["Get"], 0);
  // Three batches of keys, each read from the two other members in one call apiece.
  EXPECT_EQ(calls["GetMany"], 6);
  EXPECT_GT(calls["Stage"], 2);
  EXPECT_EQ(calls["PrepareStaged"], 2);
  EXPECT_EQ(one_int("SELECT count(*) FROM bulk"), 12000);
  EXPECT_EQ(one_int("SELECT sum(id) FROM bulk"), 12000 * 12001 / 2);
  EXPECT_EQ(one_int("SELECT count(DISTINCT id) FROM bulk WHERE length(pad) = 600"), 12000);

  ASSERT_TRUE(sql("CREATE TABLE late (id int PRIMARY KEY, pad text)"));
  ASSERT_TRUE(sql("INSERT INTO late VALUES (11000, 'here first')"));
  auto failed = sql("INSERT INTO late " + rows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "23505") << failed.error().message;
  EXPECT_EQ(one_int("SELECT count(*) FROM late"), 1);
  for (MemberId m : {1, 2, 3}) {
    EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
    EXPECT_EQ(world.at(m).share->staged_count(), 0u) << m;
  }
}

// The calls of the last statements by request form, the log emptied.
std::map<std::string, int> calls_by_form(MemberWorld& world) {
  std::map<std::string, int> calls;
  for (const auto& [m, what] : world.take_log()) ++calls[what];
  return calls;
}

// An INSERT into a table with a second unique key and a foreign key reads the entries and the
// referenced rows of a batch at once; a statement whose rows break both keys, inside one batch
// and against stored rows, fails with the error of the first breaking row in statement order.
TEST_F(SpreadDatabaseOverShares, AKeyedInsertChecksItsKeysInBatchesAndNamesTheFirstFault) {
  ASSERT_TRUE(sql("CREATE TABLE parent (id int PRIMARY KEY)"));
  ASSERT_TRUE(sql("INSERT INTO parent SELECT g FROM generate_series(1, 100) g"));
  ASSERT_TRUE(sql("CREATE TABLE keyed (id int PRIMARY KEY, code text NOT NULL UNIQUE, "
                  "parent int REFERENCES parent (id))"));
  ASSERT_TRUE(sql("INSERT INTO keyed VALUES (0, 'stored', 1)"));
  world.take_log();
  ASSERT_TRUE(sql("INSERT INTO keyed SELECT g, 'c' || g, g % 100 + 1 FROM generate_series(1, 9000) g"));
  auto calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  EXPECT_EQ(calls["GetMany"], 6);  // three batches, each from the two other members
  EXPECT_EQ(one_int("SELECT count(*) FROM keyed"), 9001);

  // Over rows 20001..29000: `code` repeats an earlier row's, or the stored row's, at row `dup`;
  // `parent` is missing at row `orphan`.
  struct Case {
    int dup;
    bool dup_of_stored;
    int orphan;
    const char* code;
    const char* constraint;
  };
  for (const Case& c : {Case{20100, false, 20200, "23505", "keyed_code_key"},  // in one batch
                        Case{20300, false, 20200, "23503", "keyed_parent_fkey"},
                        Case{25000, true, 28000, "23505", "keyed_code_key"},  // a later batch
                        Case{28000, true, 25000, "23503", "keyed_parent_fkey"}}) {
    SCOPED_TRACE(c.dup);
    const std::string dup_code = c.dup_of_stored ? "'stored'" : "'c20001'";
    auto failed = sql("INSERT INTO keyed SELECT g, CASE WHEN g = " + std::to_string(c.dup) + " THEN " + dup_code +
                      " ELSE 'c' || g END, CASE WHEN g = " + std::to_string(c.orphan) +
                      " THEN 1000 ELSE g % 100 + 1 END FROM generate_series(20001, 29000) g");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_THAT(failed.error().message, ::testing::HasSubstr(std::string("constraint \"") + c.constraint + "\""));
    EXPECT_EQ(one_int("SELECT count(*) FROM keyed"), 9001);
  }
  for (MemberId m : {1, 2, 3}) EXPECT_EQ(world.at(m).share->staged_count(), 0u) << m;
}

// A DELETE of many rows looks for them and the entries it drops a batch at a time; an UPDATE
// that moves rows' keys between members and changes a unique key reads the keys it checks and
// drops so too, and a move onto a row not moved yet fails on the key as it would row by row.
TEST_F(SpreadDatabaseOverShares, UpdatesAndDeletesOfManyRowsReadInBatches) {
  ASSERT_TRUE(sql("CREATE TABLE moved (id int PRIMARY KEY, code text UNIQUE, n int)"));
  ASSERT_TRUE(sql("CREATE INDEX moved_n ON moved (n)"));
  ASSERT_TRUE(sql("INSERT INTO moved SELECT g, 'c' || g, g FROM generate_series(1, 6000) g"));
  world.take_log();
  auto updated = sql("UPDATE moved SET id = id + 100000, code = code || 'x' WHERE n > 1000");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->row_count, 5000);
  auto calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  // Two batches of rows found through the index on n, then the keys of the same two batches,
  // each from the two other members.
  EXPECT_EQ(calls["GetMany"], 8);
  EXPECT_EQ(one_int("SELECT count(*) FROM moved WHERE id > 100000 AND code LIKE '%x'"), 5000);
  EXPECT_EQ(one_int("SELECT sum(id) FROM moved"), 6000 * 6001 / 2 + 5000 * 100000);
  EXPECT_EQ(one_int("SELECT count(*) FROM moved WHERE id < 100000 AND id > 1000"), 0);

  auto onto = sql("UPDATE moved SET id = id + 1");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().code, "23505");
  EXPECT_THAT(onto.error().message, ::testing::HasSubstr("\"moved_pkey\""));
  auto taken = sql("UPDATE moved SET code = 'c2' WHERE n > 5000");
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message, ::testing::HasSubstr("\"moved_code_key\""));

  world.take_log();
  auto deleted = sql("DELETE FROM moved WHERE n % 3 = 0");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->row_count, 2000);
  calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  EXPECT_EQ(calls["GetMany"], 2);
  EXPECT_EQ(one_int("SELECT count(*) FROM moved"), 4000);
  EXPECT_EQ(one_int("SELECT count(*) FROM moved WHERE n % 3 = 0"), 0);
  for (MemberId m : {1, 2, 3}) EXPECT_EQ(world.at(m).share->staged_count(), 0u) << m;
}

// A DELETE of many parents reads the rows that reference a batch of them with one range read
// per foreign key and member and the rows found with one more, a level of cascades at a time;
// the rows it chose by a scan are not read again. Rows that a cascade takes before the
// statement reaches them are not counted, as row by row.
TEST_F(SpreadDatabaseOverShares, ADeleteReadsTheRowsReferencingABatchAtOnce) {
  ASSERT_TRUE(sql("CREATE TABLE p (id int PRIMARY KEY, name text)"));
  ASSERT_TRUE(sql("CREATE TABLE c (id int PRIMARY KEY, p int REFERENCES p (id) ON DELETE CASCADE)"));
  ASSERT_TRUE(sql("CREATE INDEX c_p ON c (p)"));
  ASSERT_TRUE(sql("CREATE TABLE g (id int PRIMARY KEY, c int REFERENCES c (id) ON DELETE CASCADE)"));
  ASSERT_TRUE(sql("CREATE INDEX g_c ON g (c)"));
  ASSERT_TRUE(sql("INSERT INTO p SELECT g, 'p' || g FROM generate_series(1, 3000) g"));
  ASSERT_TRUE(sql("INSERT INTO c SELECT g, g * 10 FROM generate_series(1, 300) g"));
  ASSERT_TRUE(sql("INSERT INTO g SELECT g, g * 2 FROM generate_series(1, 150) g"));
  world.take_log();
  ASSERT_TRUE(sql("SELECT * FROM p WHERE id <= 2000"));
  const int scan_of_p = calls_by_form(world)["Scan"];
  auto deleted = sql("DELETE FROM p WHERE id <= 2000");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->row_count, 2000);
  auto calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  // The index entries of c and of g, each from the two other members in one page, then the
  // rows of c and of g they point at.
  EXPECT_EQ(calls["Scan"], scan_of_p + 4);
  EXPECT_EQ(calls["GetMany"], 4);
  EXPECT_EQ(one_int("SELECT count(*) FROM p"), 1000);
  EXPECT_EQ(one_int("SELECT count(*) FROM c"), 100);
  EXPECT_EQ(one_int("SELECT min(p) FROM c"), 2010);
  EXPECT_EQ(one_int("SELECT count(*) FROM g"), 50);
  EXPECT_EQ(one_int("SELECT min(c) FROM g"), 202);

  // Parents and their children in one table, deleted by one statement inside one batch: the
  // first row's cascade takes every other row before the statement reaches it, and each row
  // the statement chose is counted.
  ASSERT_TRUE(sql("CREATE TABLE heap (id int PRIMARY KEY, up int REFERENCES heap (id) ON DELETE CASCADE)"));
  ASSERT_TRUE(sql("CREATE INDEX heap_up ON heap (up)"));
  ASSERT_TRUE(sql("INSERT INTO heap SELECT g, CASE WHEN g = 1 THEN NULL ELSE g / 2 END FROM generate_series(1, 3000) g"));
  ASSERT_TRUE(sql("INSERT INTO heap VALUES (5000, NULL), (5001, 5000)"));
  auto chain = sql("DELETE FROM heap WHERE id <= 1500 OR id = 5001");
  ASSERT_TRUE(chain) << chain.error().message;
  EXPECT_EQ(chain->row_count, 1501);
  EXPECT_EQ(one_int("SELECT count(*) FROM heap"), 1);
  for (MemberId m : {1, 2, 3}) EXPECT_EQ(world.at(m).share->staged_count(), 0u) << m;
}

// NO ACTION over a batch: where no row refers, the check is a range read per member and
// nothing more; where rows of two tables refer, the error names the foreign key of the first
// parent row in statement order that has a referencing row, inside a batch or a later one.
TEST_F(SpreadDatabaseOverShares, ANoActionCheckOfABatchNamesTheFirstReferencedRow) {
  ASSERT_TRUE(sql("CREATE TABLE np (id int PRIMARY KEY)"));
  ASSERT_TRUE(sql("CREATE TABLE na (id int PRIMARY KEY, p int REFERENCES np (id))"));
  ASSERT_TRUE(sql("CREATE INDEX na_p ON na (p)"));
  ASSERT_TRUE(sql("CREATE TABLE nb (id int PRIMARY KEY, p int REFERENCES np (id))"));  // searched whole
  ASSERT_TRUE(sql("INSERT INTO np SELECT g FROM generate_series(1, 9000) g"));
  world.take_log();
  ASSERT_TRUE(sql("SELECT * FROM np WHERE id > 6000"));
  const int scan_of_np = calls_by_form(world)["Scan"];
  auto none = sql("DELETE FROM np WHERE id > 6000");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->row_count, 3000);
  auto calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  EXPECT_EQ(calls["GetMany"], 0);
  EXPECT_EQ(calls["Scan"], scan_of_np + 4);  // the entries of na, the rows of nb
  EXPECT_EQ(one_int("SELECT count(*) FROM np"), 6000);

  struct Case {
    int a, b;  // the parents that rows of na and of nb refer to
    const char* constraint;
    const char* table;
  };
  for (const Case& c : {Case{2500, 1000, "nb_p_fkey", "nb"}, Case{1000, 2500, "na_p_fkey", "na"},
                        Case{5000, 4500, "nb_p_fkey", "nb"}, Case{1, 5999, "na_p_fkey", "na"}}) {
    SCOPED_TRACE(c.a);
    ASSERT_TRUE(sql("DELETE FROM na"));
    ASSERT_TRUE(sql("DELETE FROM nb"));
    ASSERT_TRUE(sql("INSERT INTO na VALUES (1, " + std::to_string(c.a) + ")"));
    ASSERT_TRUE(sql("INSERT INTO nb VALUES (1, " + std::to_string(c.b) + ")"));
    auto failed = sql("DELETE FROM np");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "23503");
    EXPECT_EQ(failed.error().message, std::string("update or delete on table \"np\" violates foreign key constraint \"") +
                                          c.constraint + "\" on table \"" + c.table + "\"");
    EXPECT_EQ(one_int("SELECT count(*) FROM np"), 6000);
  }
}

// SET NULL from two foreign keys of one child row, both of whose parents one statement
// deletes: the second action changes the row the first one left, as row by row; and a child
// that the statement itself deletes after its parent's action changed it is still found.
TEST_F(SpreadDatabaseOverShares, SetNullActionsOfABatchSeeTheStatementsOwnChanges) {
  ASSERT_TRUE(sql("CREATE TABLE sp (id int PRIMARY KEY)"));
  ASSERT_TRUE(sql("CREATE TABLE sc (id int PRIMARY KEY, a int REFERENCES sp (id) ON DELETE SET NULL, "
                  "b int REFERENCES sp (id) ON DELETE SET NULL, note text)"));
  ASSERT_TRUE(sql("CREATE INDEX sc_a ON sc (a)"));
  ASSERT_TRUE(sql("CREATE INDEX sc_b ON sc (b)"));
  ASSERT_TRUE(sql("INSERT INTO sp SELECT g FROM generate_series(1, 4000) g"));
  ASSERT_TRUE(sql("INSERT INTO sc SELECT g, g, g + 2000, 'n' || g FROM generate_series(1, 2000) g"));
  auto deleted = sql("DELETE FROM sp WHERE id % 2 = 0 OR id > 3000");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->row_count, 2500);
  EXPECT_EQ(one_int("SELECT count(*) FROM sc"), 2000);
  EXPECT_EQ(one_int("SELECT count(*) FROM sc WHERE a IS NULL"), 1000);
  EXPECT_EQ(one_int("SELECT count(*) FROM sc WHERE b IS NULL"), 1500);
  // Even rows lost both references, row 1001 (b = 3001) only b, row 1 neither.
  EXPECT_EQ(one_int("SELECT count(*) FROM sc WHERE a IS NULL AND b IS NULL"), 1000);
  EXPECT_EQ(one_int("SELECT count(*) FROM sc WHERE id = 1 AND a = 1 AND b = 2001"), 1);
  EXPECT_EQ(one_int("SELECT count(*) FROM sc WHERE a IS NULL AND note = 'n' || id"), 1000);
  EXPECT_EQ(one_int("SELECT count(*) FROM sc WHERE b = 3001"), 0);

  ASSERT_TRUE(sql("CREATE TABLE st (id int PRIMARY KEY, up int REFERENCES st (id) ON DELETE SET NULL)"));
  ASSERT_TRUE(sql("CREATE INDEX st_up ON st (up)"));
  ASSERT_TRUE(sql("INSERT INTO st SELECT g, CASE WHEN g = 1 THEN NULL ELSE g - 1 END FROM generate_series(1, 3000) g"));
  auto own = sql("DELETE FROM st WHERE id % 3 <> 0");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->row_count, 2000);
  EXPECT_EQ(one_int("SELECT count(*) FROM st"), 1000);
  EXPECT_EQ(one_int("SELECT count(*) FROM st WHERE up IS NULL"), 1000);
  for (MemberId m : {1, 2, 3}) EXPECT_EQ(world.at(m).share->staged_count(), 0u) << m;
}

// An UPDATE that moves many parents' keys reads the rows referencing a batch of them at once
// too, and ON UPDATE CASCADE carries the new keys to them.
TEST_F(SpreadDatabaseOverShares, AnUpdateOfReferencedKeysReadsTheReferencingRowsOfABatch) {
  ASSERT_TRUE(sql("CREATE TABLE up (id int PRIMARY KEY)"));
  ASSERT_TRUE(sql("CREATE TABLE uc (id int PRIMARY KEY, p int REFERENCES up (id) ON UPDATE CASCADE)"));
  ASSERT_TRUE(sql("CREATE INDEX uc_p ON uc (p)"));
  ASSERT_TRUE(sql("INSERT INTO up SELECT g FROM generate_series(1, 3000) g"));
  ASSERT_TRUE(sql("INSERT INTO uc SELECT g, g * 10 FROM generate_series(1, 300) g"));
  world.take_log();
  ASSERT_TRUE(sql("SELECT * FROM up WHERE id <= 2000"));
  const int scan_of_up = calls_by_form(world)["Scan"];
  auto moved = sql("UPDATE up SET id = id + 100000 WHERE id <= 2000");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->row_count, 2000);
  auto calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  // The parents' old and new keys, then the entries of uc_p and the rows they point at.
  EXPECT_EQ(calls["Scan"], scan_of_up + 2);
  EXPECT_EQ(calls["GetMany"], 4);
  EXPECT_EQ(one_int("SELECT count(*) FROM uc WHERE p > 100000"), 200);
  EXPECT_EQ(one_int("SELECT count(*) FROM uc JOIN up ON up.id = uc.p"), 300);
}

// An INSERT into a table without a primary key checks its unique entries and the rows its
// foreign key references a batch at a time, as one with a key does, and names the first fault.
TEST_F(SpreadDatabaseOverShares, AnInsertWithoutAPrimaryKeyChecksItsKeysInBatches) {
  ASSERT_TRUE(sql("CREATE TABLE lp (id int PRIMARY KEY)"));
  ASSERT_TRUE(sql("INSERT INTO lp SELECT g FROM generate_series(1, 100) g"));
  ASSERT_TRUE(sql("CREATE TABLE loose (n int UNIQUE, parent int REFERENCES lp (id), note text)"));
  world.take_log();
  ASSERT_TRUE(sql("INSERT INTO loose SELECT g, g % 100 + 1, 'n' || g FROM generate_series(1, 9000) g"));
  auto calls = calls_by_form(world);
  EXPECT_EQ(calls["Get"], 0);
  EXPECT_EQ(calls["GetMany"], 6);  // three batches, each from the two other members
  EXPECT_EQ(one_int("SELECT count(*) FROM loose"), 9000);
  EXPECT_EQ(one_int("SELECT sum(n) FROM loose"), 9000 * 9001 / 2);
  // Row `at` repeats `n`, of this statement's first row or of a stored one; row 9700 refers
  // to no parent.
  struct Case {
    int at, n;
    const char* code;
  };
  for (const Case& c : {Case{9500, 9001, "23505"}, Case{9600, 5000, "23505"}, Case{9750, 5000, "23503"}}) {
    auto failed = sql("INSERT INTO loose SELECT CASE WHEN g = " + std::to_string(c.at) + " THEN " + std::to_string(c.n) +
                      " ELSE g END, CASE WHEN g = 9700 THEN 1000 ELSE 1 END, '' FROM generate_series(9001, 9800) g");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code) << c.at;
  }
  ASSERT_TRUE(sql("INSERT INTO loose VALUES (NULL, 1, 'a'), (NULL, 1, 'b')"));
  EXPECT_EQ(one_int("SELECT count(*) FROM loose"), 9002);
}

// Interactive transactions hold the gate alone only until their writes are held on every
// member: the next one runs while the decision is written. Its reads of rows still held wait
// for the outcome, so transfers that meet each other's rows are never refused and keep the total.
TEST_F(SpreadDatabaseOverShares, InteractiveTransactionsOverlapAtTheDecisionAndNeverCollide) {
  ASSERT_TRUE(sql("CREATE TABLE acct (id int PRIMARY KEY, bal int)"));
  ASSERT_TRUE(sql("CREATE TABLE hist (id int, delta int)"));
  std::string insert = "INSERT INTO acct (id, bal) VALUES ";
  for (int i = 0; i < 6; ++i) insert += (i ? ",(" : "(") + std::to_string(i) + ",100)";
  ASSERT_TRUE(sql(insert));

  constexpr int kThreads = 4, kEach = 12;
  std::atomic<int> committed{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> clients;
  for (int c = 0; c < kThreads; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach && failures[c].empty(); ++i) {
        const int from = (c + i) % 6, to = (c * 2 + i + 1) % 6;
        auto tx = db->begin_interactive(admin, 10s);
        if (!tx) {
          failures[c] = tx.error().message;
          break;
        }
        for (const std::string& step :
             {"UPDATE acct SET bal = bal - 1 WHERE id = " + std::to_string(from),
              "UPDATE acct SET bal = bal + 1 WHERE id = " + std::to_string(to), std::string("SELECT sum(bal) FROM acct"),
              "INSERT INTO hist VALUES (" + std::to_string(from) + ", 1)"})
          if (auto r = tx->execute(step); !r) failures[c] = step + ": " + r.error().message;
        if (!failures[c].empty()) break;
        if (auto done = std::move(*tx).commit(); !done) failures[c] = "COMMIT: " + done.error().message;
        else ++committed;
      }
    });
  for (auto& t : clients) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(committed.load(), kThreads * kEach);
  wait_for_sent_outcomes();
  EXPECT_EQ(one_int("SELECT sum(bal) FROM acct"), 600);
  EXPECT_EQ(one_int("SELECT count(*) FROM hist"), kThreads * kEach);
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
}

// Where the decision is kept on another member, the gate is let go before that member is
// asked: the next transaction begins while the decision is on its way, and its read of a row
// the first one wrote waits for the outcome.
// Writes that wait for the gate behind an open interactive transaction stop waiting when their
// caller is stopped (its time limit, its client gone): they are answered 57014 at once, not
// after the gate's own limit, and nothing of them is written when the transaction ends. A
// single statement and a list of several alike.
TEST_F(SpreadDatabaseOverShares, WritesWaitingBehindAnInteractiveTransactionStopWithTheirCaller) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY)"));
  auto tx = db->begin_interactive(admin, 1s);
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (1)"));
  struct Case {
    std::vector<std::string> sqls;
    std::int64_t limit_ms;  // 0: stopped by a cancel instead
    const char* message;
  };
  const Case cases[] = {
      {{"INSERT INTO t VALUES (2)"}, 100, "canceling statement due to statement timeout"},
      {{"INSERT INTO t VALUES (3)", "INSERT INTO t VALUES (4)"}, 100, "canceling statement due to statement timeout"},
      {{"INSERT INTO t VALUES (5)", "INSERT INTO t VALUES (6)"}, 0, "canceling statement due to user request"},
  };
  for (const Case& c : cases) {
    core::StatementInterrupt interrupt;
    interrupt.limit_to(c.limit_ms);
    auto ran = std::async(std::launch::async, [&] {
      core::InterruptScope scope(&interrupt);
      std::vector<StatementInput> in;
      for (const auto& text : c.sqls) in.push_back({text, {}});
      return db->run_statements(admin, in);
    });
    if (!c.limit_ms) {
      std::this_thread::sleep_for(100ms);
      interrupt.request();
    }
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready) << c.sqls.front() << " waited out the gate";
    auto r = ran.get();
    ASSERT_FALSE(r) << c.sqls.front();
    EXPECT_EQ(r.error().code, "57014") << c.sqls.front();
    EXPECT_EQ(r.error().message, c.message) << c.sqls.front();
  }
  ASSERT_TRUE(std::move(*tx).commit());
  EXPECT_EQ(one_int("SELECT count(*) FROM t"), 1);
}

TEST_F(SpreadDatabaseOverShares, TheNextInteractiveTransactionBeginsBeforeTheDecision) {
  // Slot 0, which keeps the decisions, on member 2; the rest as before.
  std::vector<MemberId> slots(kSlotCount);
  for (std::size_t s = 0; s < kSlotCount; ++s) slots[s] = s == 0 ? 2 : s == 1 ? 1 : 1 + s % 3;
  for (MemberId id : {1, 2, 3}) {
    std::vector<std::uint8_t> owned(kSlotCount);
    for (std::size_t s = 0; s < kSlotCount; ++s) owned[s] = slots[s] == id;
    world.at(id).share->install_layout(1, owned, {}, {});
  }
  db.reset();
  reader = std::make_shared<SpreadShardReader>("s", 1, slots, std::vector<MemberId>{}, 1, world.at(1).share, world.link());
  db = core::SpreadDatabase::make(reader, nullptr, core::sql_statement_engine());
  ASSERT_TRUE(sql("CREATE TABLE acct (id int PRIMARY KEY, bal int)"));
  ASSERT_TRUE(sql("INSERT INTO acct (id, bal) VALUES (1, 100), (2, 100), (3, 100), (4, 100)"));

  // The first Decide waits for the release; the hook stays in place for the calls after.
  struct Held {
    std::promise<void> asked, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> once{false};
  };
  auto held = std::make_shared<Held>();
  wait_for_sent_outcomes();  // the hook is set while no call runs
  world.at(2).answer = [held](std::string_view req) -> std::optional<mesh::CallOutcome> {
    if (req.starts_with(R"({"Decide")") && !held->once.exchange(true)) {
      held->asked.set_value();
      held->released.wait_for(std::chrono::seconds(5));
    }
    return std::nullopt;
  };
  auto first = std::async(std::launch::async, [&]() -> std::string {
    auto tx = db->begin_interactive(admin, 1s);
    if (!tx) return tx.error().message;
    for (int id : {1, 2, 3, 4})
      if (auto r = tx->execute("UPDATE acct SET bal = bal + 10 WHERE id = " + std::to_string(id)); !r)
        return r.error().message;
    auto done = std::move(*tx).commit();
    return done ? "" : done.error().message;
  });
  ASSERT_EQ(held->asked.get_future().wait_for(5s), std::future_status::ready);
  auto second = db->begin_interactive(admin, 200ms);
  ASSERT_TRUE(second) << second.error().message;
  auto read = std::async(std::launch::async, [&] { return second->execute("SELECT sum(bal) FROM acct"); });
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
  held->release.set_value();
  EXPECT_EQ(first.get(), "");
  auto sum = read.get();
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->rows.at(0).at(0).as_int(), 440);
  EXPECT_TRUE(std::move(*second).commit());
}

// A statement waiting on a member that hangs stops when its caller is cancelled or its time
// limit passes (57014), as a statement of one server does, instead of waiting until the member
// is seen to be gone: a read, and a write whose vote is asked of the hung member on the
// committing thread (member 2) or on a thread of its own (member 3). The write is not applied
// anywhere, and no member is left holding it.
TEST_F(SpreadDatabaseOverShares, AStatementWaitingOnAHungMemberStopsWithItsCaller) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v int)"));
  ASSERT_TRUE(sql("INSERT INTO t SELECT g, 1 FROM generate_series(1, 30) g"));
  struct Case {
    MemberId hung;
    const char* hangs_at;
    const char* sql;
    std::int64_t limit_ms;  // 0: stopped by a cancel instead
    const char* message;
  };
  const Case cases[] = {
      {2, "{", "SELECT sum(v) FROM t", 0, "canceling statement due to user request"},
      {2, "{", "SELECT sum(v) FROM t", 200, "canceling statement due to statement timeout"},
      {2, R"({"Prepare")", "UPDATE t SET v = v + 1", 0, "canceling statement due to user request"},
      {3, R"({"Prepare")", "UPDATE t SET v = v + 1", 0, "canceling statement due to user request"},
      {3, R"({"Prepare")", "UPDATE t SET v = v + 1", 200, "canceling statement due to statement timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql) + " with member " + std::to_string(c.hung) + " hung at " + c.hangs_at);
    wait_for_sent_outcomes();  // the earlier commits' outcomes reach the member before it hangs
    world.at(c.hung).hangs_at = c.hangs_at;
    core::StatementInterrupt interrupt;
    interrupt.limit_to(c.limit_ms);
    auto ran = std::async(std::launch::async, [&] {
      core::InterruptScope scope(&interrupt);
      return sql(c.sql);
    });
    if (!c.limit_ms) {
      std::this_thread::sleep_for(200ms);
      interrupt.request();
    }
    // The member holds a call for ten seconds.
    const bool ended = ran.wait_for(5s) == std::future_status::ready;
    ASSERT_TRUE(ended) << "the statement waited for the hung member";
    auto r = ran.get();
    world.at(c.hung).hangs_at.clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "57014");
    EXPECT_EQ(r.error().message, c.message);
    wait_for_sent_outcomes();
    EXPECT_EQ(one_int("SELECT sum(v) FROM t"), 30);
    for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
  }
}

// A commit waits first for the outcomes of earlier commits still on their way to the members it
// asks; one held up at a member that does not answer would hold it until the member is given
// up on. The waiting commit's cancel or time limit ends it (57014), it is not applied, and the
// earlier commit, answered already, lands once its outcome arrives.
TEST_F(SpreadDatabaseOverShares, ACommitWaitingForAnOutcomeOnItsWayStopsWithItsCaller) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v int)"));
  ASSERT_TRUE(sql("INSERT INTO t SELECT g, 1 FROM generate_series(1, 30) g"));
  wait_for_sent_outcomes();
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void let_through() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Member 2 holds every outcome it is sent until the gate opens, then carries it out. The gate
  // opens however the test ends.
  auto gate = std::make_shared<Gate>();
  world.at(2).answer = [gate](std::string_view request) -> std::optional<mesh::CallOutcome> {
    if (request.starts_with(R"({"Commit")")) {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return std::nullopt;
  };
  const std::unique_ptr<Gate, void (*)(Gate*)> opened_at_the_end(gate.get(), [](Gate* g) { g->let_through(); });
  ASSERT_TRUE(sql("UPDATE t SET v = v + 1"));  // answered; its outcome is held at member 2

  const struct {
    std::int64_t limit_ms;  // 0: stopped by a cancel instead
    const char* message;
  } cases[] = {{0, "canceling statement due to user request"}, {200, "canceling statement due to statement timeout"}};
  int next_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    core::StatementInterrupt interrupt;
    interrupt.limit_to(c.limit_ms);
    // New rows on every member: nothing the held outcome holds is read on the way to the commit.
    const std::string insert = "INSERT INTO t SELECT g, 1 FROM generate_series(" + std::to_string(next_id) + ", " +
                               std::to_string(next_id + 29) + ") g";
    next_id += 100;
    auto ran = std::async(std::launch::async, [&] {
      core::InterruptScope scope(&interrupt);
      return sql(insert);
    });
    if (!c.limit_ms) {
      std::this_thread::sleep_for(200ms);
      interrupt.request();
    }
    const bool ended = ran.wait_for(3s) == std::future_status::ready;
    if (!ended) gate->let_through();  // so that the commit ends and the test can report
    ASSERT_TRUE(ended) << "the commit waited for the earlier outcome";
    auto r = ran.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "57014");
    EXPECT_EQ(r.error().message, c.message);
  }
  gate->let_through();
  wait_for_sent_outcomes();
  world.at(2).answer = nullptr;
  EXPECT_EQ(one_int("SELECT count(*) FROM t"), 30);
  EXPECT_EQ(one_int("SELECT sum(v) FROM t"), 60);
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty()) << m;
}

// A commit sent to the one member it writes to, whose answer is lost: the member applied it,
// so the client is told the outcome is not known (08007), never to run it again, and the
// statement is not run again in its place, which would apply it twice. Autocommit and an
// interactive transaction alike.
TEST_F(SpreadDatabaseOverShares, ACommitToOneMemberWhoseAnswerIsLostIsNeverRunAgain) {
  // Every slot on member 2, so that a write (its change records too) goes to member 2 alone.
  const std::vector<MemberId> slots(kSlotCount, 2);
  world.at(1).share->install_layout(1, std::vector<std::uint8_t>(kSlotCount, 0), {}, {});
  world.at(2).share->install_layout(1, std::vector<std::uint8_t>(kSlotCount, 1), {}, {});
  world.at(3).share->install_layout(1, std::vector<std::uint8_t>(kSlotCount, 0), {}, {});
  db.reset();
  reader = std::make_shared<SpreadShardReader>("s", 1, slots, std::vector<MemberId>{}, 1, world.at(1).share, world.link());
  db = core::SpreadDatabase::make(reader, nullptr, core::sql_statement_engine());
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v int)"));
  ASSERT_TRUE(sql("INSERT INTO t VALUES (1, 0)"));
  for (const bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "autocommit");
    world.at(2).loses_answers_to = R"({"CommitOne")";
    std::expected<void, SqlError> done;
    if (interactive) {
      auto tx = db->begin_interactive(admin, 1s);
      ASSERT_TRUE(tx) << tx.error().message;
      ASSERT_TRUE(tx->execute("UPDATE t SET v = v + 1 WHERE id = 1"));
      if (auto c = std::move(*tx).commit(); !c) done = std::unexpected(c.error());
    } else if (auto r = sql("UPDATE t SET v = v + 1 WHERE id = 1"); !r) {
      done = std::unexpected(r.error());
    }
    world.at(2).loses_answers_to.clear();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "08007") << done.error().message;
    EXPECT_EQ(done.error().message, "the outcome is not known; check before running it again");
  }
  EXPECT_EQ(one_int("SELECT v FROM t WHERE id = 1"), 2);
}

// Concurrent admin statements that write nothing each leave their audit entry, and none of
// them fails for colliding with another's append: the appender writes them in batches.
TEST_F(SpreadDatabaseOverShares, ConcurrentAdminReadsAllLeaveTheirAuditEntries) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v int)"));
  ASSERT_TRUE(sql("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)"));
  const std::size_t before = db->audit_entries(10000)->size();
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kThreads; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        auto r = db->run_sql(admin, "SELECT v FROM t WHERE id = " + std::to_string(1 + (c + i) % 3) + " -- " +
                                        std::to_string(c) + "/" + std::to_string(i));
        if (!r) ++failures;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto entries = db->audit_entries(10000);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), before + kThreads * kEach);
  // Newest first, numbered without a gap, each statement's text once.
  std::set<std::string> texts;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].seq, entries->size() - i);
    if (i >= kThreads * kEach) continue;
    const auto* text = (*entries)[i].detail.find("sql");
    ASSERT_TRUE(text && text->is_string()) << i;
    texts.insert(text->as_string());
  }
  EXPECT_EQ(texts.size(), std::size_t{kThreads * kEach});
}

// Entries of admin reads are queued and the reads answer before them: every entry of each
// session still arrives, in the order the session ran its statements, and a handle that goes
// away at once writes what it queued before it closes.
TEST_F(SpreadDatabaseOverShares, AdminReadEntriesArriveInSessionOrderAndAreWrittenOnClose) {
  ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v int)"));
  ASSERT_TRUE(sql("INSERT INTO t VALUES (1, 10), (2, 20)"));
  const std::size_t before = db->audit_entries(10000)->size();
  constexpr int kSessions = 6, kEach = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> sessions;
  for (int c = 0; c < kSessions; ++c)
    sessions.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        if (!db->run_sql(admin, "SELECT v FROM t WHERE id = 1 -- " + std::to_string(c) + "/" + std::to_string(i)))
          ++failures;
    });
  for (auto& t : sessions) t.join();
  EXPECT_EQ(failures.load(), 0);
  db.reset();  // no read through this handle first: closing it writes its queue

  auto again = core::SpreadDatabase::make(reader, nullptr, core::sql_statement_engine());
  auto entries = again->audit_entries(10000);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), before + kSessions * kEach);
  std::map<int, std::vector<int>> order;  // session -> its statements, oldest entry first
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const auto* text = it->detail.find("sql");
    if (!text || !text->is_string()) continue;
    const std::string& s = text->as_string();
    const auto mark = s.find(" -- ");
    if (mark == std::string::npos) continue;
    const int c = std::stoi(s.substr(mark + 4));
    order[c].push_back(std::stoi(s.substr(s.find('/', mark) + 1)));
  }
  ASSERT_EQ(order.size(), std::size_t{kSessions});
  std::vector<int> expected(kEach);
  for (int i = 0; i < kEach; ++i) expected[i] = i;
  for (const auto& [c, seen] : order) EXPECT_EQ(seen, expected) << "session " << c;
}

// Reads that write nothing: the member of a last point read is not asked again, the members of
// earlier reads are, and a row that changed behind an earlier read refuses the commit.
class ReadOnlyOverShares : public SpreadDatabaseOverShares {
 protected:
  void SetUp() override {
    SpreadDatabaseOverShares::SetUp();
    ASSERT_TRUE(sql("CREATE TABLE t (id int PRIMARY KEY, v int)"));
    std::string insert = "INSERT INTO t (id, v) VALUES ";
    for (int i = 0; i < 30; ++i) insert += (i ? ",(" : "(") + std::to_string(i) + ",0)";
    ASSERT_TRUE(sql(insert));
    // A role of its own: the admin's reads leave audit entries, which are writes.
    ASSERT_TRUE(sql("ALTER TABLE t DISABLE ROW LEVEL SECURITY"));
    ASSERT_TRUE(sql("GRANT SELECT ON t TO reader"));
    user.role = "reader";
    // The member that serves each row: the one the row's read goes to (none logged is member 1).
    for (int id = 0; id < 30; ++id) {
      world.take_log();
      ASSERT_TRUE(db->run_sql(user, "SELECT v FROM t WHERE id = " + std::to_string(id)));
      MemberId at = 1;
      for (const auto& [m, what] : world.take_log())
        if (what == "Get") at = m;
      if (!on.contains(at)) on[at] = id;
    }
    ASSERT_EQ(on.size(), 3u);
    other = core::SpreadDatabase::make(reader, nullptr, core::sql_statement_engine());
  }
  std::string select(MemberId m) { return "SELECT v FROM t WHERE id = " + std::to_string(on.at(m)); }

  Principal user;
  std::map<MemberId, int> on;  // one row served by each member
  std::shared_ptr<core::SpreadDatabase> other;  // another client, with a gate of its own
};

TEST_F(ReadOnlyOverShares, APointReadIsOneCallAndEarlierReadsAreValidatedOncePerMember) {
  world.take_log();
  ASSERT_TRUE(db->run_sql(user, select(2)));
  EXPECT_EQ(world.take_log(), (std::vector<std::pair<MemberId, std::string>>{{2, "Get"}}));

  auto tx = db->begin_interactive(user, 1s);
  ASSERT_TRUE(tx);
  // Rows read again are answered from the first read; the last read, here of this member's
  // own row, is not asked about again.
  for (MemberId m : {2, 3, 2, 3, 1}) ASSERT_TRUE(tx->execute(select(m)));
  EXPECT_EQ(world.take_log(), (std::vector<std::pair<MemberId, std::string>>{{2, "Get"}, {3, "Get"}}));
  ASSERT_TRUE(std::move(*tx).commit());
  EXPECT_EQ(world.take_log(), (std::vector<std::pair<MemberId, std::string>>{{2, "Validate"}, {3, "Validate"}}));
}

TEST_F(ReadOnlyOverShares, ARowChangedBehindAnEarlierReadRefusesTheCommit) {
  struct Case {
    const char* what;
    MemberId changed;  // the member whose row another client updates between the reads
    bool refused;
  };
  for (const Case& c : {Case{"the first read's row", 2, true}, Case{"the last read's row, before it", 3, false},
                        Case{"a row not read", 1, false}}) {
    auto tx = db->begin_interactive(user, 1s);
    ASSERT_TRUE(tx) << c.what;
    ASSERT_TRUE(tx->execute(select(2))) << c.what;
    auto changed = other->run_sql(admin, "UPDATE t SET v = v + 1 WHERE id = " + std::to_string(on.at(c.changed)));
    ASSERT_TRUE(changed) << c.what << ": " << changed.error().message;
    ASSERT_TRUE(tx->execute(select(3))) << c.what;
    auto done = std::move(*tx).commit();
    EXPECT_EQ(!done, c.refused) << c.what;
    if (!done) {
      EXPECT_EQ(done.error().code, "40001") << c.what;
      EXPECT_EQ(done.error().message, "could not serialize access because of a concurrent change; run the transaction again");
    }
  }
}

}  // namespace
}  // namespace tarvik::spread
