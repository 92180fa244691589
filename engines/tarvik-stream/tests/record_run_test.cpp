// Batches stored as runs of records: reads, lookups and cuts that land inside a run, entries
// of the one-record form beside runs, and damaged runs.

#include "log_fixture.hpp"
#include "tarvik-stream/record_entry.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

namespace {

// Adds ways to fill a partition and to look at it from two sides: as records through log->read,
// and as raw store entries. Comparing the two shows how records are grouped into runs, and whether
// the partition's accounted size still matches its contents after a cut.
struct RecordRunTest : LogFixture {
  // `n` records "k{i % keys}" -> "v{i}" with timestamps 1000 + i, in one batch.
  std::int64_t put_batch(const std::string& topic, int n, int keys, std::size_t pad = 0) {
    // Keys and values are numbered within the batch, not by offset, so a second batch of ten puts
    // "v9" at offset 19.
    std::vector<NewRecord> rs;
    for (int i = 0; i < n; ++i)
      rs.push_back(rec("k" + std::to_string(i % keys), "v" + std::to_string(i) + std::string(pad, 'x'), 1000 + i));
    return put(topic, 0, std::move(rs));
  }
  // Reads on from one past the last offset returned until a read comes back empty, so gaps left by
  // compaction do not stop it. A failed read is reported and ends the loop with what was gathered.
  std::vector<std::int64_t> offsets(const std::string& topic, std::int64_t from) {
    std::vector<std::int64_t> out;
    for (;;) {
      auto r = log->read(topic, 0, from, 1 << 30, false);
      EXPECT_TRUE(r) << r.error().fmt();
      if (!r || r->records.empty()) return out;
      for (const auto& x : r->records) out.push_back(x.offset);
      from = r->records.back().offset + 1;
    }
  }
  // Counts stored entries, not records: a run counts once however many records it holds. The
  // callback returns false to keep the scan going.
  std::size_t entries(const std::string& topic) {
    std::size_t n = 0;
    auto rd = log->store().begin_read();
    rd.scan(record_tree(topic, 0), vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
            [&](std::string_view, const vellistor::ValueRef&) -> vellistor::Result<bool> {
              ++n;
              return false;
            });
    return n;
  }
  // The sum of the accounted sizes of what a full read returns: the partition's `size` must match.
  std::uint64_t read_size(const std::string& topic) {
    std::uint64_t total = 0;
    auto st = log->partition_state(topic, 0);
    // Starts at the partition's current start and reads once, so the contents have to fit in a
    // single read of this limit.
    auto r = log->read(topic, 0, st->start, 1 << 30, false);
    for (const auto& x : r->records) total += accounted_size(x);
    return total;
  }
};

}  // namespace

TEST_F(RecordRunTest, ABatchIsStoredAsRunsAndReadFromAnyOffset) {
  ASSERT_TRUE(log->create_topic("t", 1));
  // About 1.4 MB of records: several runs in one batch, then a batch of one record.
  const int n = 4000;
  EXPECT_EQ(put_batch("t", n, n, 300), 0);
  EXPECT_EQ(put("t", 0, {rec("solo", "one", 1)}), n);
  const std::size_t stored = entries("t");
  // The lone record takes one entry, so more than two means the large batch was divided; fewer
  // than 20 for 4001 records means it was not stored record by record.
  EXPECT_GT(stored, 2u);
  EXPECT_LT(stored, 20u);
  std::vector<std::int64_t> all(n + 1);
  for (int i = 0; i <= n; ++i) all[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(offsets("t", 0), all);
  // Reads that start inside a run return nothing below their offset.
  for (std::int64_t from : {1, 1999, 3999, 4000}) {
    auto r = log->read("t", 0, from, 1, false);
    ASSERT_TRUE(r) << r.error().fmt();
    ASSERT_EQ(r->records.size(), 1u);
    EXPECT_EQ(r->records[0].offset, from);
    auto at = log->record_at("t", 0, from);
    ASSERT_TRUE(at && *at);
    EXPECT_EQ((*at)->value, r->records[0].value);
  }
  EXPECT_EQ(log->record_at("t", 0, 1234).value()->value, bytes("v1234" + std::string(300, 'x')));
  // Record i has timestamp 1000 + i, so 3500 leads to offset 2500. Asking for -3 gives the record
  // with the largest timestamp, offset 3999, and not the last one, whose timestamp is 1.
  EXPECT_EQ(log->list_offset("t", 0, 1000 + 2500, false).value()->offset, 2500);
  EXPECT_EQ(log->list_offset("t", 0, -3, false).value()->offset, n - 1);
  EXPECT_EQ(read_size("t"), log->partition_state("t", 0)->size);
  // Compressible records take far less room than they account for.
  std::uint64_t stored_bytes = 0;
  auto rd = log->store().begin_read();
  rd.scan(record_tree("t", 0), vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
          [&](std::string_view, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
            // A value may be held inline or elsewhere; either way this adds its full stored
            // length.
            stored_bytes += v.is_inline() ? v.bytes.size() : v.total;
            return false;
          });
  EXPECT_LT(stored_bytes * 4, log->partition_state("t", 0)->size);
}

TEST_F(RecordRunTest, DeleteRecordsInsideARunKeepsTheRest) {
  ASSERT_TRUE(log->create_topic("t", 1));
  put_batch("t", 10, 10);
  put_batch("t", 10, 10);
  EXPECT_EQ(*log->delete_records("t", 0, 4), 4);
  EXPECT_EQ(log->record_at("t", 0, 3).value(), std::nullopt);
  EXPECT_EQ(log->record_at("t", 0, 4).value()->value, bytes("v4"));
  EXPECT_EQ(offsets("t", 4).size(), 16u);
  EXPECT_EQ(read_size("t"), log->partition_state("t", 0)->size);
  // A cut that leaves one record of a run, then one that ends inside the second run.
  EXPECT_EQ(*log->delete_records("t", 0, 9), 9);
  EXPECT_EQ(offsets("t", 9), (std::vector<std::int64_t>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // Drops the last record of the first run and five of the second in one call.
  EXPECT_EQ(*log->delete_records("t", 0, 15), 15);
  EXPECT_EQ(offsets("t", 15), (std::vector<std::int64_t>{15, 16, 17, 18, 19}));
  EXPECT_EQ(read_size("t"), log->partition_state("t", 0)->size);
  reopen();
  EXPECT_EQ(log->record_at("t", 0, 19).value()->value, bytes("v9"));
}

TEST_F(RecordRunTest, RetentionAndCompactionCutRuns) {
  ASSERT_TRUE(log->create_topic("r", 1));
  ASSERT_TRUE(log->alter_topic_config("r", {{"retention.ms", "1000"}}));
  put_batch("r", 10, 10);  // timestamps 1000..1009
  auto r = log->apply_retention(2005);  // cutoff 1005
  ASSERT_TRUE(r);
  // Timestamps 1000 to 1004 lie below the cutoff, so the new start, 5, falls inside the run.
  EXPECT_EQ(r->removed_by_retention, 5u);
  EXPECT_EQ(log->partition_state("r", 0)->start, 5);
  EXPECT_EQ(read_size("r"), log->partition_state("r", 0)->size);

  ASSERT_TRUE(log->create_topic("c", 1, [] {
    TopicConfig c;
    c.cleanup_policy = "compact";
    return c;
  }()));
  put_batch("c", 9, 3);  // keys k0 k1 k2 three times; the last three stay
  put("c", 0, {rec("k0", "newest")});
  // The newest records are k1 at 7, k2 at 8 and k0 at 9, so 7 of the 10 go. Offset 6 was the
  // batch's last k0 and is replaced by the later put.
  EXPECT_EQ(*log->compact(*log->topic("c"), 0, now_ms()), 7u);
  EXPECT_EQ(offsets("c", 0), (std::vector<std::int64_t>{7, 8, 9}));
  EXPECT_EQ(log->record_at("c", 0, 7).value()->value, bytes("v7"));
  EXPECT_EQ(log->record_at("c", 0, 6).value(), std::nullopt);
  EXPECT_EQ(read_size("c"), log->partition_state("c", 0)->size);
}

TEST_F(RecordRunTest, OneRecordEntriesAndRunsReadTogether) {
  ASSERT_TRUE(log->create_topic("t", 1));
  // Records stored one per entry, the way earlier files hold them.
  {
    auto w = log->store().begin_write();
    PartitionState st;
    for (std::int64_t i = 0; i < 3; ++i) {
      StreamRecord r;
      r.offset = i;
      r.timestamp = 5;
      r.value = bytes("old" + std::to_string(i));
      st.size += accounted_size(r);
      ASSERT_TRUE(w->insert(record_tree("t", 0), offset_key(i), encode_stored_record_text(r)));
    }
    // The entries bypass the log, so the state has to be written to match: next makes the
    // following batch start at 3, and the summed size is what the final comparison builds on.
    st.next = 3;
    ASSERT_TRUE(w->insert("state", state_key("t", 0), encode_partition_state(st)));
    ASSERT_TRUE(w->commit());
  }
  put_batch("t", 5, 5);
  EXPECT_EQ(offsets("t", 1), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(log->record_at("t", 0, 2).value()->value, bytes("old2"));
  // Removes all three single entries and the run's first two records, 3 and 4, so one cut crosses
  // both forms.
  EXPECT_EQ(*log->delete_records("t", 0, 5), 5);
  EXPECT_EQ(offsets("t", 5), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(read_size("t"), log->partition_state("t", 0)->size);
}

TEST_F(RecordRunTest, DamagedRunsFailAsCorruptWithoutLargeAllocation) {
  RunBuilder b;
  b.start(10);
  for (int i = 0; i < 3; ++i) {
    StreamRecord r;
    // No offset is set on the record; the walk derives offsets from the entry's base, 10.
    r.value = bytes("abcabcabcabcabcabcabc");
    b.add(10 + i, encode_stored_record_text(r), accounted_size(r));
  }
  std::string good;
  b.finish(good);
  // The damaged copies below are edited by position, so the layout is checked first.
  ASSERT_EQ(good[0], 2);
  Bytes scratch;
  // Turns the outcome into an assertion result whose message is the error text, which the loop
  // below compares. The scratch buffer lives outside so that its capacity can be checked after all
  // the walks.
  auto walk = [&](const std::string& v) {
    std::vector<std::int64_t> seen;
    auto r = for_each_entry_record(10, ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()), scratch,
                                   [&](std::int64_t off, ByteView) {
                                     seen.push_back(off);
                                     return false;
                                   });
    return r ? ::testing::AssertionSuccess() << seen.size()
             : ::testing::AssertionFailure() << r.error().fmt();
  };
  EXPECT_TRUE(walk(good));
  EXPECT_EQ(entry_last_offset(10, ByteView(reinterpret_cast<const std::uint8_t*>(good.data()), good.size())), 12);
  // Record bytes that claim 2^40 bytes, a body cut short, a count of one.
  std::string huge = std::string("\x02\x01\x02\x02\x10", 5) + std::string("\x80\x80\x80\x80\x80\x20", 6) + "zz";
  std::string cut = good.substr(0, good.size() - 3);
  std::string lone = good;
  lone[2] = 1;
  for (const auto& bad : {huge, cut, lone}) {
    auto r = walk(bad);
    EXPECT_FALSE(r);
    EXPECT_EQ(std::string(r.message()), "corrupt message: record at offset 10");
  }
  // Under 1 MB after every walk, so the claimed 2^40 bytes were not reserved in the buffer before
  // the check.
  EXPECT_LT(scratch.capacity(), 1u << 20);
}
