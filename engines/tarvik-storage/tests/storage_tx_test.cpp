/*
 * Runs StorageTx in its three modes: a read-only snapshot, a direct writer on the store, and a
 * pre-exec transaction that keeps its writes in an overlay above a snapshot. The tests follow
 * writes through reads, scans, savepoints and commit, and check what other transactions can see.
 * Row and vector values pass through the cipher on the way, and sequences draw on stored meta
 * values or on counters shared between transactions.
 */
#include <gtest/gtest.h>

#include "storage_test_util.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-storage/write_set_overlay.hpp"

using namespace tarvik;
using tarvik::core::testing::TempDir;
using tarvik::core::testing::fresh_store;

namespace {

// Begins a direct write transaction. With the defaults nothing is sealed, sequences continue from
// their stored values, and written keys are not captured.
StorageTx writer(vellistor::Store& s, std::shared_ptr<const ValueCipher> c = nullptr,
                 std::shared_ptr<SequenceCounters> counters = nullptr, bool capture = false) {
  return StorageTx::direct(s.begin_write().value(), std::move(c), std::move(counters), capture);
}

}  // namespace

TEST(StorageTx, SnapshotRefusesEveryWriteAndCommitsNothing) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx tx = StorageTx::snapshot(store.begin_read(), nullptr);
  const std::string msg = "cannot change data in a read-only transaction";
  EXPECT_EQ(tx.put("t", "k", "v").error().message, msg);
  EXPECT_EQ(tx.del("t", "k").error().code, "25006");
  EXPECT_EQ(tx.next_sequence_value("s").error().code, "25006");
  EXPECT_EQ(tx.savepoint().error().code, "25006");
  EXPECT_EQ(tx.put_data("r1", "x").error().code, "25006");
  // Committing a snapshot succeeds but changes nothing: the store's generation stays 0.
  EXPECT_TRUE(std::move(tx).commit().has_value());
  EXPECT_EQ(store.stats().generation, 0u);
}

TEST(StorageTx, DirectReadsItsWritesAndSnapshotsDoNot) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx w = writer(store);
  // Taken before w commits, this snapshot must go on missing the new keys even after the commit. A
  // snapshot begun afterwards sees all three.
  StorageTx before = StorageTx::snapshot(store.begin_read(), nullptr);
  ASSERT_TRUE(w.put("t", "b", "2"));
  ASSERT_TRUE(w.put("t", "a", "1"));
  ASSERT_TRUE(w.put("t", "c", "3"));
  EXPECT_EQ(w.get("t", "a").value(), "1");
  // A limit of 0 gives an empty list, and a tree that does not exist gives no entry. Neither is an
  // error.
  EXPECT_TRUE(w.last_entries("t", 0).value().empty());
  EXPECT_FALSE(w.last_entry("missing").value().has_value());
  // Entries come back from the greatest key down, whatever order they were written in, so b, a, c
  // yields c and then b.
  auto last2 = w.last_entries("t", 2).value();
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_EQ(last2[0].first, "c");
  EXPECT_EQ(last2[1].first, "b");
  ASSERT_TRUE(std::move(w).commit());
  EXPECT_FALSE(before.get("t", "a").value().has_value());
  StorageTx after = StorageTx::snapshot(store.begin_read(), nullptr);
  EXPECT_EQ(after.scan_tree("t").value().size(), 3u);
}

TEST(StorageTx, CapturedKeysLogPutsAndOnlyExistingDeletes) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx w = writer(store, nullptr, nullptr, true);
  ASSERT_TRUE(w.put("t", "k", "v"));
  ASSERT_TRUE(w.put("t", "k", "v"));
  EXPECT_FALSE(w.del("t", "missing").value());
  EXPECT_TRUE(w.del("t", "k").value());
  auto* log = w.captured_keys();
  ASSERT_NE(log, nullptr);
  // Two equal puts and one delete that found its key make three entries. Repeats are kept, and the
  // delete of a missing key adds nothing.
  ASSERT_EQ(log->size(), 3u);
  for (std::size_t i = 0; i < log->size(); ++i)
    EXPECT_EQ(log->at(i), (std::pair<std::string_view, std::string_view>("t", "k"))) << i;
}

TEST(StorageTx, SealsRowAndVectorDataOnly) {
  TempDir dir;
  auto store = fresh_store(dir);
  Key32 key{};
  key[0] = 9;
  auto cipher = ValueCipher::make(key);
  StorageTx w = writer(store, cipher);
  // The first byte of the key decides whether put_data seals the value. The empty key has no first
  // byte and its value stays plain.
  for (std::string k : {"r", "v", "r\x01", "i\x01", "u\x01", ""}) ASSERT_TRUE(w.put_data(k, "plain")) << k;
  // The raw tree holds sealed bytes exactly under 'r' and 'v' keys.
  for (std::string k : {"r", "v", "r\x01"}) {
    auto raw = w.get("data", k).value();
    // get returns the stored bytes, 5 + 28 = 33 of them, while get_data opens them again.
    EXPECT_EQ(raw->size(), 5u + 28u) << k;
    EXPECT_EQ(w.get_data(k).value(), "plain");
  }
  for (std::string k : {"i\x01", "u\x01", ""}) EXPECT_EQ(w.get("data", k).value(), "plain") << k;
  auto rows = w.collect_data_prefix("r").value();
  // "r" and "r\x01" match the prefix, and both values come back opened.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, "plain");
  // A sealed row moved under another key no longer opens.
  ASSERT_TRUE(w.put("data", "r\x02", w.get("data", "r\x01").value().value()));
  // The bytes were copied unchanged, but the key takes part in authentication, so they fail under
  // their new one.
  EXPECT_EQ(w.get_data("r\x02").error().code, "58030");
}

TEST(StorageTx, PrefixScansCountsAndDeletesStayInsideThePrefix) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx w = writer(store);
  const std::string t1 = table_rows_prefix(1), t2 = table_rows_prefix(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.put_data(t1 + char('a' + i), "x"));
  ASSERT_TRUE(w.put_data(t2 + "a", "y"));
  // This key is shorter than a table's prefix, so it must stay out of the count for t1 but count
  // under "r".
  ASSERT_TRUE(w.put_data(std::string(1, 'r'), "short"));
  EXPECT_EQ(w.count_data_prefix(t1).value(), 5u);
  EXPECT_EQ(w.scan_data_prefix(t1).value().size(), 5u);
  ASSERT_TRUE(w.delete_data_prefix(t1));
  EXPECT_EQ(w.count_data_prefix(t1).value(), 0u);
  // The key under t2 and the bare "r" remain, so the delete did not reach past t1.
  EXPECT_EQ(w.count_data_prefix("r").value(), 2u);
}

TEST(StorageTx, SequencesWithAndWithoutBatchCounters) {
  TempDir dir;
  auto store = fresh_store(dir);
  {
    StorageTx w = writer(store);
    EXPECT_EQ(w.next_sequence_value("s").value(), 1);
    EXPECT_EQ(w.next_sequence_value("s").value(), 2);
    ASSERT_TRUE(w.set_sequence("s", 10));
    // A sequence is a meta value under its own name. "12x" is not wholly a number and reads as 0,
    // not as 12.
    ASSERT_TRUE(w.put_meta("junk", "12x"));
    EXPECT_EQ(w.read_sequence("junk").value(), 0);
    ASSERT_TRUE(w.put_meta("max", std::to_string(INT64_MAX)));
    // One more than the largest 64-bit integer can't be held, so the call fails and leaves the
    // stored value as it was.
    auto e = w.next_sequence_value("max");
    EXPECT_EQ(e.error().code, "22003");
    EXPECT_EQ(e.error().message, "sequence max is exhausted");
    EXPECT_EQ(w.read_sequence("max").value(), INT64_MAX);
    ASSERT_TRUE(std::move(w).commit());
  }
  auto counters = std::make_shared<SequenceCounters>();
  // The store holds 10 from the commit above, so the next value shows which of the two is used.
  counters->values["s"] = 15;
  StorageTx w = writer(store, nullptr, counters);
  EXPECT_EQ(w.next_sequence_value("s").value(), 16);  // counter 15 wins over stored 10
  // The value handed out is also written to the meta tree, not just to the counter.
  EXPECT_EQ(w.get_meta("s").value(), "16");
  ASSERT_TRUE(w.set_sequence("s", 2));  // overwrites the counter, also downwards
  EXPECT_EQ(w.next_sequence_value("s").value(), 3);
  // The sequence stands at 3 here, so raising it to 7 makes the next value 8.
  ASSERT_TRUE(w.raise_sequence("s", 7));
  EXPECT_EQ(w.next_sequence_value("s").value(), 8);
}

TEST(StorageTx, DirectSavepointsUndoOnlyLaterWrites) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx w = writer(store);
  ASSERT_TRUE(w.put("t", "a", "1"));
  std::size_t sp = w.savepoint().value();
  ASSERT_TRUE(w.put("t", "b", "2"));
  ASSERT_TRUE(w.rollback_to_savepoint(sp));
  ASSERT_TRUE(w.put("t", "c", "3"));
  ASSERT_TRUE(w.rollback_to_savepoint(sp));  // still open after the first rollback
  ASSERT_TRUE(w.release_savepoint(sp));
  // "b" and "c" were both written after the savepoint and are gone. "a" came before it and stays.
  EXPECT_EQ(w.scan_tree("t").value().size(), 1u);
}

TEST(StorageTx, AKeptMetaValueFollowsEveryWriteAndRollback) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx w = writer(store);
  auto kept = [&](const std::string& key) { return w.get_meta_kept(key).value(); };
  // The absence of a key may be remembered too, so the put that follows must replace that answer.
  EXPECT_FALSE(kept("g").has_value());
  ASSERT_TRUE(w.put_meta("g", "1"));
  EXPECT_EQ(kept("g"), "1");
  std::size_t sp = w.savepoint().value();
  // Goes through the general put and not put_meta, and must still refresh the kept value.
  ASSERT_TRUE(w.put("meta", "g", "2"));
  EXPECT_EQ(kept("g"), "2");
  ASSERT_TRUE(w.put_meta("other", "x"));  // a write of another key of the tree
  EXPECT_EQ(kept("other"), "x");
  EXPECT_EQ(kept("g"), "2");
  ASSERT_TRUE(w.rollback_to_savepoint(sp));
  // The rollback has to reach kept values as well: "g" returns to 1, and "other", first written
  // after the savepoint, is absent again.
  EXPECT_EQ(kept("g"), "1");
  EXPECT_FALSE(kept("other").has_value());
  ASSERT_TRUE(w.put("data", "g", "3"));  // the same key in another tree
  EXPECT_EQ(kept("g"), "1");
  ASSERT_TRUE(w.delete_meta("g"));
  EXPECT_FALSE(kept("g").has_value());
}

TEST(StorageTx, AppendIsOnlyForSpreadDatabases) {
  TempDir dir;
  auto store = fresh_store(dir);
  StorageTx w = writer(store);
  auto e = w.append("changes", "x");
  EXPECT_EQ(e.error().code, "XX000");
  EXPECT_EQ(e.error().message, "appends are for spread databases");
}

class PreExecOverlayTest : public ::testing::Test {
 protected:
  // Commits three old entries first, so each test starts from a snapshot that already has content
  // to merge with.
  void SetUp() override {
    StorageTx w = writer(store);
    for (auto k : {"b", "d", "f"}) ASSERT_TRUE(w.put("t", k, std::string("old-") + k));
    ASSERT_TRUE(std::move(w).commit());
  }
  // Visits the whole tree in one direction and lists its entries as "key=value". Returning true
  // asks for the next entry.
  std::vector<std::string> keys(StorageTx& tx, bool reverse) {
    std::vector<std::string> out;
    EXPECT_TRUE(tx.visit("t", Bound::unbounded(), Bound::unbounded(), reverse,
                         [&](const std::string& k, const std::string& v) {
                           out.push_back(k + "=" + v);
                           return true;
                         }));
    return out;
  }
  // Must stay declared before store: the store is created inside this directory, and members are
  // destroyed in reverse, so the store goes before its files are removed.
  TempDir dir;
  vellistor::Store store = fresh_store(dir);
};

TEST_F(PreExecOverlayTest, MergesWriteSetOverSnapshotInBothDirections) {
  StorageTx tx = StorageTx::pre_exec(store.begin_read(), nullptr, nullptr);
  ASSERT_TRUE(tx.put("t", "a", "new-a"));
  ASSERT_TRUE(tx.put("t", "d", "new-d"));
  // "f" exists in the snapshot alone, so the overlay has to record the deletion to hide it. "zz"
  // is in neither, and del reports false.
  EXPECT_TRUE(tx.del("t", "f").value());
  EXPECT_FALSE(tx.del("t", "zz").value());
  std::vector<std::string> fwd = {"a=new-a", "b=old-b", "d=new-d"};
  EXPECT_EQ(keys(tx, false), fwd);
  std::vector<std::string> rev(fwd.rbegin(), fwd.rend());
  EXPECT_EQ(keys(tx, true), rev);
  EXPECT_EQ(tx.count_data_prefix("r").value(), 0u);
  // Nothing reached the store.
  EXPECT_EQ(StorageTx::snapshot(store.begin_read(), nullptr).get("t", "a").value(), std::nullopt);
}

TEST_F(PreExecOverlayTest, LogsReadsOfTheSnapshotOnly) {
  StorageTx tx = StorageTx::pre_exec(store.begin_read(), nullptr, nullptr);
  // The overlay belongs to tx, so this reference is good only while tx lives.
  PreExecOverlay& o = *tx.overlay();
  ASSERT_TRUE(tx.get("t", "x"));
  ASSERT_TRUE(tx.get("t", "x"));
  EXPECT_EQ(o.read_log().size(), 2u);  // a key never written logs each time
  ASSERT_TRUE(tx.put("t", "y", "1"));
  ASSERT_TRUE(tx.get("t", "y"));
  EXPECT_EQ(o.read_log().size(), 2u);  // own writes are not reads
  // A visit stopped after "d" logs the range up to and including "d".
  int seen = 0;
  // The callback returns true at "b" (1 < 2) and false at "d" (2 < 2). "f" and "y" are not
  // reached, so the logged range must not cover them.
  ASSERT_TRUE(tx.visit("t", Bound::unbounded(), Bound::unbounded(), false,
                       [&](const std::string&, const std::string&) { return ++seen < 2; }));
  auto& r = std::get<ReadRange>(o.read_log().back());
  EXPECT_EQ(r.start, Bound::unbounded());
  EXPECT_EQ(r.end, Bound::included("d"));
}

TEST_F(PreExecOverlayTest, SavepointsUndoTheWriteSet) {
  StorageTx tx = StorageTx::pre_exec(store.begin_read(), nullptr, nullptr);
  ASSERT_TRUE(tx.put("t", "k", "A"));
  std::size_t sp = tx.savepoint().value();
  ASSERT_TRUE(tx.put("t", "k", "B"));
  ASSERT_TRUE(tx.put("t", "n", "N"));
  EXPECT_TRUE(tx.del("t", "b").value());
  ASSERT_TRUE(tx.rollback_to_savepoint(sp));
  // Undoing restores the value the write set held at the savepoint, not the snapshot's: "k" is "A"
  // again. "n" had no earlier value and vanishes, and the undone delete lets "old-b" show through.
  EXPECT_EQ(tx.get("t", "k").value(), "A");
  EXPECT_EQ(tx.get("t", "n").value(), std::nullopt);
  EXPECT_EQ(tx.get("t", "b").value(), "old-b");
  // Savepoints count from 0 and just one is open, so 1 names none.
  auto e = tx.rollback_to_savepoint(1);
  EXPECT_EQ(e.error().code, "XX000");
  EXPECT_EQ(e.error().message, "no savepoint 1");
  // Releasing keeps the writes and frees the number, so the next savepoint is 0 again. Rolling
  // back to it returns "k" to "A", its value when that savepoint was taken.
  ASSERT_TRUE(tx.release_savepoint(0));
  std::size_t again = tx.savepoint().value();
  EXPECT_EQ(again, 0u);
  ASSERT_TRUE(tx.put("t", "k", "C"));
  ASSERT_TRUE(tx.rollback_to_savepoint(again));
  EXPECT_EQ(tx.get("t", "k").value(), "A");
}

TEST_F(PreExecOverlayTest, SequenceRaisesStayInTheOverlay) {
  auto counters = std::make_shared<SequenceCounters>();
  StorageTx a = StorageTx::pre_exec(store.begin_read(), nullptr, counters);
  StorageTx b = StorageTx::pre_exec(store.begin_read(), nullptr, counters);
  EXPECT_EQ(a.next_sequence_value("s").value(), 1);
  EXPECT_EQ(b.next_sequence_value("s").value(), 2);  // shared counters: never the same value
  // Each overlay records the value its own transaction reached, although the counter is shared.
  EXPECT_EQ(a.overlay()->sequence_raises().at("s"), 1);
  EXPECT_EQ(b.overlay()->sequence_raises().at("s"), 2);
  // The raise is kept apart from the write set, so reading the meta value still finds nothing.
  EXPECT_EQ(a.get_meta("s").value(), std::nullopt);
}
