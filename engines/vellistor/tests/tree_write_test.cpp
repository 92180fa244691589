// Tree writes and savepoints, looked at through the transaction's page state.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mem_disk.hpp"
#include "test_util.hpp"
#include "tree_read.hpp"
#include "write_state.hpp"

namespace vellistor {
namespace {

using namespace testing;

struct Fixture {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  Store store = must(Store::create(mem_disk(file), 16, 2048));
};

PageRef page_of(WriteTxn& w, std::uint64_t n) { return must(w.state().load(n)); }

// Only the kind and the chain of the value are looked at; its bytes are not.
ValueRef only_value(WriteTxn& w, const char* tree) {
  auto root = must(w.root(tree));
  return page_of(w, root)->leaf()->entries.at(0).value;
}

TEST(VellistorTreeWrite, InlineAndOverflowThresholds) {
  Fixture f;
  auto w = must(f.store.begin_write());
  const std::string key(10, 'k');
  must(w.insert("inline", key, std::string(2027, 'v')));
  must(w.insert("over", key, std::string(2028, 'v')));
  must(w.insert("two", key, std::string(8165, 'v')));
  EXPECT_TRUE(only_value(w, "inline").is_inline());
  const ValueRef over = only_value(w, "over");
  ASSERT_FALSE(over.is_inline());
  EXPECT_EQ(page_of(w, over.first)->overflow()->next, 0u);
  const ValueRef two = only_value(w, "two");
  const PageRef first_page = page_of(w, two.first);
  const auto* first = first_page->overflow();
  ASSERT_NE(first->next, 0u);
  EXPECT_EQ(first->data.size(), kOverflowData);
  EXPECT_EQ(page_of(w, first->next)->overflow()->data.size(), 1u);
  // Replacing an overflow value frees its chain for reuse within the transaction.
  auto& st = w.state();
  must(w.insert("two", key, "short"));
  EXPECT_TRUE(st.free.contains(two.first));
  EXPECT_TRUE(st.free.contains(first->next));
  EXPECT_EQ(must(w.get("over", key)), std::optional<Bytes>(std::string(2028, 'v')));
}

TEST(VellistorTreeWrite, RootSplitsAndCollapses) {
  Fixture f;
  auto w = must(f.store.begin_write());
  must(w.insert("t", "key1000", std::string(500, 'v')));
  int n = 1;
  while (page_of(w, must(w.root("t")))->leaf()) {
    must(w.insert("t", "key" + std::to_string(1000 + n), std::string(500, 'v')));
    ++n;
  }
  auto root = page_of(w, must(w.root("t")));
  const auto* br = root->branch();
  ASSERT_EQ(br->keys.size(), 1u);
  ASSERT_EQ(br->children.size(), 2u);
  EXPECT_EQ(br->keys[0], page_of(w, br->children[1])->leaf()->entries.front().key);
  // Deleting down to a few keys merges the leaves and the root becomes a leaf again.
  std::uint64_t old_root = must(w.root("t"));
  for (int i = 0; i < n - 2; ++i) EXPECT_TRUE(must(w.erase("t", "key" + std::to_string(1000 + i))));
  EXPECT_TRUE(page_of(w, must(w.root("t")))->leaf());
  EXPECT_TRUE(w.state().free.contains(old_root));
  EXPECT_FALSE(must(w.erase("t", "missing")));
  must(w.commit());
  EXPECT_TRUE(must(f.store.check()).problems.empty());
}

// Keys that only grow (stream offsets, serial ids) fill their pages; a key that lands
// anywhere else still splits its page in the middle.
TEST(VellistorTreeWrite, AscendingKeysFillTheirPages) {
  Fixture f;
  auto w = must(f.store.begin_write());
  auto key = [](int i) {
    std::string k(8, '\0');
    for (int b = 0; b < 4; ++b) k[7 - b] = static_cast<char>(i >> (8 * b));
    return k;
  };
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; i += 2) must(w.insert("t", key(i), std::string(100, 'v')));
  std::vector<std::uint64_t> leaves, level{must(w.root("t"))};
  while (!level.empty()) {
    std::vector<std::uint64_t> below;
    for (auto n : level) {
      PageRef p = page_of(w, n);
      if (p->leaf()) leaves.push_back(n);
      else below.insert(below.end(), p->branch()->children.begin(), p->branch()->children.end());
    }
    level = std::move(below);
  }
  ASSERT_GT(leaves.size(), 10u);
  for (std::size_t i = 0; i + 1 < leaves.size(); ++i)
    EXPECT_GT(page_of(w, leaves[i])->encoded_len(), kPayload - 120) << "leaf " << i << " of " << leaves.size();
  // The odd keys fall between the stored ones: middle splits, every key still found.
  for (int i = 1; i < kCount; i += 2) must(w.insert("t", key(i), std::string(100, 'w')));
  for (int i = 0; i < kCount; i += 997)
    EXPECT_EQ(must(w.get("t", key(i))), std::optional<Bytes>(std::string(100, i % 2 ? 'w' : 'v')));
  must(w.commit());
  EXPECT_TRUE(must(f.store.check()).problems.empty());
}

// A range erase over a tree three levels deep: ranges inside one leaf, across leaves and
// branches, at either end, empty ones and the rest of the tree, some holding overflow values.
// What stays is every key outside the ranges, the store checks sound, and the pages of what
// went are free again.
TEST(VellistorTreeWrite, RangeErasesLeaveEveryKeyOutsideTheirRanges) {
  Fixture f;
  auto key = [](int i) {
    std::string k(8, '\0');
    for (int b = 0; b < 4; ++b) k[7 - b] = static_cast<char>(i >> (8 * b));
    return k;
  };
  constexpr int kCount = 60000;
  std::map<std::string, std::string> model;
  {
    auto w = must(f.store.begin_write());
    for (int i = 0; i < kCount; ++i) {
      std::string v(i % 5000 == 7 ? 9000 : 150, static_cast<char>('a' + i % 26));
      must(w.insert("t", key(i), v));
      model[key(i)] = v;
    }
    must(w.insert("other", "k", "v"));
    must(w.commit());
  }
  auto in_use = [&] {
    auto report = must(f.store.check());
    return report.pages - report.free_pages;
  };
  {
    auto w = must(f.store.begin_write());
    int levels = 1;
    for (PageRef p = page_of(w, must(w.root("t"))); p->branch(); p = page_of(w, p->branch()->children[0])) ++levels;
    ASSERT_GE(levels, 3);
  }
  const std::uint64_t pages_full = in_use();
  struct Case {
    KeyBound lower, upper;
  };
  const Case cases[] = {
      {KeyBound::included(key(100)), KeyBound::excluded(key(110))},      // inside one leaf
      {KeyBound::excluded(key(1000)), KeyBound::included(key(30000))},   // across branches
      {KeyBound::unbounded(), KeyBound::excluded(key(50))},              // the first keys
      {KeyBound::included(key(59990)), KeyBound::unbounded()},          // the last keys
      {KeyBound::included(key(40000)), KeyBound::excluded(key(40000))},  // empty
      {KeyBound::included(key(45000)), KeyBound::excluded(key(44000))},  // empty, reversed
      {KeyBound::included(key(30000)), KeyBound::included(key(30001))},  // its ends gone already
      {KeyBound::unbounded(), KeyBound::unbounded()},                    // everything left
  };
  for (const auto& c : cases) {
    auto w = must(f.store.begin_write());
    must(w.erase_range("t", c.lower, c.upper));
    for (auto it = model.begin(); it != model.end();) {
      const bool above = c.lower.kind == KeyBound::Kind::Unbounded || it->first > c.lower.key ||
                         (c.lower.kind == KeyBound::Kind::Included && it->first == c.lower.key);
      const bool below = c.upper.kind == KeyBound::Kind::Unbounded || it->first < c.upper.key ||
                         (c.upper.kind == KeyBound::Kind::Included && it->first == c.upper.key);
      it = above && below ? model.erase(it) : std::next(it);
    }
    std::vector<std::pair<std::string, std::string>> got;
    must(w.scan("t", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView k, const ValueRef& v) -> Result<bool> {
      got.emplace_back(std::string(k), TARVIK_TRY(w.read_value(v)));
      return false;
    }));
    ASSERT_EQ(got.size(), model.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), model.begin(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
    must(w.commit());
    auto report = must(f.store.check());
    ASSERT_TRUE(report.problems.empty()) << report.problems.front();
    EXPECT_EQ(report.entries, model.size() + 1);
  }
  EXPECT_EQ(must(f.store.begin_read().root("t")), 0u);
  EXPECT_EQ(must(f.store.begin_read().get("other", "k")), std::optional<Bytes>("v"));
  EXPECT_LT(in_use() * 50, pages_full);
}

// Keys put together in one descent leave the file exactly as the same puts one after another:
// the same pages allocated, changed and written, in the same order, whether the keys share a
// leaf or not, split it, hold overflow values, or come while the dirty pages spill and the
// leaves are written early. A small dirty limit spills between keys, a large one never does.
TEST(VellistorTreeWrite, PutsInOneDescentWriteWhatPutsOneAfterAnotherWrite) {
  for (std::uint64_t dirty : {16u, 2048u}) {
    auto one_file = std::make_shared<MemFile>(), many_file = std::make_shared<MemFile>();
    Store one = must(Store::create(mem_disk(one_file), 16, dirty));
    Store many = must(Store::create(mem_disk(many_file), 16, dirty));
    std::mt19937 rng(static_cast<unsigned>(dirty));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    bool wrote_early = false;
    // The pages each file was written at, in order.
    std::vector<std::uint64_t> one_order, many_order;
    one_file->fail_write = [&](std::uint64_t p) { return one_order.push_back(p), false; };
    many_file->fail_write = [&](std::uint64_t p) { return many_order.push_back(p), false; };
    for (int t = 0; t < 40; ++t) {
      auto w1 = must(one.begin_write());
      auto wm = must(many.begin_write());
      const bool savepoint = t % 7 == 3;
      if (savepoint) {
        w1.savepoint();
        wm.savepoint();
      }
      for (int b = 0; b < 60; ++b) {
        const std::string tree = "t" + std::to_string(pick(3));
        std::set<std::string> keys;
        // Neighbours, or keys spread over the whole tree.
        const bool spread = pick(2) == 0;
        const int from = pick(8000), n = 1 + pick(spread ? 8 : b % 5 == 0 ? 60 : 4);
        for (int i = 0; i < n; ++i) keys.insert(std::to_string(100000 + (spread ? pick(8000) : from + i)));
        std::vector<std::string> values;
        for (std::size_t i = 0; i < keys.size(); ++i)
          values.push_back(std::string(pick(10) == 0 ? 2100 + pick(3000) : 1 + pick(400), static_cast<char>('a' + pick(26))));
        std::vector<std::pair<BytesView, BytesView>> items;
        std::size_t i = 0;
        for (const auto& k : keys) {
          items.emplace_back(k, values[i]);
          must(w1.insert(tree, k, values[i++]));
        }
        must(wm.insert_many(tree, items));
        if (pick(4) == 0) {
          const std::string gone = std::to_string(100000 + pick(8000));
          EXPECT_EQ(must(w1.erase(tree, gone)), must(wm.erase(tree, gone)));
        }
        if (b % 10 == 9) {
          must(w1.write_ahead());
          must(wm.write_ahead());
        }
      }
      if (t % 13 == 12) {
        must(w1.drop_tree("t1"));
        must(wm.drop_tree("t1"));
      }
      if (savepoint && t % 2) {
        must(w1.rollback_to_savepoint(0));
        must(wm.rollback_to_savepoint(0));
      }
      wrote_early |= wm.state().leaves_written_early > 0;
      must(w1.commit());
      must(wm.commit());
      ASSERT_EQ(one_file->bytes, many_file->bytes) << "dirty limit " << dirty << ", transaction " << t;
      ASSERT_EQ(one_order, many_order) << "dirty limit " << dirty << ", transaction " << t;
    }
    // Pairs of keys, each pair in a leaf no other pair reaches: the leaves are written early
    // at the same put as when each key is put alone.
    auto key = [](int i) { return "w" + std::to_string(100000 + i); };
    for (Store* s : {&one, &many}) {
      auto w = must(s->begin_write());
      for (int i = 0; i < 12000; ++i) must(w.insert("w", key(i), std::string(200, 'w')));
      must(w.commit());
    }
    {
      auto w1 = must(one.begin_write());
      auto wm = must(many.begin_write());
      for (int i = 0; i + 1 < 12000; i += 19) {
        const std::string a = key(i), b = key(i + 1);
        const std::pair<BytesView, BytesView> pair[] = {{a, "x"}, {b, "y"}};
        for (const auto& [k, v] : pair) must(w1.insert("w", k, v));
        must(wm.insert_many("w", pair));
      }
      wrote_early |= wm.state().leaves_written_early > 0;
      must(w1.commit());
      must(wm.commit());
      ASSERT_EQ(one_file->bytes, many_file->bytes) << "dirty limit " << dirty;
      ASSERT_EQ(one_order, many_order) << "dirty limit " << dirty;
    }
    // A back-fill: thousands of keys into one gap in the middle of the tree, which splits the
    // leaf there over and over, then a run that reaches past the gap into the leaves beyond.
    {
      auto w1 = must(one.begin_write());
      auto wm = must(many.begin_write());
      std::vector<std::string> keys;
      for (int i = 0; i < 6000; ++i) keys.push_back(key(5000) + "/" + std::to_string(10000 + i));
      for (int i = 5001; i < 5400; i += 3) keys.push_back(key(i) + "/");
      std::vector<std::pair<BytesView, BytesView>> items;
      for (const auto& k : keys) {
        items.emplace_back(k, "f");
        must(w1.insert("w", k, "f"));
      }
      must(wm.insert_many("w", items));
      must(w1.commit());
      must(wm.commit());
      ASSERT_EQ(one_file->bytes, many_file->bytes) << "dirty limit " << dirty;
      ASSERT_EQ(one_order, many_order) << "dirty limit " << dirty;
    }
    EXPECT_TRUE(must(many.check()).problems.empty());
    EXPECT_TRUE(wrote_early || dirty < 128);
  }
}

// Every key is checked before any is put; keys out of order, repeated or with overflow values
// are put as by one insert each, the last of a repeated key winning.
TEST(VellistorTreeWrite, PutsTogetherCheckFirstAndTakeAnyOrder) {
  Fixture f;
  auto w = must(f.store.begin_write());
  const std::string long_key(kMaxKey + 1, 'k');
  const std::pair<BytesView, BytesView> bad[] = {{"a", "1"}, {long_key, "2"}};
  auto r = w.insert_many("t", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::TooLarge);
  EXPECT_EQ(must(w.get("t", "a")), std::nullopt);
  const std::pair<BytesView, BytesView> directory[] = {{"a", "1"}};
  EXPECT_FALSE(w.insert_many("directory", directory));
  const std::string big(5000, 'b');
  const std::pair<BytesView, BytesView> mixed[] = {{"c", "3"}, {"a", "1"}, {"c", "4"}, {"b", big}};
  must(w.insert_many("t", mixed));
  EXPECT_EQ(must(w.get("t", "a")), std::optional<Bytes>("1"));
  EXPECT_EQ(must(w.get("t", "b")), std::optional<Bytes>(big));
  EXPECT_EQ(must(w.get("t", "c")), std::optional<Bytes>("4"));
  must(w.commit());
  EXPECT_TRUE(must(f.store.check()).problems.empty());
}

// A put of a new key writes, page for page and in the same order, what a get that finds it
// absent and an insert write; a key present is refused with the tree's entries unchanged.
TEST(VellistorTreeWrite, PutOfANewKeyWritesWhatAGetAndAnInsertWrite) {
  for (std::uint64_t dirty : {16u, 2048u}) {
    auto one_file = std::make_shared<MemFile>(), new_file = std::make_shared<MemFile>();
    Store one = must(Store::create(mem_disk(one_file), 16, dirty));
    Store fresh = must(Store::create(mem_disk(new_file), 16, dirty));
    std::vector<std::uint64_t> one_order, new_order;
    one_file->fail_write = [&](std::uint64_t p) { return one_order.push_back(p), false; };
    new_file->fail_write = [&](std::uint64_t p) { return new_order.push_back(p), false; };
    std::mt19937 rng(static_cast<unsigned>(dirty));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::set<std::string> held;
    int ascending = 0;
    for (int t = 0; t < 30; ++t) {
      auto w1 = must(one.begin_write());
      auto wn = must(fresh.begin_write());
      for (int b = 0; b < 80; ++b) {
        // Keys that only grow, as serial ids do, or keys anywhere; some values take pages of
        // their own.
        const std::string key = pick(2) ? std::to_string(1000000 + ascending++) : std::to_string(2000000 + pick(50000));
        if (held.contains(key)) continue;
        const std::string value(pick(12) == 0 ? 2100 + pick(3000) : 1 + pick(300), static_cast<char>('a' + pick(26)));
        ASSERT_EQ(must(w1.get("t", key)), std::nullopt);
        must(w1.insert("t", key, value));
        ASSERT_TRUE(must(wn.insert_new("t", key, value)));
        ASSERT_EQ(must(wn.get("t", key)), std::optional<Bytes>(value));
        held.insert(key);
      }
      must(w1.commit());
      must(wn.commit());
      ASSERT_EQ(one_file->bytes, new_file->bytes) << "dirty limit " << dirty << ", transaction " << t;
      ASSERT_EQ(one_order, new_order) << "dirty limit " << dirty << ", transaction " << t;
    }
    // Keys present, in a leaf kept encoded, decoded, or changed already by this transaction:
    // nothing is put, not even by a value that would take pages of its own.
    auto wn = must(fresh.begin_write());
    must(wn.insert("t", "2999999", "mine"));
    std::vector<std::string> present(held.begin(), held.end());
    present.push_back("2999999");
    for (std::size_t i = 0; i < present.size(); i += 37) {
      const auto before = must(wn.get("t", present[i]));
      ASSERT_FALSE(must(wn.insert_new("t", present[i], i % 2 ? std::string(5000, 'x') : std::string("x"))));
      ASSERT_EQ(must(wn.get("t", present[i])), before);
    }
    ASSERT_FALSE(must(wn.insert_new("t", "2999999", "again")));
    EXPECT_EQ(must(wn.get("t", "2999999")), std::optional<Bytes>("mine"));
    must(wn.commit());
    EXPECT_TRUE(must(fresh.check()).problems.empty());
    auto r = fresh.begin_read();
    std::size_t n = 0;
    must(r.scan("t", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView, const ValueRef&) -> Result<bool> {
      ++n;
      return false;
    }));
    EXPECT_EQ(n, held.size() + 1);
  }
}

TEST(VellistorTreeWrite, PutOfANewKeyIntoAnEmptyTreeAndItsRefusals) {
  Fixture f;
  auto w = must(f.store.begin_write());
  EXPECT_TRUE(must(w.insert_new("e", "k", "1")));
  EXPECT_FALSE(must(w.insert_new("e", "k", "2")));
  EXPECT_EQ(must(w.get("e", "k")), std::optional<Bytes>("1"));
  auto big = w.insert_new("e", std::string(kMaxKey + 1, 'k'), "v");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, StoreErrorKind::TooLarge);
  EXPECT_FALSE(w.insert_new("directory", "k", "v"));
  must(w.commit());
  EXPECT_FALSE(w.insert_new("e", "j", "v"));
}

TEST(VellistorSavepoint, NumberingAndBadIndexes) {
  Fixture f;
  auto w = must(f.store.begin_write());
  EXPECT_EQ(w.savepoint(), 0u);
  EXPECT_EQ(w.savepoint(), 1u);
  EXPECT_EQ(w.savepoint(), 2u);
  must(w.rollback_to_savepoint(1));
  EXPECT_EQ(w.savepoint(), 2u);  // savepoint 1 stayed, emptied
  auto bad = w.rollback_to_savepoint(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::Invalid);
  EXPECT_EQ(bad.error().message, "no savepoint 3");
  w.release_savepoint(7);  // nothing happens
  EXPECT_EQ(w.state().savepoints.size(), 3u);
}

TEST(VellistorSavepoint, RollbackRestoresValuesRootsAndPages) {
  Fixture f;
  {
    auto w = must(f.store.begin_write());
    for (int i = 0; i < 50; ++i) must(w.insert("t", "k" + std::to_string(i), "committed"));
    must(w.commit());
  }
  auto w = must(f.store.begin_write());
  auto& st = w.state();
  must(w.insert("t", "k1", "first"));
  auto sp = w.savepoint();
  std::size_t freed_at_sp = st.freed.size();
  auto allocated_at_sp = st.allocated;
  must(w.insert("t", "k1", "second"));
  must(w.insert("new", "x", std::string(9000, 'o')));  // a tree created after the savepoint
  std::vector<std::uint64_t> after;
  for (auto p : st.allocated)
    if (!allocated_at_sp.contains(p)) after.push_back(p);
  ASSERT_FALSE(after.empty());
  must(w.rollback_to_savepoint(sp));
  EXPECT_EQ(must(w.get("t", "k1")), std::optional<Bytes>("first"));
  EXPECT_FALSE(st.roots.contains("new"));
  EXPECT_EQ(st.freed.size(), freed_at_sp);
  for (auto p : after) EXPECT_TRUE(st.free.contains(p)) << p;

  // Twice to the same savepoint, with writes in between.
  must(w.erase("t", "k2"));
  must(w.rollback_to_savepoint(sp));
  EXPECT_EQ(must(w.get("t", "k2")), std::optional<Bytes>("committed"));

  // Releasing 1 keeps its work where a rollback to 0 still undoes it.
  auto sp1 = w.savepoint();
  ASSERT_EQ(sp1, 1u);
  must(w.insert("t", "k3", "three"));
  w.release_savepoint(1);
  must(w.insert("t", "k4", "four"));
  must(w.rollback_to_savepoint(0));
  EXPECT_EQ(must(w.get("t", "k3")), std::optional<Bytes>("committed"));
  EXPECT_EQ(must(w.get("t", "k4")), std::optional<Bytes>("committed"));
  must(w.commit());
  auto r = f.store.begin_read();
  EXPECT_EQ(must(r.root("new")), 0u);
  EXPECT_EQ(must(r.get("t", "k1")), std::optional<Bytes>("first"));
  r.end();
  auto rep = must(f.store.check());
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
  EXPECT_EQ(rep.entries, 50u);
}

TEST(VellistorSavepoint, RollbackRestoresSpilledPages) {
  // With a dirty limit of 16 the pages logged by the savepoint live in the file.
  auto file = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(file), 16, 16));
  auto w = must(store.begin_write());
  for (int i = 0; i < 300; ++i) must(w.insert("t", "key" + std::to_string(i), std::string(100, 'a')));
  auto sp = w.savepoint();
  for (int i = 0; i < 300; ++i) must(w.insert("t", "key" + std::to_string(i), std::string(100, 'b')));
  for (int i = 0; i < 300; i += 3) must(w.erase("t", "key" + std::to_string(i)));
  must(w.rollback_to_savepoint(sp));
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(must(w.get("t", "key" + std::to_string(i))), std::optional<Bytes>(std::string(100, 'a'))) << i;
  must(w.commit());
  auto rep = must(store.check());
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
  EXPECT_EQ(rep.entries, 300u);
}

}  // namespace
}  // namespace vellistor
