// Where a write transaction takes its pages from: few runs of consecutive pages.

#include <gtest/gtest.h>

#include <vector>

#include "mem_disk.hpp"
#include "test_util.hpp"
#include "write_state.hpp"

using namespace vellistor;
using namespace vellistor::testing;
using vellistor::detail::FreeSet;

namespace {

struct Case {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> free_runs;  // first, length
  std::uint64_t file_pages;                                        // the transaction's page count
  std::uint64_t expected;                                          // pages it is likely to want
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;      // runs it takes, in order
};

// Single free pages at 10, 12, ..., 48 beside the runs of each case.
std::vector<std::pair<std::uint64_t, std::uint64_t>> with_singles(std::vector<std::pair<std::uint64_t, std::uint64_t>> runs) {
  for (std::uint64_t p = 10; p < 50; p += 2) runs.emplace_back(p, 1);
  std::sort(runs.begin(), runs.end());
  return runs;
}

}  // namespace

TEST(VellistorPlacement, PagesComeFromFewRuns) {
  const std::vector<Case> cases = {
      {"one run holds them all: the lowest such", with_singles({{100, 10}, {200, 30}, {300, 40}}), 1000, 24,
       {{200, 24}}},
      {"no run holds them all: the longest first", with_singles({{100, 6}, {200, 10}, {300, 8}}), 300, 24,
       {{200, 10}, {300, 8}, {100, 6}}},
      {"more than expected: a run as long as what was taken", with_singles({{100, 4}, {200, 9}}), 300, 4,
       {{100, 4}, {200, 8}}},
      {"single pages only: the lowest", with_singles({}), 100, 24, {{10, 1}, {12, 1}, {14, 1}}},
      {"free pages a small part of the file: its end", with_singles({{100, 10}}), 5000, 24, {{5000, 24}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<MemFile>();
    Store store = must(Store::create(mem_disk(file), 16, 16));
    auto txn = must(store.begin_write());
    auto& w = txn.state();
    w.free = FreeSet();
    for (auto [first, len] : c.free_runs) w.free.push_back_run(first, len);
    w.next_page = c.file_pages;
    w.placement = {};
    w.placement.lane[0].expected = c.expected;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    std::uint64_t want = 0;
    for (auto [first, len] : c.taken) want += len;
    for (std::uint64_t i = 0; i < want; ++i) {
      const std::uint64_t p = w.alloc_page();
      EXPECT_FALSE(w.free.contains(p));
      if (!got.empty() && got.back().first + got.back().second == p)
        ++got.back().second;
      else
        got.emplace_back(p, 1);
    }
    EXPECT_EQ(got, c.taken);
    // Nothing of the made-up free set goes back to the store: it lies past the file's pages.
    txn.abort();
  }
}

// A commit of a few changes to a tree lays its pages in few runs once the free pages allow.
TEST(VellistorPlacement, SmallCommitsWriteFewRuns) {
  auto file = std::make_shared<MemFile>();
  Store store = must(Store::create(mem_disk(file), 64, 64));
  const std::string value(100, 'v');
  auto key = [](std::uint64_t i) { return "key" + std::to_string(i * 7919 % 100000); };
  for (int b = 0; b < 20; ++b) {
    auto w = must(store.begin_write());
    for (int i = 0; i < 1000; ++i) must(w.insert("t", key(b * 1000 + i), value));
    must(w.commit());
  }
  std::vector<std::uint64_t> written;
  file->fail_write = [&](std::uint64_t page) {
    if (page >= 2) written.push_back(page);
    return false;
  };
  std::uint64_t runs = 0, pages = 0;
  for (int c = 0; c < 200; ++c) {
    written.clear();
    auto w = must(store.begin_write());
    for (int i = 0; i < 12; ++i) must(w.insert("t", key((c * 12 + i) * 13 % 20000), value + "x"));
    must(w.commit());
    std::sort(written.begin(), written.end());
    if (c < 50) continue;  // the free pages settle first
    for (std::size_t i = 0; i < written.size(); ++i) runs += i == 0 || written[i] != written[i - 1] + 1;
    pages += written.size();
  }
  // Scattered, as many runs as pages; a commit of some 15 pages here takes one to three runs.
  EXPECT_LT(runs * 3, pages) << runs << " runs of " << pages << " pages";
  EXPECT_TRUE(must(store.check()).problems.empty());
}

// Leaves and the pages above them, allocated in turns, each take a run of their own, so that
// the pages every commit replaces come back as one run.
TEST(VellistorPlacement, LeavesAndUpperPagesTakeRunsOfTheirOwn) {
  auto file = std::make_shared<MemFile>();
  Store store = must(Store::create(mem_disk(file), 16, 16));
  auto txn = must(store.begin_write());
  auto& w = txn.state();
  using Lane = detail::WriteState::Lane;
  w.free = FreeSet();
  w.free.push_back_run(100, 20);
  w.free.push_back_run(200, 20);
  w.next_page = 300;
  w.placement = {};
  w.placement.lane[0].expected = 5;
  w.placement.lane[1].expected = 5;
  std::vector<std::uint64_t> upper, leaves;
  for (int i = 0; i < 5; ++i) {
    upper.push_back(w.alloc_page(Lane::Upper));
    leaves.push_back(w.alloc_page(Lane::Leaf));
  }
  EXPECT_EQ(upper, (std::vector<std::uint64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(leaves, (std::vector<std::uint64_t>{200, 201, 202, 203, 204}));
  txn.abort();
}
