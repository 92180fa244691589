// Lookups in leaves read where they lie through the places of some of their entries, and the
// table of verified leaves that keeps those places for readers on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byte_io.hpp"
#include "leaf_samples.hpp"
#include "verified_pages.hpp"

namespace vellistor::detail {
namespace {

// Keys of one table look like this: a shared prefix, then a big-endian number; odd numbers
// only, so that every even one lies between two keys. With `middle`, the first half of the
// keys and the second differ in one byte after the prefix and then share six more, so that
// most keys tie in the bytes right after what the whole leaf shares.
std::string key_of(std::size_t i, std::size_t prefix, bool middle = false, std::size_t count = 0) {
  std::string k(prefix, 't');
  if (middle) k += std::string(i < count / 2 ? "A" : "B") + "xxxxxx";
  for (int b = 3; b >= 0; --b) k.push_back(static_cast<char>(((2 * i + 1) >> (8 * b)) & 0xff));
  return k;
}

TEST(VellistorLeafSamples, SampledSearchFindsWhatTheWalkFinds) {
  // Counts below, at and above the number of samples, and strides that leave a short last run.
  for (std::size_t count : {0u, 1u, 2u, 24u, 25u, 26u, 49u, 50u, 51u, 180u, 401u}) {
    for (auto [prefix, middle] : {std::pair{0u, false}, {6u, false}, {12u, false}, {0u, true}, {3u, true}}) {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < count; ++i) keys.push_back(key_of(i, prefix, middle, count));
      LeafPage leaf;
      for (std::size_t i = 0; i < count; ++i)
        leaf.entries.push_back({keys[i], i % 7 == 3 ? ValueRef::overflow(9000 + i, 40 + i)
                                                    : ValueRef::inline_value(BytesView(keys[i]).substr(0, i % 5))});
      if (Page(leaf).encoded_len() > kPayload) continue;
      auto bytes = Page(leaf).encode(7);
      LeafSamples samples;
      ASSERT_TRUE(check_leaf_sampled(bytes, 7, samples)) << count;
      // The walk over a leaf the store wrote itself gathers the same samples.
      LeafSamples written;
      ASSERT_TRUE(sample_written_leaf(bytes, 7, written)) << count;
      EXPECT_EQ(std::memcmp(&written, &samples, sizeof samples), 0) << count << " " << prefix;
      for (std::size_t i = 0; i < count; ++i) {
        auto v = find_in_sampled_leaf(bytes.data(), keys[i], samples);
        ASSERT_TRUE(v) << count << " " << i;
        EXPECT_EQ(*v, leaf.entries[i].value) << count << " " << i;
      }
      // Between every two keys, before the first, after the last, and a bare prefix.
      for (std::size_t i = 0; i <= count; ++i) {
        std::string between = key_of(i, prefix, middle, count);
        between.back() = static_cast<char>(between.back() - 1);  // 2i, below key i
        EXPECT_FALSE(find_in_sampled_leaf(bytes.data(), between, samples)) << count << " " << i;
      }
      EXPECT_FALSE(find_in_sampled_leaf(bytes.data(), std::string(prefix, 't'), samples));
      EXPECT_FALSE(find_in_sampled_leaf(bytes.data(), std::string(prefix + 9, '\xff'), samples));
    }
  }
}

// A writer copying a verified leaf takes where its entries end and its last one begins from
// the samples instead of walking it: what they tell must be what the walk finds.
TEST(VellistorLeafSamples, SamplesTellWhereTheEntriesEnd) {
  for (std::size_t count : {0u, 1u, 2u, 18u, 19u, 20u, 37u, 38u, 39u, 180u, 401u}) {
    LeafPage leaf;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back(key_of(i, 4));
    std::size_t last = LeafLayout::kNone, used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      leaf.entries.push_back({keys[i], i % 7 == 3 ? ValueRef::overflow(9000 + i, 40 + i)
                                                  : ValueRef::inline_value(BytesView(keys[i]).substr(0, i % 5))});
      last = used;
      used += leaf_entry_len(leaf.entries.back());
    }
    if (Page(leaf).encoded_len() > kPayload) continue;
    auto bytes = Page(leaf).encode(7);
    LeafSamples gathered;
    ASSERT_TRUE(check_leaf_sampled(bytes, 7, gathered)) << count;
    auto got = sampled_leaf_layout(bytes.data(), gathered);
    ASSERT_TRUE(got) << count;
    EXPECT_EQ(got->used, used) << count;
    EXPECT_EQ(got->last, last) << count;
    // Vouched for by its commit with the place of its last entry, and without it.
    LeafSamples vouched;
    vouched.used = LeafSamples::kNotGathered;
    EXPECT_EQ(sampled_leaf_layout(bytes.data(), vouched).has_value(), count == 0) << count;
    if (count == 0) continue;
    vouched.count = static_cast<std::uint16_t>(count);
    vouched.offsets[0] = static_cast<std::uint16_t>(last);
    got = sampled_leaf_layout(bytes.data(), vouched);
    ASSERT_TRUE(got) << count;
    EXPECT_EQ(got->used, used) << count;
    EXPECT_EQ(got->last, last) << count;
    // A writer looks keys up in such a leaf without gathering its samples first.
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = find_entry_in_sampled_leaf(bytes.data(), keys[i], vouched);
      ASSERT_TRUE(e) << count << " " << i;
      EXPECT_EQ(leaf_entry_value(e), leaf.entries[i].value) << count << " " << i;
      std::string below = keys[i];
      below.back() = static_cast<char>(below.back() - 1);
      EXPECT_FALSE(find_entry_in_sampled_leaf(bytes.data(), below, vouched)) << count << " " << i;
    }
    // Samples of another count of entries tell nothing.
    gathered.count = static_cast<std::uint16_t>(count + 1);
    EXPECT_FALSE(sampled_leaf_layout(bytes.data(), gathered)) << count;
  }
}

TEST(VellistorLeafSamples, DamagedLeavesAreRefusedAsTheUnsampledCheckRefusesThem) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 60; ++i) keys.push_back(key_of(i, 4));
  LeafPage leaf;
  for (const auto& k : keys) leaf.entries.push_back({k, ValueRef::inline_value("v")});
  const auto good = Page(leaf).encode(9);
  auto wrong_tag = good;
  wrong_tag[16 + 2 + 8] = 7;  // the first entry's tag
  auto runs_past = good;
  runs_past[6] = runs_past[7] = 0xff;  // far more entries than the page holds
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> cases = {
      {{good.begin(), good.end()}, 8},  // read from the wrong place
      {{wrong_tag.begin(), wrong_tag.end()}, 9},
      {{runs_past.begin(), runs_past.end()}, 9},
      {{good.begin(), good.begin() + 100}, 9},
  };
  for (auto& [bytes, number] : cases) {
    // Re-sealed so that the fault is the one planted, not the checksum.
    if (bytes.size() == kPageSize) store_u32(bytes.data(), crc32c({bytes.data() + 4, kPageSize - 4}));
    LeafSamples samples;
    auto plain = check_leaf(bytes, number);
    auto sampled = check_leaf_sampled(bytes, number, samples);
    auto written = sample_written_leaf(bytes, number, samples);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(sampled);
    ASSERT_FALSE(written);
    EXPECT_EQ(sampled.error().message, plain.error().message);
    EXPECT_EQ(written.error().message, plain.error().message);
  }
}

TEST(VellistorVerifiedPages, SlotsVouchOnlyForThePageLastCheckedThere) {
  VerifiedPages v(64);
  LeafSamples a, b, got;
  a.offsets[0] = 11;
  b.offsets[17] = 22;
  EXPECT_FALSE(v.contains(5));
  v.add(5, a);
  ASSERT_TRUE(v.find(5, got));
  EXPECT_EQ(got.offsets[0], 11);
  v.add(5 + 64, b);  // the same slot: the later page keeps it
  EXPECT_FALSE(v.contains(5));
  ASSERT_TRUE(v.find(5 + 64, got));
  EXPECT_EQ(got.offsets[0], 0);
  EXPECT_EQ(got.offsets[17], 22);
  v.forget(5);  // not the page held there
  EXPECT_TRUE(v.contains(5 + 64));
  v.forget(5 + 64);
  EXPECT_FALSE(v.find(5 + 64, got));
}

TEST(VellistorVerifiedPages, ReadersNeverTakeAnotherPagesSamples) {
  // Two pages share a slot and are added over and over from two threads while others read;
  // a reader that finds a page must get that page's own samples, never a mix.
  VerifiedPages v(64);
  auto samples_of = [](std::uint64_t page) {
    LeafSamples s;
    s.count = static_cast<std::uint16_t>(page);
    for (auto& o : s.offsets) o = static_cast<std::uint16_t>(page);
    for (auto& h : s.heads) h = static_cast<std::uint32_t>(page);
    return s;
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> found{0}, mixed{0};
  std::vector<std::thread> threads;
  for (std::uint64_t page : {70u, 134u})
    threads.emplace_back([&, page] {
      const LeafSamples s = samples_of(page);
      while (!stop.load()) {
        v.add(page, s);
        v.forget(page);
        v.add(page, s);
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      LeafSamples got;
      while (!stop.load())
        for (std::uint64_t page : {70u, 134u})
          if (v.find(page, got)) {
            ++found;
            for (auto o : got.offsets)
              if (o != page) ++mixed;
            for (auto h : got.heads)
              if (h != page) ++mixed;
            if (got.count != page) ++mixed;
          }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(found.load(), 0u);
  EXPECT_EQ(mixed.load(), 0u);
}

}  // namespace
}  // namespace vellistor::detail
