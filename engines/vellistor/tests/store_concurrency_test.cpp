// Snapshot readers on several threads beside a committing writer, with a tiny cache so that
// eviction runs all the time: every snapshot must be internally consistent.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reader_registry.hpp"
#include "test_util.hpp"

namespace vellistor {
namespace {

using namespace testing;

TEST(VellistorConcurrency, ReadersSeeWholeCommitsWhileTheWriterRuns) {
  TempDir d;
  auto store = must(Store::create_path(d.path("c"), 16, 16));
  constexpr int kKeys = 300;
  auto write_round = [&](int round) {
    // Each commit rewrites every key with the round number and records it under "round".
    auto w = must(store.begin_write());
    for (int k = 0; k < kKeys; ++k) must(w.insert("t", "key" + std::to_string(k), std::to_string(round)));
    must(w.insert("meta", "round", std::to_string(round)));
    must(w.commit());
  };
  write_round(0);
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        auto r = store.begin_read();
        auto round = r.get("meta", "round");
        if (!round || !*round) {
          ++bad;
          continue;
        }
        int seen = 0;
        auto ok = r.scan("t", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView, const ValueRef& v) -> Result<bool> {
          if (TARVIK_TRY(r.read_value(v)) != **round) ++bad;
          ++seen;
          return false;
        });
        if (!ok || seen != kKeys) ++bad;
        // Point reads land on other pages than the scan's, in another order.
        auto one = r.get("t", "key" + std::to_string((t * 37) % kKeys));
        if (!one || *one != *round) ++bad;
        ++snapshots;
      }
    });
  for (int round = 1; round <= 40; ++round) write_round(round);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(snapshots.load(), 4);
  auto rep = must(store.check());
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
}


// Many short readers, each begun while commits keep freeing the pages of the generation before:
// a reader that registered too late for the next writer to see it would read reused pages and
// find another round's value, or a page that fails its checksum.
TEST(VellistorConcurrency, ShortReadersBeginningBesideCommitsKeepTheirPages) {
  TempDir d;
  auto store = must(Store::create_path(d.path("c"), 16, 16));
  constexpr int kKeys = 200;
  auto write_round = [&](int round) {
    auto w = must(store.begin_write());
    for (int k = 0; k < kKeys; ++k) must(w.insert("t", "key" + std::to_string(k), "r" + std::to_string(round)));
    must(w.insert("meta", "round", "r" + std::to_string(round)));
    must(w.commit());
  };
  write_round(0);
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      for (int n = 0; !stop.load(); ++n) {
        auto r = store.begin_read();
        auto round = r.get("meta", "round");
        auto one = r.get("t", "key" + std::to_string((t * 31 + n) % kKeys));
        if (!round || !*round || !one || *one != *round) ++bad;
        ++snapshots;
      }
    });
  for (int round = 1; round <= 100; ++round) write_round(round);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(snapshots.load(), 8);
  auto rep = must(store.check());
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
}

// More readers at once than the store has lock-free reader slots: the ones past them are counted
// under the lock, and those alone still keep their generation's pages from the writers.
TEST(VellistorConcurrency, ReadersPastTheSlotsStillHoldTheirGeneration) {
  TempDir d;
  auto store = must(Store::create_path(d.path("c"), 16, 16));
  auto write_all = [&](char fill) {
    auto w = must(store.begin_write());
    for (int i = 0; i < 100; ++i) must(w.insert("t", "k" + std::to_string(i), std::string(100, fill)));
    must(w.commit());
  };
  write_all('a');
  constexpr std::size_t kSlots = detail::ReaderRegistry::kSlots;
  std::vector<ReadTxn> held;
  for (std::size_t i = 0; i < kSlots + 40; ++i) held.push_back(store.begin_read());
  // The first ones took the slots; only the ones beyond them stay.
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(kSlots));
  for (char fill : {'b', 'c', 'd'}) write_all(fill);
  for (auto& r : held) {
    int seen = 0;
    auto ok = r.scan("t", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView, const ValueRef& v) -> Result<bool> {
      if (TARVIK_TRY(r.read_value(v)) != std::string(100, 'a')) return fail(StoreError::invalid("changed"));
      ++seen;
      return false;
    });
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(seen, 100);
  }
  const std::uint64_t grown = store.stats().page_count;
  held.clear();
  for (char fill : {'e', 'f', 'g'}) write_all(fill);
  EXPECT_LE(store.stats().page_count, grown + 2);  // released once the readers ended
  auto rep = must(store.check());
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
}

}  // namespace
}  // namespace vellistor
