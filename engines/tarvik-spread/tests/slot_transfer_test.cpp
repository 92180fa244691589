#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "spread_test_support.hpp"
#include "tarvik-spread/participant.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

Write put(std::string key, std::optional<std::string> value) { return {"data", std::move(key), std::move(value)}; }

TEST(SlotTransfer, ExportHandsOutTheSnapshotThenWhatWasWrittenSince) {
  TempDir dir;
  auto source = open_share(dir.file("a.vell"));
  auto dest = open_share(dir.file("b.vell"));
  ASSERT_TRUE(*source->commit_one(std::nullopt, {}, {put(kSlot1Key, "1"), put(kSlot2Key, "2"), put(kSlot0Key, "0")}));
  source->install_layout(1, slots_with(1), slots_with(0), slots_with(0));
  LocalParticipant from(source, 1), to(dest, 1);

  const std::uint64_t id = *from.export_begin({1, 2});
  EXPECT_LT(id, std::uint64_t{1} << 63);
  // Written after the snapshot: one key changed, one deleted, one new in slot 1 but written
  // and deleted again, and one in a slot not exported.
  ASSERT_TRUE(*source->commit_one(std::nullopt, {}, {put(kSlot1Key, "1b"), put(kSlot2Key, std::nullopt), put(kSlot0Key, "0b")}));

  std::vector<KeyValue> all;
  std::optional<std::string> after;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = *from.export_page(id, after, 1);
    if (page.empty()) break;
    ASSERT_EQ(page.size(), 1u);
    after = page.back().first;
    all.insert(all.end(), page.begin(), page.end());
    std::vector<KeyMaybeValue> entries(page.begin(), page.end());
    ASSERT_TRUE(to.import(entries));
  }
  // The snapshot's rows of slots 1 and 2 only, in key order.
  std::vector<KeyValue> want = {{kSlot1Key, "1"}, {kSlot2Key, "2"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  EXPECT_TRUE(from.export_page(id, want.back().first, 10)->empty());

  // Not frozen yet: nothing to hand over, and the set is kept.
  EXPECT_EQ(*from.export_dirty(id), std::nullopt);
  // A write prepared before the freeze holds the hand-over back until it finishes.
  ASSERT_TRUE(*source->prepare(std::nullopt, 5, 1, {}, {put(kSlot1Key, "p")}));
  source->install_layout(1, slots_with(1), slots_with(0), slots_with(0, {1, 2}));
  EXPECT_EQ(*from.export_dirty(id), std::nullopt);
  ASSERT_TRUE(source->commit(5));

  auto dirty = *from.export_dirty(id);
  ASSERT_TRUE(dirty);
  std::vector<KeyMaybeValue> want_dirty = {{kSlot1Key, "p"}, {kSlot2Key, std::nullopt}};
  std::sort(want_dirty.begin(), want_dirty.end());
  EXPECT_EQ(*dirty, want_dirty);
  ASSERT_TRUE(to.import(*dirty));
  EXPECT_EQ(*from.export_dirty(id), std::vector<KeyMaybeValue>{});

  ASSERT_TRUE(from.export_end(id));
  ASSERT_TRUE(from.export_end(id));  // an unknown id is no error
  auto gone = from.export_page(id, std::nullopt, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (SqlError{"22023", "no such export"}));
  EXPECT_EQ(from.export_dirty(id).error().message, "no such export");

  auto counts = *dest->key_counts();
  EXPECT_EQ(counts[1], 1u);
  EXPECT_EQ(counts[0] + counts[2], 0u);
}

TEST(SlotTransfer, DropSlotsOnlyWhereNoLongerServed) {
  TempDir dir;
  auto share = open_share(dir.file("a.vell"));
  EXPECT_EQ(*share->key_counts(), (std::array<std::uint64_t, kSlotCount>{}));
  ASSERT_TRUE(share->import({{"absent", std::nullopt}}));

  // 4500 rows: deleted in write transactions of at most 2000 keys.
  std::vector<KeyMaybeValue> rows;
  for (int i = 0; i < 4500; ++i) rows.emplace_back("r" + std::to_string(i), "v");
  rows.emplace_back(kSlot0Key, "kept");
  ASSERT_TRUE(share->import(rows));
  std::vector<std::uint64_t> all_but_0;
  for (std::uint64_t s = 1; s < kSlotCount; ++s) all_but_0.push_back(s);

  EXPECT_FALSE(*share->drop_slots(all_but_0));  // no layout yet
  share->install_layout(2, slots_with(0, {5}), slots_with(0), slots_with(0));
  EXPECT_FALSE(*share->drop_slots({4, 5}));  // still owns 5
  share->install_layout(3, slots_with(0), slots_with(0, {5}), slots_with(0));
  EXPECT_FALSE(*share->drop_slots({5}));  // still copies 5

  std::uint64_t in_other_slots = 0;
  for (const auto& [k, v] : rows)
    if (data_slot(k) != 0) ++in_other_slots;
  share->install_layout(4, slots_with(0, {0}), slots_with(0), slots_with(0));
  const auto before = share->store().stats().generation;
  EXPECT_EQ(*share->delete_slot_rows(all_but_0), in_other_slots);
  EXPECT_EQ(share->store().stats().generation - before, (in_other_slots + 1999) / 2000);
  auto counts = *share->key_counts();
  EXPECT_EQ(std::accumulate(counts.begin() + 1, counts.end(), std::uint64_t{0}), 0u);
  EXPECT_EQ(counts[0], rows.size() - in_other_slots);
  EXPECT_TRUE(*share->drop_slots({7}));
}

// Rows of a few hundred kilobytes: 2000 of them would not fit one reply between members, so
// pages and hand-overs stop at about half a mebibyte of keys and values, however high the
// entry limit.
TEST(SlotTransfer, BigRowsGoInPagesAndHandOversOfBoundedSize) {
  TempDir dir;
  auto share = open_share(dir.file("a.vell"));
  std::vector<std::string> keys;
  for (int i = 0; keys.size() < 10; ++i)
    if (std::string k = "big" + std::to_string(i); data_slot(k) == 1) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::vector<Write> rows;
  for (const auto& k : keys) rows.push_back(put(k, std::string(200 << 10, 'a')));
  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, rows));
  share->install_layout(1, slots_with(1), slots_with(0), slots_with(0));

  const std::uint64_t id = *share->export_begin({1});
  for (auto& w : rows) w.value = std::string(200 << 10, 'b');
  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, rows));

  std::vector<std::size_t> pages;
  std::optional<std::string> after;
  for (int i = 0; i < 8; ++i) {
    auto page = *share->export_page(id, after, 2000);
    pages.push_back(page.size());
    if (page.empty()) break;
    EXPECT_EQ(page.front().second[0], 'a');  // from the snapshot
    after = page.back().first;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{3, 3, 3, 1, 0}));

  share->install_layout(1, slots_with(1), slots_with(0), slots_with(0, {1}));
  std::vector<std::string> handed;
  std::vector<std::size_t> parts;
  for (int i = 0; i < 8; ++i) {
    auto part = **share->export_dirty(id);
    parts.push_back(part.size());
    if (part.empty()) break;
    for (const auto& [k, v] : part) {
      handed.push_back(k);
      EXPECT_EQ((*v)[0], 'b');
    }
  }
  EXPECT_EQ(parts, (std::vector<std::size_t>{3, 3, 3, 1, 0}));
  EXPECT_EQ(handed, keys);
}

// Dropping a big share's rows of some slots is written in batches, and the share's readers
// (who take the prepared mutex to see whether a row is held) get their turn between them
// instead of waiting for the whole deletion.
TEST(SlotTransfer, ReadsGoOnWhileSlotRowsAreDeleted) {
  TempDir dir;
  auto share = open_share(dir.file("a.vell"));
  std::vector<KeyMaybeValue> rows;
  for (int i = 0; i < 20000; ++i) rows.emplace_back("r" + std::to_string(i), std::string(100, 'v'));
  rows.emplace_back(kSlot0Key, "kept");
  ASSERT_TRUE(share->import(rows));
  std::vector<std::uint64_t> all_but_0;
  for (std::uint64_t s = 1; s < kSlotCount; ++s) all_but_0.push_back(s);

  std::atomic<bool> deleting{true};
  std::thread deleter([&] {
    EXPECT_TRUE(share->delete_slot_rows(all_but_0));
    deleting = false;
  });
  int reads_during = 0;
  for (int i = 0; i < 100000 && deleting; ++i) {
    ASSERT_EQ(*share->get(std::nullopt, "data", kSlot0Key), "kept");
    if (deleting) ++reads_during;
  }
  deleter.join();
  EXPECT_GE(reads_during, 3);
  auto counts = *share->key_counts();
  EXPECT_EQ(std::accumulate(counts.begin() + 1, counts.end(), std::uint64_t{0}), 0u);
}

}  // namespace
}  // namespace tarvik::spread
