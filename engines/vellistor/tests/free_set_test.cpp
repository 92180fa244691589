// The free set's runs against a plain ordered set of pages.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "free_set.hpp"

using vellistor::detail::FreeSet;
using vellistor::detail::PageRun;

namespace {

// The runs are exactly the maximal runs of the model: ascending, never touching.
void expect_same(const FreeSet& f, const std::set<std::uint64_t>& model, int step) {
  ASSERT_EQ(f.size(), model.size()) << step;
  ASSERT_TRUE(std::equal(f.begin(), f.end(), model.begin(), model.end())) << step;
  std::vector<PageRun> want;
  for (auto q : model) {
    if (!want.empty() && want.back().end() == q)
      ++want.back().len;
    else
      want.push_back({q, 1});
  }
  ASSERT_TRUE(std::ranges::equal(f.runs(), want)) << step;
  // What the set remembers of where its longer runs begin holds after every change.
  for (const auto& r : want)
    if (r.first < f.long_runs_from()) {
      ASSERT_LT(r.len, 2u) << step;
    }
}

// The index of the first run of two pages or more at or after `i`, run by run.
std::size_t first_long_run(const FreeSet& f, std::size_t i) {
  const auto runs = f.runs();
  while (i < runs.size() && runs[i].len < 2) ++i;
  return i;
}

}  // namespace

TEST(VellistorFreeSet, MatchesAnOrderedSetOfPages) {
  std::mt19937_64 rng(11);
  FreeSet f;
  std::set<std::uint64_t> model;
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t q = 2 + rng() % 200;
    switch (rng() % 8) {
      case 0:
      case 1:
        EXPECT_EQ(f.insert(q), model.insert(q).second) << step;
        break;
      case 2:
        EXPECT_EQ(f.erase(q), model.erase(q) == 1) << step;
        break;
      case 3:
        if (!model.empty()) {
          EXPECT_EQ(f.take_lowest(), *model.begin()) << step;
          model.erase(model.begin());
        }
        break;
      case 4: {  // a batch, some of it held already, spread or in runs of its own
        std::vector<std::uint64_t> batch;
        const int n = static_cast<int>(1 + rng() % (rng() % 4 ? 8 : 40));
        const bool runs = rng() % 2;
        for (std::uint64_t p = q; static_cast<int>(batch.size()) < n;) {
          batch.push_back(runs ? p : 2 + rng() % 200);
          p += rng() % 3 ? 1 : 2 + rng() % 5;
        }
        std::sort(batch.begin(), batch.end());
        if (rng() % 2) {
          f.insert_sorted(batch);
        } else {  // as a commit lists its free pages: a union built beside the set
          FreeSet u;
          u.assign_union(f, batch);
          f = std::move(u);
        }
        model.insert(batch.begin(), batch.end());
        break;
      }
      case 5: {
        FreeSet other;
        std::set<std::uint64_t> added;
        for (std::uint64_t p = q, n = rng() % 12; n > 0; --n, p += 1 + rng() % 3) added.insert(p);
        for (auto p : added) other.insert(p);
        f.merge(other);
        model.insert(added.begin(), added.end());
        break;
      }
      case 7: {  // a few runs, some long enough to cover several of the set's, on either side
        FreeSet other;
        std::set<std::uint64_t> added;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
          const std::uint64_t first = 2 + rng() % 200, len = 1 + rng() % (rng() % 2 ? 3 : 40);
          for (std::uint64_t p = first; p < first + len; ++p) added.insert(p);
        }
        for (auto p : added) other.insert(p);
        f = rng() % 2 ? FreeSet::union_of(f, other) : FreeSet::union_of(other, f);
        model.insert(added.begin(), added.end());
        break;
      }
      case 6: {
        // The look for longer runs, from the start (which moves what the set remembers) and
        // from every run after a longer one, as a writer choosing a run makes it.
        for (std::size_t i = f.next_long_run(0), want = first_long_run(f, 0);; i = f.next_long_run(i + 1)) {
          ASSERT_EQ(i, want) << step;
          if (i == f.runs().size()) break;
          want = first_long_run(f, i + 1);
        }
        FreeSet low = f.below(q);
        std::set<std::uint64_t> m(model.begin(), model.lower_bound(q));
        expect_same(low, m, step);
        EXPECT_EQ(f.contains(q), model.contains(q)) << step;
        break;
      }
    }
    expect_same(f, model, step);
    if (step % 5000 == 4999) {  // drained now and then, so that used-up runs are reused
      while (!f.empty()) f.take_lowest();
      model.clear();
    }
  }
}
