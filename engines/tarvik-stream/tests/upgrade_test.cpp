/*
 * Writes the older layout by hand, reopens the log and checks the conversion: names in "streams",
 * entries in "s:" plus the name, and cursors keyed by stream and group become topics, records and
 * committed offsets.
 */
#include "log_fixture.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
using UpgradeTest = LogFixture;

TEST_F(UpgradeTest, OldStreamsBecomeTopicsAndCursorsOffsets) {
  {
    auto w = log->store().begin_write();
    ASSERT_TRUE(w->insert("streams", "a", ""));
    ASSERT_TRUE(w->insert("streams", "b", ""));
    ASSERT_TRUE(w->insert("s:a", offset_key(5), R"({"at":"2024-01-02T03:04:05.5Z","data":{"x": 1}})"));
    ASSERT_TRUE(w->insert("s:a", offset_key(6), "not json"));
    // A time with a space and no zone is accepted too. Offsets 5 and 9 become 0 and 1, since new
    // records are numbered without gaps.
    ASSERT_TRUE(w->insert("s:a", offset_key(9), R"({"at":"2024-01-02 03:04:05","data":[1, 2]})"));
    ASSERT_TRUE(w->insert("cursors", "a/g1", offset_key(9)));
    // No stream "ab" exists, so this cursor must stay; matching by the bare prefix "a" would
    // wrongly take it.
    ASSERT_TRUE(w->insert("cursors", "ab/g", offset_key(1)));
    ASSERT_TRUE(w->commit());
  }
  reopen();
  auto t = log->topic("a");
  ASSERT_TRUE(t) << t.error().fmt();
  EXPECT_EQ(t->partitions, 1u);
  EXPECT_EQ(t->id.size(), 32u);
  auto st = log->partition_state("a", 0);
  EXPECT_EQ(st->next, 2);
  auto first = log->record_at("a", 0, 0).value();
  // The JSON is written anew without the space.
  EXPECT_EQ(first->value, bytes(R"({"x":1})"));
  EXPECT_EQ(first->timestamp, 1704164645500);
  EXPECT_EQ(st->size, accounted_size(*first) + accounted_size(*log->record_at("a", 0, 1).value()));
  EXPECT_EQ(log->partition_state("b", 0)->next, 0);
  auto offs = log->committed_offsets("g1", std::nullopt);
  ASSERT_EQ(offs->size(), 1u);
  EXPECT_EQ((*offs)[0].committed.offset, 9);
  // Old cursors hold no leader epoch, so it reads as -1.
  EXPECT_EQ((*offs)[0].committed.leader_epoch, -1);
  auto rd = log->store().begin_read();
  EXPECT_TRUE(rd.get("s:a", offset_key(6))->has_value());  // not JSON: left behind
  EXPECT_FALSE(rd.get("cursors", "a/g1")->has_value());
  EXPECT_TRUE(rd.get("cursors", "ab/g")->has_value());
  EXPECT_FALSE(rd.get("streams", "a")->has_value());
}
