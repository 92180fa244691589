// A write transaction's open-addressing page sets against a plain ordered map.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "write_state.hpp"

namespace vellistor::detail {
namespace {

// Random puts, erases and the odd clear over pools of pages: runs of page numbers, as a transaction
// allocates them, and pools drawn at random, whose homes fall anywhere in the table, so that
// over many pools probe runs wrap around the table's end and erases move entries back across
// it. The pools are large enough that the table grows several times.
TEST(VellistorPageTable, HoldsWhatAnOrderedMapHolds) {
  struct Pool {
    std::size_t size;
    bool run;
    int seeds;
  };
  for (const Pool& pool : {Pool{300, true, 1}, Pool{5000, true, 1}, Pool{6, false, 40}, Pool{14, false, 40},
                           Pool{15, false, 40}, Pool{40, false, 20}, Pool{300, false, 4}}) {
    for (int seed = 0; seed < pool.seeds; ++seed) {
      std::mt19937_64 rng(pool.size * 100 + static_cast<std::size_t>(seed));
      std::vector<std::uint64_t> pages;
      for (std::size_t i = 0; i < pool.size; ++i) pages.push_back(pool.run ? 2 + i : 2 + rng() % (std::uint64_t{1} << 40));
      PageTable<std::uint32_t> table;
      std::map<std::uint64_t, std::uint32_t> model;
      for (int step = 0; step < 3000; ++step) {
        const std::uint64_t page = pages[rng() % pages.size()];
        if (step % 997 == 500) {
          // Emptied, it keeps its slots and fills again from nothing.
          table.clear();
          model.clear();
        } else if (rng() % 3 == 0) {
          table.erase(page);
          model.erase(page);
        } else {
          const auto v = static_cast<std::uint32_t>(rng());
          table[page] = v;
          model[page] = v;
        }
        ASSERT_EQ(table.size(), model.size()) << pool.size << " " << step;
        for (std::uint64_t probe : {pages[rng() % pages.size()], std::uint64_t{1} << 41}) {
          const auto* got = table.find(probe);
          auto want = model.find(probe);
          ASSERT_EQ(got != nullptr, want != model.end()) << pool.size << " " << step << " " << probe;
          if (got) ASSERT_EQ(*got, want->second) << pool.size << " " << step;
        }
        if (step % 61 == 0 || step == 2999) {
          std::set<std::uint64_t> listed;
          for (auto p : table) {
            ASSERT_TRUE(listed.insert(p).second) << p;
            ASSERT_TRUE(table.contains(p)) << p;
            ASSERT_EQ(*table.find(p), model.at(p));
          }
          ASSERT_EQ(listed.size(), model.size()) << pool.size << " " << step;
        }
      }
    }
  }
  PageSet empty;
  EXPECT_FALSE(empty.contains(2));
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.begin() != empty.end());
  empty.erase(2);
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace vellistor::detail
