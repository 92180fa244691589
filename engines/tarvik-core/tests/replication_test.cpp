// Replication in process: the record codec, the log's numbering, trimming and synchronous
// waits, and a primary engine's records applied to a replica engine.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <sys/resource.h>

#include "storage_test_util.hpp"
#include "tarvik-storage/replica_install.hpp"
#include "tarvik-storage/replication_apply.hpp"
#include "tarvik-storage/replication_log.hpp"
#include "tarvik-text/bytes.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Exercises replication inside one process, without a network. The first tests turn single records
// into bytes and back and check their sizes and decode errors. The next ones drive a log alone: it
// numbers records, drops old ones by size and lets a committing thread wait for replicas. The
// fixture tests then join two engines: writes on the primary append to the shared log, ship()
// applies them to the replica in order, and the shipped position carries over between calls. The
// rest feed hand-built records and snapshots to a replica and check what is left in its stores and
// on disk.
StoreChange put(std::string tree, std::string key, std::string value) {
  return {StoreChange::Kind::Put, std::move(tree), std::move(key), std::move(value)};
}
StoreChange del(std::string tree, std::string key) { return {StoreChange::Kind::Delete, std::move(tree), std::move(key), {}}; }

// The lsn matters to the codec tests only. ReplicationLog::append numbers records itself, so a
// record passed to it may keep the default of 1.
ReplicationRecord changes(std::string db, std::uint64_t commit, std::vector<StoreChange> list, std::uint64_t lsn = 1) {
  return {lsn, DatabaseChanges{std::move(db), commit, std::move(list)}};
}

TEST(ReplicationRecordCodec, RoundTrips) {
  // The edge values are an empty change list, the largest commit and lsn, an empty key and value,
  // a non-ASCII tree name, and NUL bytes inside a key and a store copy, which a C-string
  // conversion would cut off.
  const ReplicationRecord records[] = {
      changes("shop", 5, {}),
      changes("shop", UINT64_MAX, {put("t", "", ""), del("t", "k"), put("\xc3\xa9", "k\0"s, "v")}, UINT64_MAX),
      {7, DatabaseCreated{"blog", 3, std::string("copy\0bytes", 10)}},
      {8, DatabaseDropped{"blog"}},
  };
  for (const auto& r : records) {
    auto back = ReplicationRecord::decode(r.encode());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
    // Bytes after a complete record are ignored, not refused.
    EXPECT_EQ(*ReplicationRecord::decode(r.encode() + "extra"), r);
  }
  // 9 is the lsn (8) and the kind (1); then come the name's length (4), "shop" (4), the commit (8)
  // and the change count (4), 29 bytes in all.
  EXPECT_EQ(changes("shop", 5, {}).encode().size(), 9u + 4 + 4 + 8 + 4);
  // The accounted size is what the log's trimming counts, not the encoded length: 64 for the
  // record and 16 for each change, plus tree, key and value bytes. "tr", "k" and "vvv" give 6,
  // "tr" and "kk" give 4, so the total is 106.
  EXPECT_EQ(changes("d", 1, {put("tr", "k", "vvv"), del("tr", "kk")}).accounted_size(), 64u + 16 + 6 + 16 + 4);
  // A created database counts its store copy instead: 64 + 5 bytes.
  EXPECT_EQ((ReplicationRecord{1, DatabaseCreated{"d", 1, "12345"}}).accounted_size(), 69u);
}

TEST(ReplicationRecordCodec, DecodeFailures) {
  std::string lsn(8, '\0');
  // Builds a change record up to its commit: lsn, kind 1, the name "d" behind a little-endian
  // 4-byte length, and a zero commit. The caller adds the change count and the changes. The s
  // suffix keeps the NUL bytes that a plain literal would end at.
  auto with_kind1 = [&](std::string rest) { return lsn + "\x01" + "\x01\0\0\0d"s + std::string(8, '\0') + rest; };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The last case declares a copy of 16 bytes and holds 3. The malformed name is a tree name of
  // two bytes that are not UTF-8.
  const Case cases[] = {
      {lsn, "a replication record is cut short"},
      {lsn + "\x03", "a replication record is cut short"},  // the name's length is missing
      {lsn + "\x04" + "whatever", "unknown replication record"},
      {with_kind1("\x01\0\0\0"s + "\x00"s), "unknown change in a replication record"},
      {with_kind1("\x01\0\0\0"s + "\x03"s), "unknown change in a replication record"},
      {with_kind1("\x01\0\0\0\x01\x02\0\0\0\xff\xfe"s), "a replication record has a malformed name"},
      {with_kind1("\xff\xff\xff\xff"s), "a replication record is cut short"},  // a count the bytes cannot hold
      {lsn + "\x02\x01\0\0\0d"s + std::string(8, '\0') + "\x10\0\0\0abc"s, "a replication record is cut short"},
  };
  for (const Case& c : cases) {
    auto r = ReplicationRecord::decode(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, "XX001");
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The optional must hold a value: a trimmed position gives none, and this dereferences it
// unchecked.
std::vector<std::uint64_t> lsns(const std::optional<std::vector<SharedRecord>>& rs) {
  std::vector<std::uint64_t> out;
  for (auto& r : *rs) out.push_back(r->lsn);
  return out;
}

TEST(ReplicationLog, NumbersTrimsAndHandsOutRecords) {
  // An empty change record accounts for 64 bytes, so after ten appends the oldest four are gone
  // and 5 to 10 remain.
  auto log = ReplicationLog::make(64 * 6, 0, 1s);  // room for six empty change records
  EXPECT_EQ(log->last_lsn(), 0u);
  ASSERT_TRUE(log->records_after(0, 512));
  EXPECT_TRUE(log->records_after(0, 512)->empty());
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(log->append(changes("d", i, {})), std::uint64_t(i));
  EXPECT_EQ(log->last_lsn(), 10u);
  // No value means that a record the reader needs is gone, here number 4. An empty list, as for
  // position 10 below, means that the reader is up to date.
  EXPECT_FALSE(log->records_after(3, 512));  // 1 to 4 were trimmed
  EXPECT_EQ(lsns(log->records_after(4, 512)), (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(lsns(log->records_after(7, 2)), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_TRUE(log->records_after(10, 512)->empty());
  // A position far past the end is also up to date; adding one to it would wrap to 0.
  EXPECT_TRUE(log->records_after(UINT64_MAX, 512)->empty());

  auto small = ReplicationLog::make(10, 0, 1s);
  // This record accounts for 64 + 16 + 102 = 182 bytes against a limit of 10.
  small->append(changes("d", 1, {put("t", "k", std::string(100, 'x'))}));
  EXPECT_EQ(lsns(small->records_after(0, 512)), (std::vector<std::uint64_t>{1}));  // the newest always stays
  small->append(changes("d", 2, {}));
  // Record 2 is now the newest and pushes record 1 out, so a reader at 0 has lost its place.
  EXPECT_FALSE(small->records_after(0, 512));

  auto big = ReplicationLog::make(UINT64_MAX, 0, 1s);
  for (int i = 0; i < 600; ++i) big->append(changes("d", 1, {}));
  auto first = big->records_after(0, 512);
  ASSERT_EQ(first->size(), 512u);
  // 600 records less the 512 already read leave 88.
  EXPECT_EQ(big->records_after(512, 512)->size(), 88u);
}

TEST(ReplicationLog, SynchronousWaits) {
  // Two replicas must confirm a commit within 300 ms.
  auto log = ReplicationLog::make(UINT64_MAX, 2, 300ms);
  // A thread whose commits appended nothing does not wait.
  std::thread([&] { EXPECT_TRUE(log->wait_for_replicas()); }).join();
  EXPECT_EQ(log->synchronous_timeouts(), 0u);

  // Appending and waiting happen on the same thread, because the wait covers what the calling
  // thread appended.
  const auto lsn = log->append(changes("d", 1, {}));
  log->record_ack("r1", "a", lsn);
  log->record_ack("r1", "a", lsn);  // the same replica counts once
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(log->wait_for_replicas());
  // The bound is 10 ms under the configured wait, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 290ms);
  EXPECT_EQ(log->synchronous_timeouts(), 1u);
  EXPECT_EQ(log->unconfirmed_warning(),
            "the commit is durable here but no synchronous replica confirmed it within 300 ms");

  log->append(changes("d", 2, {}));
  // The acknowledgements come from a second thread since this one is blocked in the wait. Record 2
  // needs both replicas; the earlier acknowledgement of record 1 does not count for it.
  std::thread acks([&] {
    std::this_thread::sleep_for(50ms);
    log->record_ack("r1", "a", 2);
    // An acknowledgement above the awaited number confirms it too, and is stored as given although
    // the log ends at 2.
    log->record_ack("r2", "b", 5);
  });
  EXPECT_TRUE(log->wait_for_replicas());
  acks.join();
  EXPECT_EQ(log->synchronous_timeouts(), 1u);
  auto replicas = log->replicas();
  ASSERT_EQ(replicas.size(), 2u);
  EXPECT_EQ(replicas[0].id, "r1");
  EXPECT_EQ(replicas[1].acknowledged, 5u);
}

Principal admin() {
  Principal p;
  p.admin = true;
  p.role = "admin";
  return p;
}

// Two engines under one temporary directory, joined by nothing but the log, so a test decides when
// the replica catches up.
class PrimaryAndReplica : public ::testing::Test {
 protected:
  void SetUp() override {
    primary = Engine::init(dir.path / "primary", std::nullopt, test_executor()).value().first;
    replica = Engine::init(dir.path / "replica", std::nullopt, test_executor()).value().first;
    log = ReplicationLog::make(UINT64_MAX, 0, 1s);
    // The log is attached before a test creates databases, so their creation is recorded as well.
    primary->set_replication_log(log);
  }
  // Applies every record after `from` to the replica.
  void ship() {
    auto records = log->records_after(shipped, 4096);
    ASSERT_TRUE(records);
    for (auto& r : *records) {
      auto applied = apply_replication_record(*replica, *r);
      ASSERT_TRUE(applied) << applied.error().message;
      // Moves on after each applied record, so a failed one comes first in the next call.
      shipped = r->lsn;
    }
  }
  // Declared first and so destroyed last, after the engines whose files lie in it.
  TempDir dir;
  std::unique_ptr<Engine> primary, replica;
  std::shared_ptr<ReplicationLog> log;
  std::uint64_t shipped = 0;
};

TEST_F(PrimaryAndReplica, CreateWriteAndDropReachTheReplica) {
  ASSERT_TRUE(primary->create_database(admin(), "shop"));
  auto shop = primary->database("shop").value();
  ASSERT_TRUE(shop->run_sql(admin(), "PUT a 1"));
  ASSERT_TRUE(shop->run_sql(admin(), "PUT b 2"));
  ship();
  auto copy = replica->database("shop").value();
  EXPECT_EQ(copy->run_sql(admin(), "GET b").value().rows.size(), 1u);
  // 25006 is the SQL state for a write in a read-only transaction: replicated databases refuse
  // clients' writes.
  EXPECT_EQ(copy->run_sql(admin(), "PUT c 1").error().code, "25006");

  // A record that arrives again changes nothing; a store whose txid is not 8 bytes takes it.
  const auto last = log->records_after(shipped - 1, 1).value().at(0);
  ASSERT_TRUE(apply_replication_record(*replica, *last));
  const auto& again = std::get<DatabaseChanges>(last->body);
  {
    auto w = copy->store().begin_replica_write().value();
    // Seven bytes cannot be read as a position, so the record below is applied and not skipped as
    // already reached; that brings back the erased "b".
    ASSERT_TRUE(w.insert("tarvik_replica", "txid", "1234567"));
    ASSERT_TRUE(w.erase("t", "b"));
    ASSERT_TRUE(w.commit());
  }
  ASSERT_TRUE(apply_store_changes(*copy, again.commit, again.changes));
  EXPECT_EQ(copy->run_sql(admin(), "GET b").value().rows.size(), 1u);

  shop.reset();
  ASSERT_TRUE(primary->drop_database(admin(), "shop"));
  copy.reset();
  ship();
  EXPECT_FALSE(replica->database("shop"));
  // A replicated drop moves the files to "dropped" and does not delete them.
  EXPECT_FALSE(std::filesystem::is_empty(replica->data_dir() / "dropped"));
}

// A reply's commits of one database go into one replica commit; those reached before are
// skipped, and a run that fails stops the reply with the count of records applied before it.
TEST_F(PrimaryAndReplica, ConsecutiveCommitsOfADatabaseApplyAsOne) {
  ASSERT_TRUE(primary->create_database(admin(), "shop"));
  auto shop = primary->database("shop").value();
  ASSERT_TRUE(shop->run_sql(admin(), "PUT a 1"));
  ship();
  auto copy = replica->database("shop").value();
  // The commit of the last shipped record is the replica's position in "shop"; the commits below
  // count on from it.
  const auto reached = std::get<DatabaseChanges>(log->records_after(shipped - 1, 1).value().at(0)->body).commit;
  const auto generation = copy->store().stats().generation;
  // Opens a new read on each call, since an older one would not see later commits.
  auto has = [&](const char* key) { return copy->store().begin_read().get("t", key).value().has_value(); };

  // "other" splits the "shop" commits into two runs. The first merges reached + 1 and reached + 2,
  // so "b" is put and deleted within one replica commit; the second holds reached + 3.
  std::vector<ReplicationRecord> reply = {
      changes("shop", reached, {put("t", "a", "stale")}),  // reached already: skipped
      changes("shop", reached + 1, {put("t", "b", "2")}),
      changes("shop", reached + 2, {put("t", "c", "3"), del("t", "b")}),
      changes("other", 1, {put("t", "k", "v")}),  // a database the replica lacks
      changes("shop", reached + 3, {put("t", "d", "4")}),
  };
  auto applied = apply_replication_records(*replica, reply);
  EXPECT_FALSE(applied.error);
  // Skipped records count as applied, otherwise the caller would ask for them again.
  EXPECT_EQ(applied.applied, reply.size());
  EXPECT_EQ(copy->store().stats().generation, generation + 2);  // the two runs of "shop"
  EXPECT_NE(copy->store().begin_read().get("t", "a").value(), std::optional<std::string>("stale"));
  EXPECT_FALSE(has("b"));
  EXPECT_TRUE(has("c"));
  EXPECT_TRUE(has("d"));
  // Applied again, the whole reply changes nothing.
  EXPECT_EQ(apply_replication_records(*replica, reply).applied, reply.size());
  EXPECT_EQ(copy->store().stats().generation, generation + 2);

  // The bad name stops the reply at index 1: "e" before it stays committed, and "f" after it is
  // never tried.
  const std::vector<ReplicationRecord> failing = {
      changes("shop", reached + 4, {put("t", "e", "5")}),
      changes("../escape", 1, {put("t", "k", "v")}),
      changes("shop", reached + 5, {put("t", "f", "6")}),
  };
  applied = apply_replication_records(*replica, failing);
  ASSERT_TRUE(applied.error);
  EXPECT_EQ(applied.applied, 1u);
  EXPECT_TRUE(has("e"));
  EXPECT_FALSE(has("f"));
}

TEST_F(PrimaryAndReplica, NamesFromThePrimaryAreChecked) {
  // "system" is a well-formed name but still may not be dropped by a record.
  const ReplicationRecord bad[] = {
      changes("../escape", 1, {put("t", "k", "v")}),
      {1, DatabaseCreated{"../escape", 1, "x"}},
      {1, DatabaseDropped{"../escape"}},
      {1, DatabaseDropped{"system"}},
  };
  for (const auto& r : bad) EXPECT_FALSE(apply_replication_record(*replica, r)) << r.database();
  EXPECT_FALSE(resync_databases(*replica, {SnapshotEntry{"Bad/Name", 1, "x"}}));
  EXPECT_FALSE(write_replica_copy(dir.path / "fresh", {SnapshotEntry{"../../x", 1, "x"}}));
  // From the databases directory under "fresh", "../../x" would climb to dir.path, which is where
  // the file is looked for.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "x.tarvik"));
  // A record for a database the replica lacks is skipped.
  EXPECT_TRUE(apply_replication_record(*replica, changes("other", 1, {put("t", "k", "v")})));
}

// A start that finds the system store takes the first copy as made: a copy that stops before
// its last database is whole must leave none, so that the next start copies again.
TEST_F(PrimaryAndReplica, AFirstCopyThatFailsLeavesNoSystemStore) {
  ASSERT_TRUE(primary->create_database(admin(), "shop"));
  auto [commit, bytes] = snapshot_store_bytes(primary->system().store(), dir.path).value();
  const auto fresh = dir.path / "fresh";
  // The system entry is good and comes first, so the failure arrives when "shop" turns out not to
  // be a store.
  EXPECT_FALSE(write_replica_copy(fresh, {SnapshotEntry{"system", commit, bytes}, SnapshotEntry{"shop", 1, "cut"}}));
  EXPECT_FALSE(std::filesystem::exists(system_database_path(fresh)));

  auto shop = primary->database("shop").value();
  auto [shop_commit, shop_bytes] = snapshot_store_bytes(shop->store(), dir.path).value();
  // Uses the same directory again: what the failed copy left must not block a second one.
  ASSERT_TRUE(write_replica_copy(fresh, {SnapshotEntry{"system", commit, bytes}, SnapshotEntry{"shop", shop_commit, shop_bytes}}));
  auto opened = Engine::open(fresh, std::nullopt, test_executor());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE((*opened)->database("shop"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh), {}), 2);  // system.tarvik, databases
}

// A file size limit stands in for a full disk: the copy cannot be written whole.
TEST_F(PrimaryAndReplica, ACopyThatCannotBeWrittenLeavesNothingBehind) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error instead.
  auto* const signal_before = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, so it can be raised again afterwards. The 1 MiB copy is 16
  // times as large.
  const rlimit small{64 * 1024, before.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto done = install_replica_snapshot(*replica, "shop", 1, std::string(1 << 20, 'x'));
  // The limit holds for the whole process, so it is restored before an assertion can return early.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, signal_before);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "58030");
  for (const auto& left : std::filesystem::directory_iterator(replica->data_dir() / "replication"))
    ADD_FAILURE() << "left behind: " << left.path();
}

// A resync that stops before a database new to the replica is in place must leave a directory
// that opens: the system store may not list that database yet.
TEST_F(PrimaryAndReplica, AResyncThatFailsLeavesADirectoryThatOpens) {
  ASSERT_TRUE(primary->create_database(admin(), "blog"));
  auto [commit, bytes] = snapshot_store_bytes(primary->system().store(), dir.path).value();
  EXPECT_FALSE(resync_databases(*replica, {SnapshotEntry{"system", commit, bytes}, SnapshotEntry{"blog", 1, "cut"}}));
  // Closes the engine first, because the same directory is opened again below.
  replica.reset();
  auto reopened = Engine::open(dir.path / "replica", std::nullopt, test_executor());
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_FALSE((*reopened)->database("blog"));
  EXPECT_FALSE(std::filesystem::exists(database_file_path(dir.path / "replica", "blog")));
}

TEST_F(PrimaryAndReplica, ResyncRetiresWhatTheSnapshotLacks) {
  ASSERT_TRUE(replica->create_database(admin(), "old"));
  replica->set_replica(true);
  EXPECT_EQ(replica->database("old").value()->run_sql(admin(), "PUT a 1").error().code, "25006");
  // An empty snapshot retires "old", while the system store stays and accepts writes once replica
  // mode is off.
  ASSERT_TRUE(resync_databases(*replica, {}));
  EXPECT_TRUE(replica->database_names().empty());
  replica->set_replica(false);
  EXPECT_TRUE(replica->system().run_sql(admin(), "PUT a 1"));
}

}  // namespace
