#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_cluster.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "tarvik-storage/sequence_blocks.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-storage/spread_overlay.hpp"
#include "tarvik-storage/storage_tx.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
using namespace std::chrono_literals;

namespace {

const KeyCheck& key_check(const SpreadRead& r) { return std::get<KeyCheck>(r.check); }
const RangeCheck& range_check(const SpreadRead& r) { return std::get<RangeCheck>(r.check); }

std::vector<std::string> visit_keys(SpreadOverlay& o, const std::string& tree, bool reverse,
                                    std::size_t stop_after = SIZE_MAX) {
  std::vector<std::string> keys;
  auto r = o.visit(tree, Bound::unbounded(), Bound::unbounded(), reverse, [&](const std::string& k, const std::string&) {
    keys.push_back(k);
    return keys.size() < stop_after;
  });
  EXPECT_TRUE(r.has_value());
  return keys;
}

}  // namespace

TEST(SpreadOverlay, LookupsLogWhatTheMemberHeldAndOwnWritesLogNothing) {
  auto layout = two_member_layout();
  layout->members_by_id[1]->trees["data"]["b"] = "stored";
  SpreadOverlay o(layout, std::make_shared<SequenceBlockCache>());

  EXPECT_EQ(*o.lookup("data", "b"), std::optional<std::string>("stored"));
  EXPECT_EQ(*o.lookup("data", "a"), std::nullopt);  // 'a' is odd: member 2
  ASSERT_EQ(o.read_log().size(), 2u);
  EXPECT_EQ(o.read_log()[0].member, 1u);
  EXPECT_EQ(key_check(o.read_log()[0]).hash, check_hash("stored"));
  EXPECT_EQ(o.read_log()[1].member, 2u);
  EXPECT_FALSE(key_check(o.read_log()[1]).hash.has_value());

  o.record("data", "b", std::nullopt);
  EXPECT_EQ(*o.lookup("data", "b"), std::nullopt);
  EXPECT_EQ(o.read_log().size(), 2u);

  layout->members_by_id[2]->down = true;
  EXPECT_EQ(o.lookup("data", "c").error().code, "08006");
  EXPECT_EQ(o.read_log().size(), 2u);
}

TEST(SpreadOverlay, VisitsMergeMembersAndWriteSetInBothDirections) {
  auto layout = two_member_layout();
  for (std::string k : {"b", "d", "f"}) layout->members_by_id[1]->trees["data"][k] = "m1";
  for (std::string k : {"a", "c", "e"}) layout->members_by_id[2]->trees["data"][k] = "m2";
  SpreadOverlay o(layout, std::make_shared<SequenceBlockCache>());
  o.record("data", "c", std::string("mine"));  // replaces the member's value
  o.record("data", "d", std::nullopt);         // hides the member's key
  o.record("data", "cc", std::string("new"));  // lands at its sorted place

  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(o.visit("data", Bound::unbounded(), Bound::unbounded(), false, [&](const std::string& k, const std::string& v) {
    seen.emplace_back(k, v);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"a", "m2"}, {"b", "m1"}, {"c", "mine"}, {"cc", "new"}, {"e", "m2"}, {"f", "m1"}}));
  ASSERT_EQ(o.read_log().size(), 2u);  // one range per member
  Hash16 forward = range_check(o.read_log()[0]).hash.value();

  EXPECT_EQ(visit_keys(o, "data", true), (std::vector<std::string>{"f", "e", "cc", "c", "b", "a"}));
  ASSERT_EQ(o.read_log().size(), 4u);
  EXPECT_EQ(range_check(o.read_log()[2]).hash, forward);  // exhausted members hash the same both ways
  EXPECT_EQ(range_check(o.read_log()[2]).end, Bound::unbounded());
}

TEST(SpreadOverlay, AStoppedVisitLogsEachMemberUpToItsLastFetchedKey) {
  auto layout = two_member_layout();
  auto& t1 = layout->members_by_id[1]->trees["data"];
  for (int i = 0; i < 300; ++i) t1["b" + std::to_string(1000 + i)] = "v";  // more than one page
  layout->members_by_id[2]->trees["data"]["a"] = "v";
  SpreadOverlay o(layout, std::make_shared<SequenceBlockCache>());

  EXPECT_EQ(visit_keys(o, "data", false, 1), std::vector<std::string>{"a"});
  ASSERT_EQ(o.read_log().size(), 2u);
  const RangeCheck& first = range_check(o.read_log()[0]);
  EXPECT_EQ(o.read_log()[0].member, 1u);
  EXPECT_EQ(first.end, Bound::included("b" + std::to_string(1000 + 255)));  // a full page: not exhausted
  EXPECT_EQ(range_check(o.read_log()[1]).end, Bound::unbounded());         // fewer than a page

  SpreadOverlay all(layout, std::make_shared<SequenceBlockCache>());
  EXPECT_EQ(visit_keys(all, "data", false).size(), 301u);  // second page fetched after the first
}

TEST(SpreadOverlay, SavepointsUndoOnlyTheWritesAfterThem) {
  auto layout = two_member_layout();
  SpreadOverlay o(layout, std::make_shared<SequenceBlockCache>());
  o.record("meta", "k", std::string("A"));
  std::size_t m = o.mark();
  o.record("meta", "k", std::string("B"));
  o.record("meta", "j", std::string("J"));
  ASSERT_TRUE(o.undo_to(m));
  EXPECT_EQ(*o.lookup("meta", "k"), std::optional<std::string>("A"));
  EXPECT_FALSE(o.write_set().at("meta").contains("j"));
  EXPECT_EQ(o.undo_to(5).error().code, "XX000");
  o.release(0);
  std::size_t again = o.mark();
  EXPECT_EQ(again, 0u);
}

TEST(SpreadStorageTx, AppendsGetOrderedKeysAndSequencesComeFromBlocks) {
  auto layout = two_member_layout();
  auto cache = std::make_shared<SequenceBlockCache>();
  StorageTx tx = StorageTx::over_reader(layout, nullptr, cache);
  ASSERT_TRUE(tx.append("changes", "one"));
  ASSERT_TRUE(tx.append("changes", "two"));
  auto* o = tx.spread_overlay();
  ASSERT_NE(o, nullptr);
  const auto& appended = o->write_set().at("changes");
  ASSERT_EQ(appended.size(), 2u);
  const std::string k0 = appended.begin()->first, k1 = std::next(appended.begin())->first;
  EXPECT_EQ(k0.size(), 32u);
  EXPECT_TRUE(k0.starts_with(spread_append_marker()));
  EXPECT_EQ(k0.substr(0, 24), k1.substr(0, 24));
  EXPECT_EQ(k0.substr(24), std::string("\0\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(k1.substr(24), std::string("\0\0\0\0\0\0\0\1", 8));

  auto& owner = *layout->members_by_id[1];  // "meta" lives on slot 0's owner
  EXPECT_EQ(*tx.next_sequence_value("s"), 1);
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(*tx.next_sequence_value("s"), i);
  EXPECT_EQ(owner.reserves.load(), 1);
  EXPECT_EQ(*tx.next_sequence_value("s"), 101);
  EXPECT_EQ(owner.reserves.load(), 2);

  // Another server's cache gets a disjoint block.
  auto other = std::make_shared<SequenceBlockCache>();
  EXPECT_EQ(*spread_next_sequence_value(*other, *layout, "s"), 201);

  // A raise below the cached block keeps it but still raises the owner.
  ASSERT_TRUE(tx.raise_sequence("s", 50));
  EXPECT_EQ(*tx.next_sequence_value("s"), 102);
  ASSERT_TRUE(tx.raise_sequence("s", 150));  // reaches the block: dropped
  EXPECT_EQ(*tx.next_sequence_value("s"), 301);
  ASSERT_TRUE(tx.set_sequence("s", 1000));
  EXPECT_EQ(*tx.next_sequence_value("s"), 1001);
  EXPECT_EQ(*spread_next_sequence_value(*other, *layout, "s"), 202);  // still its own block

  EXPECT_EQ(StorageTx::over_reader(layout, nullptr, cache).take_spread_writes()->writes.size(), 0u);
}

class SpreadDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout = two_member_layout();
    set_spread_commit(fake_spread_commit(layout));
    db = SpreadDatabase::make(layout, nullptr, sql_statement_engine());
    admin.role = "admin";
    admin.admin = true;
    ASSERT_TRUE(db->run_sql(admin, "CREATE TABLE t (id serial PRIMARY KEY, v int, u text UNIQUE)"));
  }
  void TearDown() override {
    db.reset();  // its queued audit entries are written while the commit is installed
    set_spread_commit(nullptr);
  }

  std::expected<StatementResult, SqlError> sql(const std::string& text) { return db->run_sql(admin, text); }
  std::int64_t count() { return sql("SELECT count(*) FROM t")->rows.at(0).at(0).as_int(); }

  std::shared_ptr<FakeLayout> layout;
  std::shared_ptr<SpreadDatabase> db;
  Principal admin;
};

TEST_F(SpreadDatabaseTest, StatementsRunOverTheMembersWithChangesAndAudit) {
  ASSERT_TRUE(sql("INSERT INTO t (v, u) VALUES (1, 'a'), (2, 'b')"));
  auto r = sql("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][0].as_int(), 1);
  EXPECT_EQ(r->rows[1][0].as_int(), 2);

  auto stats = db->table_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (std::vector<std::pair<std::string, std::uint64_t>>{{"t", 2}}));
  auto schema = db->describe_schema();
  ASSERT_TRUE(schema);

  // The CREATE, then the two rows of one INSERT, numbered by the member that stores them.
  EXPECT_EQ(*db->latest_change_seq(), 3u);
  auto changes = db->read_changes(0, 5000);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ((*changes)[i].seq, i + 1);
  EXPECT_EQ((*changes)[1].commit, (*changes)[2].commit);
  EXPECT_NE((*changes)[0].commit, (*changes)[1].commit);
  EXPECT_EQ((*changes)[1].op, "insert");
  EXPECT_EQ(db->read_changes(0, 0)->size(), 1u);

  auto audit = db->audit_entries(10);
  ASSERT_TRUE(audit);
  ASSERT_GE(audit->size(), 3u);  // the CREATE, the INSERT and the SELECT of the admin
  EXPECT_GT((*audit)[0].seq, (*audit)[1].seq);  // newest first
  EXPECT_EQ(*db->trim_changes(1), 2u);
  EXPECT_EQ(db->read_changes(0, 10)->at(0).seq, 3u);
}

TEST_F(SpreadDatabaseTest, FailuresAreNumberedAndWriteNothing) {
  auto one = db->run_statements(admin, {{"INSERT INTO t (v, u) VALUES (1, 'x')", {}}, {"SELECT nope FROM t", {}},
                                        {"SELECT 1", {}}});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code, "42703");
  EXPECT_TRUE(one.error().message.starts_with("statement 2 of 3: ")) << one.error().message;
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(db->run_statements(admin, {}).error().message, "a transaction needs at least one statement");
  auto single = sql("SELECT nope FROM t");
  EXPECT_FALSE(single.error().message.starts_with("statement"));

  ASSERT_TRUE(sql("INSERT INTO t (v, u) VALUES (1, 'x')"));
  EXPECT_EQ(sql("INSERT INTO t (v, u) VALUES (2, 'x')").error().code, "23505");
  EXPECT_EQ(count(), 1);
}

// TRUNCATE ... RESTART IDENTITY restarts the serial with its commit and not before: a run or
// transaction that fails or rolls back (whole, or to a savepoint before it) leaves the rows,
// and the next values must pass over theirs. Inside its transaction the restarted serial counts
// from 1 again, and once committed the next values follow on from there.
TEST_F(SpreadDatabaseTest, ASerialRestartsOnlyWithTheCommitOfItsTruncate) {
  ASSERT_TRUE(sql("INSERT INTO t (v, u) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  auto next_id = [&](const std::string& u) -> std::int64_t {
    auto r = sql("INSERT INTO t (v, u) VALUES (0, '" + u + "') RETURNING id");
    EXPECT_TRUE(r) << r.error().code << " " << r.error().message;
    return r ? r->rows.at(0).at(0).as_int() : 0;
  };

  auto failed = db->run_statements(admin, {{"TRUNCATE t RESTART IDENTITY", {}}, {"SELECT 1 / 0", {}}});
  ASSERT_FALSE(failed);
  EXPECT_GT(next_id("d"), 3);

  {
    auto tx = db->begin_interactive(admin, 1s);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("TRUNCATE t RESTART IDENTITY"));
    auto inside = tx->execute("INSERT INTO t (v, u) VALUES (0, 'x') RETURNING id");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->rows.at(0).at(0).as_int(), 1);
    ASSERT_TRUE(std::move(*tx).rollback());
  }
  EXPECT_GT(next_id("e"), 3);

  {
    auto tx = db->begin_interactive(admin, 1s);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("SAVEPOINT s"));
    ASSERT_TRUE(tx->execute("TRUNCATE t RESTART IDENTITY"));
    ASSERT_TRUE(tx->execute("ROLLBACK TO SAVEPOINT s"));
    auto after = tx->execute("INSERT INTO t (v, u) VALUES (0, 'f') RETURNING id");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_GT(after->rows.at(0).at(0).as_int(), 3);
    ASSERT_TRUE(std::move(*tx).commit());
  }
  EXPECT_EQ(count(), 6);
  auto ids = sql("SELECT count(DISTINCT id) FROM t");
  EXPECT_EQ(ids->rows.at(0).at(0).as_int(), 6);

  {
    auto tx = db->begin_interactive(admin, 1s);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("TRUNCATE t RESTART IDENTITY"));
    auto first = tx->execute("INSERT INTO t (v, u) VALUES (0, 'g') RETURNING id");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rows.at(0).at(0).as_int(), 1);
    ASSERT_TRUE(std::move(*tx).commit());
  }
  EXPECT_EQ(next_id("h"), 2);
  EXPECT_EQ(count(), 2);
}

TEST_F(SpreadDatabaseTest, ConcurrentUpdatesOfOneRowAllLand) {
  ASSERT_TRUE(sql("INSERT INTO t (v, u) VALUES (0, 'a')"));
  std::atomic<int> failures = 0;
  // Runs this short do not always overlap: rounds go on until one collided (or many passed).
  int rounds = 0;
  for (; rounds < 20 && db->gate()->exclusive_until() == 0; ++rounds) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k)
          if (!sql("UPDATE t SET v = v + 1 WHERE u = 'a'")) ++failures;
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sql("SELECT v FROM t")->rows.at(0).at(0).as_int(), 20 * rounds);
  EXPECT_GT(db->gate()->exclusive_until(), 0u);  // at least one run collided and went alone
}

TEST_F(SpreadDatabaseTest, InteractiveTransactionsHoldTheGateAndCommitOrAreRefused) {
  auto tx = db->begin_interactive(admin, 1s);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->execute("INSERT INTO t (v, u) VALUES (5, 'i')"));
  EXPECT_EQ(tx->execute("SELECT count(*) FROM t")->rows.at(0).at(0).as_int(), 1);  // sees its own row
  EXPECT_EQ(count(), 0);  // readers go on, without the row

  auto blocked = std::async(std::launch::async, [&] {
    return db->run_statements(admin, {{"INSERT INTO t (v, u) VALUES (6, 'w')", {}}});
  });
  ASSERT_TRUE(std::move(*tx).commit());
  EXPECT_TRUE(blocked.get());  // went in once the gate was free
  EXPECT_EQ(count(), 2);

  // A transaction whose read changed underneath it is refused at COMMIT.
  auto stale = db->begin_interactive(admin, 1s);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(stale->execute("SELECT v FROM t WHERE u = 'i'"));
  ASSERT_TRUE(stale->execute("UPDATE t SET v = 100 WHERE u = 'i'"));
  // Another server deletes the rows behind the transaction's back.
  auto& data = layout->members_by_id[1]->trees["data"];
  std::erase_if(data, [](const auto& kv) { return kv.first[0] == 'r'; });
  auto refused = std::move(*stale).commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "40001");
  EXPECT_EQ(refused.error().message, "could not serialize access because of a concurrent change; run the transaction again");

  // A member that stops answering fails the statement with 40001, and the transaction ends.
  auto gone = db->begin_interactive(admin, 1s);
  ASSERT_TRUE(gone);
  layout->members_by_id[1]->down = true;
  auto e = gone->execute("SELECT * FROM t");
  layout->members_by_id[1]->down = false;
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, "40001");
  EXPECT_FALSE(std::move(*gone).commit());
  EXPECT_TRUE(db->begin_interactive(admin, 100ms));  // every path gave the gate back
}

std::string text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// An admin's reads queue their audit entries for the appender; a transaction of the same
// session that follows appends its own entry in its commit. That commit must neither collide
// with the appender writing the earlier entries (a 40001 the session did nothing to earn) nor
// land before them in the log.
TEST_F(SpreadDatabaseTest, AnAdminTransactionAfterQueuedReadsCommitsAndKeepsTheSessionsOrder) {
  constexpr int kRounds = 40;
  for (int k = 0; k < kRounds; ++k) {
    ASSERT_TRUE(sql("SELECT count(*) FROM t WHERE v = " + std::to_string(k)));
    auto tx = db->begin_interactive(admin, 1s);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO t (v, u) VALUES (" + std::to_string(k) + ", 'k" + std::to_string(k) + "')"));
    auto done = std::move(*tx).commit();
    ASSERT_TRUE(done) << "round " << k << ": " << done.error().code << " " << done.error().message;
  }
  auto audit = db->audit_entries(2 * kRounds);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u * kRounds);
  // Newest first: each round's INSERT stands just above its SELECT.
  for (int k = 0; k < kRounds; ++k) {
    const std::string select = text_of((*audit)[2 * (kRounds - 1 - k) + 1].detail, "sql");
    const std::string insert = text_of((*audit)[2 * (kRounds - 1 - k)].detail, "sql");
    EXPECT_EQ(select, "SELECT count(*) FROM t WHERE v = " + std::to_string(k));
    EXPECT_TRUE(insert.starts_with("INSERT INTO t (v, u) VALUES (" + std::to_string(k) + ",")) << insert;
  }
}

// So too for a session's writes outside a transaction: one that collided with the appender
// would run again, drawing new serial values (those of the first run are never handed out),
// and its entry could land before those of the reads that came first.
TEST_F(SpreadDatabaseTest, AnAdminWriteAfterQueuedReadsKeepsItsSerialAndTheSessionsOrder) {
  constexpr int kRounds = 40;
  for (int k = 0; k < kRounds; ++k) {
    const std::string n = std::to_string(k);
    ASSERT_TRUE(sql("SELECT count(*) FROM t WHERE v = " + n));
    auto inserted = sql("INSERT INTO t (v, u) VALUES (" + n + ", 'k" + n + "') RETURNING id");
    ASSERT_TRUE(inserted) << "round " << k << ": " << inserted.error().message;
    EXPECT_EQ(inserted->rows.at(0).at(0).as_int(), k + 1) << "round " << k;
  }
  auto audit = db->audit_entries(2 * kRounds);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u * kRounds);
  for (int k = 0; k < kRounds; ++k) {
    const std::string n = std::to_string(k);
    EXPECT_EQ(text_of((*audit)[2 * (kRounds - 1 - k) + 1].detail, "sql"), "SELECT count(*) FROM t WHERE v = " + n);
    EXPECT_EQ(text_of((*audit)[2 * (kRounds - 1 - k)].detail, "sql"),
              "INSERT INTO t (v, u) VALUES (" + n + ", 'k" + n + "') RETURNING id");
  }
}

TEST_F(SpreadDatabaseTest, WritersWaitForAnOpenTransactionThenGiveUp) {
  auto tx = db->begin_interactive(admin, 1s);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(sql("SELECT 1"));  // read-only runs take no gate
  EXPECT_EQ(db->begin_interactive(admin, 50ms).error().code, "55P03");
  ASSERT_TRUE(std::move(*tx).rollback());
  EXPECT_TRUE(sql("INSERT INTO t (v, u) VALUES (1, 'r')"));
}

TEST(SpreadEncrypted, RecordsSealedBeforeTheyHadAKeyStillOpen) {
  auto layout = two_member_layout();
  set_spread_commit(fake_spread_commit(layout));
  Key32 key{};
  key.fill(9);
  auto cipher = ValueCipher::make(key);
  auto db = SpreadDatabase::make(layout, cipher, sql_statement_engine());
  Principal admin;
  admin.role = "admin";
  admin.admin = true;
  ASSERT_TRUE(db->run_sql(admin, "CREATE TABLE s (a int PRIMARY KEY)"));
  ASSERT_TRUE(db->run_sql(admin, "INSERT INTO s VALUES (7)"));
  EXPECT_EQ(db->run_sql(admin, "SELECT a FROM s")->rows.at(0).at(0).as_int(), 7);
  auto changes = db->read_changes(0, 10);
  ASSERT_TRUE(changes) << changes.error().message;
  EXPECT_EQ(changes->size(), 2u);
  ASSERT_TRUE(db->audit_entries(10));

  // A record sealed under its own key (written by a member itself) opens too.
  const std::string k("\0\0\0\0\0\0\0\x09", 8);
  EXPECT_EQ(*open_spread_record(cipher.get(), k, cipher->seal("plain", k)), "plain");
  EXPECT_EQ(open_spread_record(cipher.get(), k, cipher->seal("plain", "other")).error().code, "58030");
  db.reset();
  set_spread_commit(nullptr);
}
