// Snapshot readers on several threads beside a committing writer, with a tiny cache so that
// eviction runs all the time: every snapshot must be internally consistent.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace vellistor
