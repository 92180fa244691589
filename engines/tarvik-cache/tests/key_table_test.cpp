// The keyspace index against a std::unordered_map: random inserts and removals over a small
// key range keep long probe runs and wrap-around at the end of the slot array busy, which is
// where backward-shift removal goes wrong.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvik-cache/key_table.hpp"

namespace tarvik::cache {
namespace {

TEST(KeyTable, AgreesWithAMapThroughInsertsRemovalsAndGrowth) {
  KeyTable<int> table;
  std::unordered_map<std::string, int> model;
  struct Made {
    std::string key;
    int value;
    const void* node;
  };
  std::vector<Made> first_nodes;
  std::mt19937 rng(7);
  for (int step = 0; step < 60000; ++step) {
    // Keys of every length class the hash reads differently: empty, 1-3, 4-16, longer.
    const int n = static_cast<int>(rng() % 3000);
    std::string key = std::to_string(n);
    if (n % 7 == 0) key.assign(static_cast<std::size_t>(n % 40), static_cast<char>('a' + n % 26));
    if (rng() % 3 == 0) {
      EXPECT_EQ(table.erase(key), model.erase(key)) << key;
    } else {
      auto [it, fresh] = table.try_emplace(key, int{step});
      auto [mit, mfresh] = model.try_emplace(key, step);
      ASSERT_EQ(fresh, mfresh) << key;
      ASSERT_EQ(it->second, mit->second) << key;
      if (step < 50 && fresh) first_nodes.push_back({key, step, &*it});
    }
    ASSERT_EQ(table.size(), model.size());
  }
  for (const auto& [k, v] : model) {
    auto it = table.find(k);
    ASSERT_NE(it, table.end()) << k;
    EXPECT_EQ(it->second, v);
  }
  std::size_t walked = 0;
  for (const auto& [k, v] : table) {
    ++walked;
    EXPECT_EQ(model.at(k), v);
  }
  EXPECT_EQ(walked, model.size());
  // Nodes of keys never removed are where they were first made, through every growth.
  for (const auto& m : first_nodes)
    if (auto it = table.find(m.key); it != table.end() && it->second == m.value) EXPECT_EQ(&*it, m.node) << m.key;
}

TEST(KeyTable, EraseThroughAnIteratorAfterOtherRemovalsTakesItsOwnKey) {
  KeyTable<int> table;
  for (int i = 0; i < 200; ++i) table.try_emplace("k" + std::to_string(i), int{i});
  auto kept = table.find("k150");
  // Removals shift slots back; the iterator still names its node.
  for (int i = 0; i < 100; ++i) table.erase("k" + std::to_string(i));
  EXPECT_EQ(kept->second, 150);
  table.erase(kept);
  EXPECT_EQ(table.count("k150"), 0u);
  EXPECT_EQ(table.size(), 99u);
  for (int i = 100; i < 200; ++i)
    if (i != 150) EXPECT_EQ(table.count("k" + std::to_string(i)), 1u) << i;
}

}  // namespace
}  // namespace tarvik::cache

namespace tarvik::cache {
namespace {

// The word-wise comparison reads overlapping words at both ends of each length class: a
// difference at any position of any length must show, and so must a difference in length.
TEST(KeyTable, SameBytesSeesEveryDifference) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a, b;
    for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i % 26);
    b = a;
    EXPECT_TRUE(same_bytes(a, b)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = static_cast<char>(c[i] ^ 0x80);
      EXPECT_FALSE(same_bytes(a, c)) << n << " at " << i;
    }
    EXPECT_FALSE(same_bytes(a, a + 'x')) << n;
  }
}

}  // namespace
}  // namespace tarvik::cache
