/*
 * Checks which records a StreamLog drops and which it must keep. The tests fill a topic through
 * put or append, run apply_retention, compact or stream_upkeep, then read the outcome back from
 * partition_state and record_at. Offsets count from 0 in the order of the writes, and transaction
 * markers take one too, so a start of 1 means that offset 0 is gone.
 */
#include "log_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using RetentionTest = LogFixture;

TEST_F(RetentionTest, TimeRetentionStopsAtTheFirstYoungRecord) {
  ASSERT_TRUE(log->create_topic("t", 1));
  ASSERT_TRUE(log->alter_topic_config("t", {{"retention.ms", "1000"}}));
  put("t", 0, {rec("a", "1", 1000), rec("b", "2", 5000), rec("c", "3", 2000)});
  // At 5500 with a limit of 1000 ms, the records stamped 1000 and 2000 are both too old. Offset 1,
  // stamped 5000, is only 500 ms old and ends the removal, so offset 2 stays behind it.
  auto r = log->apply_retention(5500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed_by_retention, 1u);
  EXPECT_EQ(log->partition_state("t", 0)->start, 1);
  EXPECT_TRUE(log->record_at("t", 0, 2).value());
}

TEST_F(RetentionTest, SizeRetentionAndOpenTransactions) {
  ASSERT_TRUE(log->create_topic("t", 1));
  ASSERT_TRUE(log->alter_topic_config("t", {{"retention.ms", "-1"}, {"retention.bytes", "100"}}));
  put("t", 0, {rec("", ""), rec("", std::string(16, 'x')), rec("", std::string(42, 'y'))});  // 24 + 40 + 66
  // The total of 130 falls to 106 and then to 66, the first value within the limit of 100, so two
  // records go. The time limit is off at -1.
  EXPECT_EQ(log->apply_retention(now_ms())->removed_by_retention, 2u);
  EXPECT_EQ(log->partition_state("t", 0)->size, 66u);

  // Nothing at or above an open transaction's first offset goes.
  ASSERT_TRUE(log->alter_topic_config("t", {{"retention.bytes", "0"}}));
  auto [pid, epoch] = *log->init_producer_id("tx", 0);
  ASSERT_TRUE(log->add_partitions_to_txn(pid, epoch, "tx", {{"t", 0}}));
  ASSERT_TRUE(log->append("t", 0, {rec("k", "v")}, BatchProducer{pid, epoch, 0}, true));
  // A limit of 0 bytes would empty the partition, but the open transaction begins at offset 3, so
  // only offset 2 goes.
  log->apply_retention(now_ms()).value();
  EXPECT_EQ(log->partition_state("t", 0)->start, 3);
  EXPECT_TRUE(log->record_at("t", 0, 3).value());
}

TEST_F(RetentionTest, CompactionKeepsTheNewestOfEachKey) {
  ASSERT_TRUE(log->create_topic("c", 1));
  ASSERT_TRUE(log->alter_topic_config("c", {{"cleanup.policy", "compact"}}));
  NewRecord keyless;
  keyless.value = bytes("x");
  put("c", 0, {rec("a", "1"), rec("b", "2"), rec("a", "3"), keyless});
  auto r = log->apply_retention(now_ms());
  // Offset 2 replaces offset 0 for key "a"; the keyless record has no key to be replaced under and
  // stays. Compaction leaves a gap: start remains 0 and no offset is renumbered.
  EXPECT_EQ(r->removed_by_compaction, 1u);
  EXPECT_FALSE(*log->record_at("c", 0, 0));
  auto st = log->partition_state("c", 0);
  EXPECT_EQ(st->start, 0);
  EXPECT_EQ(st->next, 4);
  EXPECT_EQ(st->records_since_compaction, 0u);
  EXPECT_EQ(log->read("c", 0, 0, 1 << 20, false)->records.size(), 3u);

  // A tombstone outlives older records of its key until delete.retention.ms has passed.
  NewRecord tomb;
  tomb.key = bytes("a");
  tomb.timestamp = 1000;
  put("c", 0, {tomb});
  auto topic = *log->topic("c");
  // Calling compact directly lets the test choose the time. At an age of exactly 86400000 ms, one
  // day, the tombstone is kept; one millisecond more removes it.
  EXPECT_EQ(*log->compact(topic, 0, 1000 + 86400000), 1u);  // the older "a"
  EXPECT_TRUE(*log->record_at("c", 0, 4));
  EXPECT_EQ(*log->compact(topic, 0, 1000 + 86400001), 1u);
  EXPECT_FALSE(*log->record_at("c", 0, 4));
}

TEST_F(RetentionTest, CompactionDropsAbortedRecordsButKeepsCommittedOnes) {
  ASSERT_TRUE(log->create_topic("c", 1));
  ASSERT_TRUE(log->alter_topic_config("c", {{"cleanup.policy", "compact"}}));
  put("c", 0, {rec("a", "committed")});
  auto [pid, epoch] = *log->init_producer_id("tx", 0);
  ASSERT_TRUE(log->add_partitions_to_txn(pid, epoch, "tx", {{"c", 0}}));
  ASSERT_TRUE(log->append("c", 0, {rec("a", "aborted")}, BatchProducer{pid, epoch, 0}, true));
  ASSERT_TRUE(log->end_txn(pid, epoch, "tx", false));
  // Offset 1 is the newest "a" but was aborted. If it counted as the newest, compaction would drop
  // the committed value at offset 0 and lose the key.
  EXPECT_EQ(*log->compact(*log->topic("c"), 0, now_ms()), 1u);
  EXPECT_EQ(log->record_at("c", 0, 0).value()->value, bytes("committed"));
  EXPECT_FALSE(*log->record_at("c", 0, 1));
  EXPECT_TRUE(*log->record_at("c", 0, 2));  // the marker stays
}

TEST_F(RetentionTest, ADamagedRecordDoesNotStopOtherTopics) {
  for (const char* t : {"a", "b"}) {
    ASSERT_TRUE(log->create_topic(t, 1));
    ASSERT_TRUE(log->alter_topic_config(t, {{"retention.ms", "1000"}}));
    put(t, 0, {rec("k", "v", 1)});
  }
  {
    auto w = log->store().begin_write();
    // Overwrites the stored record of topic "a" with bytes that do not decode, while "b" stays
    // intact.
    ASSERT_TRUE(w->insert(record_tree("a", 0), offset_key(0), "\x07garbage"));
    ASSERT_TRUE(w->commit());
  }
  auto r = log->apply_retention(10'000);
  // The call as a whole succeeds and reports the damaged partition in failures; the one removal
  // counted is that of "b".
  ASSERT_TRUE(r);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].topic, "a");
  EXPECT_EQ(r->failures[0].error.fmt(), "corrupt message: record at offset 0");
  EXPECT_EQ(r->removed_by_retention, 1u);
  EXPECT_EQ(log->partition_state("b", 0)->start, 1);
  // DeleteRecords removes the damaged record all the same.
  EXPECT_EQ(*log->delete_records("a", 0, 1), 1);
}

#include "tarvik-stream/upkeep.hpp"

TEST_F(RetentionTest, UpkeepRunsRetentionOnlyOnFlaggedTicks) {
  EXPECT_FALSE(retention_tick(59));
  EXPECT_TRUE(retention_tick(60));
  ASSERT_TRUE(log->create_topic("t", 1));
  ASSERT_TRUE(log->alter_topic_config("t", {{"retention.ms", "0"}}));
  put("t", 0, {rec("k", "v", 1)});
  // The record is already past its limit of 0 ms, so only the flag decides: false leaves start at
  // 0, true moves it to 1.
  EXPECT_TRUE(stream_upkeep(*log, false).empty());
  EXPECT_EQ(log->partition_state("t", 0)->start, 0);
  EXPECT_TRUE(stream_upkeep(*log, true).empty());
  EXPECT_EQ(log->partition_state("t", 0)->start, 1);
}
