#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarvik-storage/written_keys.hpp"

using namespace tarvik;

namespace {

// What the keys must answer: every pair added and not truncated, as a plain ordered model.
struct Model {
  std::vector<std::pair<std::string, std::string>> log;
  std::map<std::string, std::set<std::string>> by_tree() const {
    std::map<std::string, std::set<std::string>> m;
    for (const auto& [t, k] : log) m[t].insert(k);
    return m;
  }
};

std::optional<std::string> model_first_from(const Model& m, const std::string& tree, const Bound& start) {
  auto trees = m.by_tree();
  auto t = trees.find(tree);
  if (t == trees.end()) return std::nullopt;
  for (const auto& k : t->second)
    if (after_start(k, start)) return k;
  return std::nullopt;
}

}  // namespace

// Adds, lookups between them (which sort a tree's keys part by part) and truncations, against
// the model; keys include the empty key, bytes above 0x7f, prefixes of each other and keys
// larger than a block.
TEST(WrittenKeys, AnswersAsTheKeysWrittenSoFar) {
  std::mt19937 rng(7);
  const std::vector<std::string> trees = {"data", "changes", "meta", "audit"};
  std::vector<std::string> keys = {"", "a", "ab", "b", std::string("\x80", 1), std::string("\xff\x00", 2),
                                   std::string(5000, 'k'), std::string(5000, 'k') + "x", "zz"};
  for (int i = 0; i < 40; ++i) keys.push_back("r" + std::to_string(rng() % 100));
  WrittenKeys w;
  Model m;
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = rng() % 20;
    if (op < 12) {
      const auto& t = trees[rng() % (op < 8 ? 1 : trees.size())];
      const auto& k = keys[rng() % keys.size()];
      w.add(t, k);
      m.log.emplace_back(t, k);
    } else if (op == 12) {
      const std::size_t n = m.log.empty() ? 0 : rng() % (m.log.size() + 1);
      w.truncate(n);
      if (n < m.log.size()) m.log.resize(n);
    } else {
      const auto& t = trees[rng() % trees.size()];
      const auto& k = keys[rng() % keys.size()];
      const auto model = m.by_tree();
      const bool want = model.contains(t) && model.at(t).contains(k);
      ASSERT_EQ(w.contains(t, k), want) << step;
      for (const Bound& b : {Bound::unbounded(), Bound::included(k), Bound::excluded(k)}) {
        auto got = w.first_from(t, b);
        auto expect = model_first_from(m, t, b);
        ASSERT_EQ(got.has_value(), expect.has_value()) << step;
        if (got) ASSERT_EQ(std::string(*got), *expect) << step;
      }
    }
    ASSERT_EQ(w.size(), m.log.size());
  }
  for (std::size_t i = 0; i < m.log.size(); ++i) {
    auto [t, k] = w.at(i);
    ASSERT_EQ(std::string(t), m.log[i].first);
    ASSERT_EQ(std::string(k), m.log[i].second);
  }
  // A moved log answers the same: its keys stay where they were.
  WrittenKeys moved = std::move(w);
  for (const auto& [t, k] : m.log) EXPECT_TRUE(moved.contains(t, k));
}

// Writes that go to two trees in turn, now and then to a third, keep each key under its own
// tree, also in a log cleared after a batch that wrote to more trees than a log keeps.
TEST(WrittenKeys, KeysOfTreesWrittenInTurnStayUnderTheirTree) {
  WrittenKeys w;
  for (int i = 0; i < 20; ++i) w.add("t" + std::to_string(i), "k");
  w.clear();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::string, std::string>> added;
    for (int i = 0; i < 30; ++i) {
      const std::string tree = i % 7 == 6 ? "meta" : i % 2 ? "changes" : "data";
      const std::string key = "k" + std::to_string(i);
      w.add(tree, key);
      added.emplace_back(tree, key);
    }
    ASSERT_EQ(w.size(), added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
      auto [t, k] = w.at(i);
      EXPECT_EQ(std::string(t), added[i].first) << i;
      EXPECT_EQ(std::string(k), added[i].second) << i;
      for (const char* other : {"data", "changes", "meta"})
        EXPECT_EQ(w.contains(other, added[i].second), added[i].first == other) << i << other;
    }
    w.clear();
  }
}
