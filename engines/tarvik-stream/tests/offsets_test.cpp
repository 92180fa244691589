/*
 * Exercises committed offsets, lag and delivery-attempt counters through the log that the fixture
 * supplies. Each test changes state with log calls and reads it back with others. Two of them also
 * write entries straight into the store, so that the listing and counting code meets keys and
 * values the log calls would not write.
 */
#include "log_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using K = StreamError::Kind;
using OffsetsTest = LogFixture;

TEST_F(OffsetsTest, CommitReadAndDelete) {
  EXPECT_EQ(log->commit_offsets("", {}).error().kind(), K::INVALID_GROUP_ID);
  EXPECT_EQ(log->commit_offsets(std::string(256, 'g'), {}).error().kind(), K::INVALID_GROUP_ID);
  EXPECT_TRUE(log->commit_offsets(std::string(255, 'g'), {}));
  // Group "g" is a prefix of "ga", so a listing of "g" that matched on the bare name would return
  // three entries, not two.
  ASSERT_TRUE(log->commit_offsets("g", {{"t", 2, 5, "m2"}, {"t", 10, 42, ""}}));
  ASSERT_TRUE(log->commit_offsets("ga", {{"t", 0, 1, ""}}));
  {
    auto w = log->store().begin_write();
    // The length 6 is explicit because the key holds zero bytes. Its partition part "x1" is not a
    // number, so the listing has to pass over it.
    ASSERT_TRUE(w->insert("offsets", std::string("g\0t\0x1", 6), encode_committed_offset({1, "", 1, -1})));
    ASSERT_TRUE(w->commit());
  }
  auto all = log->committed_offsets("g", std::nullopt);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].partition, 10u);  // decimal text order
  EXPECT_EQ((*all)[0].committed.leader_epoch, -1);
  EXPECT_GT((*all)[0].committed.committed_at, 0);
  EXPECT_EQ((*all)[1].committed.metadata, "m2");
  // A partition named in the request but never committed still gets a row, with offset -1 and time
  // 0.
  auto one = log->committed_offsets("g", std::vector<StreamLog::TopicPartition>{{"t", 5}});
  EXPECT_EQ((*one)[0].committed.offset, -1);
  EXPECT_EQ((*one)[0].committed.committed_at, 0);

  ASSERT_TRUE(log->delete_offsets("g", {{"t", 2}, {"t", 10}}));
  EXPECT_TRUE(log->committed_offsets("g", std::nullopt)->empty());
  auto names = log->group_names();
  EXPECT_NE(std::find(names->begin(), names->end(), "g"), names->end());
  ASSERT_TRUE(log->delete_group("ga"));
  names = log->group_names();
  EXPECT_EQ(std::find(names->begin(), names->end(), "ga"), names->end());
}

TEST_F(OffsetsTest, CommittedOffsetsSurviveRestart) {
  ASSERT_TRUE(log->commit_offsets("g", {{"t", 0, 77, "meta"}}));
  reopen();
  auto back = log->committed_offsets("g", std::vector<StreamLog::TopicPartition>{{"t", 0}});
  EXPECT_EQ((*back)[0].committed.offset, 77);
  EXPECT_EQ((*back)[0].committed.metadata, "meta");
}

TEST_F(OffsetsTest, LagAndAttempts) {
  ASSERT_TRUE(log->create_topic("t", 2));
  std::vector<NewRecord> rs(12, rec("k", "v"));
  put("t", 0, std::move(rs));
  ASSERT_TRUE(log->delete_records("t", 0, 5));
  auto lag = log->group_lag("g", "t");
  EXPECT_EQ((*lag)[0].committed, -1);
  // With nothing committed, lag counts from the start of the partition: 12 records less the 5
  // deleted gives 7.
  EXPECT_EQ((*lag)[0].lag, 7);
  ASSERT_TRUE(log->commit_offsets("g", {{"t", 0, 12, ""}}));
  EXPECT_EQ((*log->group_lag("g", "t"))[0].lag, 0);
  EXPECT_EQ(log->group_lag("g", "none").error().kind(), K::UNKNOWN_TOPIC_OR_PARTITION);

  for (std::uint32_t want = 1; want <= 3; ++want) EXPECT_EQ(*log->bump_attempts("g", "t", 0, 7), want);
  for (std::int64_t off : {99, 100, 250}) log->bump_attempts("g", "t", 0, off).value();
  {
    auto w = log->store().begin_write();
    ASSERT_TRUE(w->insert("attempts", offsets_key("g", "t", 0) + std::string(1, '\0') + "x", "\0\0\0\1"));
    ASSERT_TRUE(w->insert("attempts", offsets_key("g", "t", 0) + std::string(1, '\0') + "5", "ab"));
    ASSERT_TRUE(w->commit());
  }
  EXPECT_EQ(*log->bump_attempts("g", "t", 0, 5), 1u);  // a 2-byte value counts as absent
  // Offsets must be compared as numbers: as text, "7" and "99" sort after "100" and would survive.
  // The limit itself, 100, is kept.
  ASSERT_TRUE(log->clear_attempts("g", "t", 0, 100));
  auto rd = log->store().begin_read();
  auto has = [&](std::string rest) {
    return rd.get("attempts", offsets_key("g", "t", 0) + std::string(1, '\0') + rest)->has_value();
  };
  EXPECT_FALSE(has("7"));
  EXPECT_FALSE(has("99"));
  EXPECT_TRUE(has("100"));
  EXPECT_TRUE(has("250"));
  EXPECT_TRUE(has("x"));
}
