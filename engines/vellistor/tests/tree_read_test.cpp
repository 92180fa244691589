// Tree reads over hand-built pages: separators, bounds, prefixes, stops, overflow chains and
// the guards against damaged structures.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "byte_io.hpp"
#include "tree_read.hpp"

namespace vellistor::detail {
namespace {

struct FakeSource final : PageSource {
  std::map<std::uint64_t, PageRef> pages;
  std::vector<std::uint64_t> loaded;
  Result<PageRef> load(std::uint64_t n) override {
    loaded.push_back(n);
    auto it = pages.find(n);
    if (it == pages.end()) return fail(StoreError::damaged("no page " + std::to_string(n)));
    return it->second;
  }
  void put(std::uint64_t n, Page p) { pages[n] = std::make_shared<const Page>(std::move(p)); }
};

LeafPage leaf_of(std::initializer_list<const char*> keys) {
  LeafPage l;
  for (const char* k : keys) l.entries.push_back({k, ValueRef::inline_value(k)});
  return l;
}

// Root 2 is a branch over leaves 3, 4, 5 with separators "c" and "f".
FakeSource three_leaves() {
  FakeSource s;
  s.put(2, BranchPage{{"c", "f"}, {3, 4, 5}});
  s.put(3, leaf_of({"a", "b"}));
  s.put(4, leaf_of({"c", "d", "e"}));
  s.put(5, leaf_of({"f", "g"}));
  return s;
}

std::string scan(FakeSource& s, KeyBound lo, KeyBound hi, std::optional<BytesView> prefix = {}, bool reverse = false,
                 int stop_after = -1, bool* completed = nullptr) {
  std::string out;
  int n = 0;
  auto r = tree_scan_from_root(s, 2, lo, hi, prefix, reverse, [&](BytesView k, const ValueRef&) -> Result<bool> {
    out += k;
    return ++n == stop_after;
  });
  EXPECT_TRUE(r) << r.error();
  if (completed) *completed = r.value_or(false);
  return out;
}

TEST(VellistorTreeRead, LookupsAndSeparators) {
  auto s = three_leaves();
  EXPECT_EQ(child_index({"c", "f"}, "c"), 1u);  // a key equal to a separator goes right
  EXPECT_EQ(child_index({"c", "f"}, "b"), 0u);
  EXPECT_EQ(child_index({"c", "f"}, "z"), 2u);
  for (const char* k : {"a", "c", "e", "f", "g"}) {
    auto f = tree_get(s, 2, k);
    ASSERT_TRUE(f && *f) << k;
    EXPECT_EQ((*f)->value.bytes, k);
  }
  EXPECT_FALSE(*tree_get(s, 2, "bb"));
  EXPECT_FALSE(*tree_get(s, 0, "a"));
}

TEST(VellistorTreeRead, ScanBoundsPrefixesAndStops) {
  auto s = three_leaves();
  using KB = KeyBound;
  struct Case {
    KB lo, hi;
    std::optional<BytesView> prefix;
    bool reverse;
    const char* want;
  };
  const Case cases[] = {
      {KB::unbounded(), KB::unbounded(), {}, false, "abcdefg"},
      {KB::included("c"), KB::excluded("f"), {}, false, "cde"},
      {KB::excluded("c"), KB::included("f"), {}, false, "def"},
      {KB::included("c"), KB::excluded("f"), {}, true, "edc"},
      {KB::excluded("d"), KB::excluded("d"), {}, false, ""},
      {KB::included("e"), KB::included("b"), {}, false, ""},
      {KB::unbounded(), KB::unbounded(), BytesView(""), false, "abcdefg"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(s, c.lo, c.hi, c.prefix, c.reverse), c.want);

  // A prefix stops a forward scan at the first key after its range, a reverse one before it.
  FakeSource p;
  p.put(2, leaf_of({"a", "ba", "bb", "c", "d"}));
  bool done = true;
  EXPECT_EQ(scan(p, KB::unbounded(), KB::unbounded(), BytesView("b"), false, -1, &done), "babb");
  EXPECT_FALSE(done);
  EXPECT_EQ(scan(p, KB::unbounded(), KB::unbounded(), BytesView("b"), true, -1, &done), "bbba");
  EXPECT_FALSE(done);
  EXPECT_EQ(scan(s, KB::unbounded(), KB::unbounded(), {}, false, 1, &done), "a");
  EXPECT_FALSE(done);
  scan(s, KB::unbounded(), KB::unbounded(), {}, false, -1, &done);
  EXPECT_TRUE(done);

  // A prefix scan reads only the pages that can hold its keys, in either direction and
  // whatever bounds come with it; a prefix of 0xff bytes has no successor and is bounded below only.
  struct Reach {
    KB lo, hi;
    const char* prefix;
    bool reverse;
    const char* want;
    std::vector<std::uint64_t> pages;
  };
  const Reach reaches[] = {
      {KB::unbounded(), KB::unbounded(), "f", false, "f", {2, 5}},
      {KB::unbounded(), KB::unbounded(), "a", true, "a", {2, 3}},
      {KB::excluded("a"), KB::included("z"), "d", false, "d", {2, 4}},
      {KB::unbounded(), KB::unbounded(), "\xff", false, "", {2, 5}},
  };
  for (const auto& r : reaches) {
    s.loaded.clear();
    EXPECT_EQ(scan(s, r.lo, r.hi, BytesView(r.prefix), r.reverse), r.want) << r.prefix;
    EXPECT_EQ(s.loaded, r.pages) << r.prefix;
  }
}

TEST(VellistorTreeRead, CountsMatchScansForEveryBoundPair) {
  // Two levels, so that whole leaves and whole subtrees lie between the bounds.
  FakeSource s;
  s.put(2, BranchPage{{"e", "k"}, {10, 11, 12}});
  s.put(10, BranchPage{{"c"}, {3, 4}});
  s.put(11, BranchPage{{"g", "i"}, {5, 6, 7}});
  s.put(12, BranchPage{{"m"}, {8, 9}});
  s.put(3, leaf_of({"a", "b"}));
  s.put(4, leaf_of({"c", "d"}));
  s.put(5, leaf_of({"e", "f"}));
  s.put(6, leaf_of({"g", "h"}));
  s.put(7, leaf_of({"i", "j"}));
  s.put(8, leaf_of({"k", "l"}));
  s.put(9, leaf_of({"m", "n", "o"}));
  using KB = KeyBound;
  std::vector<KB> bounds{KB::unbounded()};
  for (const char* k : {"", "a", "b", "c", "cc", "e", "f", "h", "i", "k", "m", "o", "z"}) {
    bounds.push_back(KB::included(k));
    bounds.push_back(KB::excluded(k));
  }
  for (const auto& lo : bounds)
    for (const auto& hi : bounds) {
      auto n = tree_count(s, 2, lo, hi);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(*n, scan(s, lo, hi).size()) << lo.key << " .. " << hi.key;
    }
}

TEST(VellistorTreeRead, OverflowChains) {
  FakeSource s;
  const std::string full(kOverflowData, 'x');
  s.put(10, OverflowPage{11, full});
  s.put(11, OverflowPage{0, "yz"});
  auto v = read_value(s, ValueRef::overflow(kOverflowData + 2, 10));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, full + "yz");
  EXPECT_EQ(*read_value(s, ValueRef::overflow(0, 0)), "");
  EXPECT_EQ(read_value(s, ValueRef::overflow(5, 0)).error().message, "a value should be 5 bytes but its pages hold 0");
  EXPECT_EQ(read_value(s, ValueRef::overflow(kOverflowData, 10)).error().message,
            "a value should be 8164 bytes but its pages hold 8166");
  // 8164 bytes allow three pages; a third page that still names a next one is a cycle.
  FakeSource c;
  c.put(10, OverflowPage{11, ""});
  c.put(11, OverflowPage{12, ""});
  c.put(12, OverflowPage{10, ""});
  EXPECT_EQ(read_value(c, ValueRef::overflow(kOverflowData, 10)).error().message, "a value's pages form a cycle");
  c.put(11, leaf_of({}));
  EXPECT_EQ(read_value(c, ValueRef::overflow(kOverflowData, 10)).error().message, "page 11 should continue a value");
}

TEST(VellistorTreeRead, DamagedStructures) {
  FakeSource s;
  s.put(2, BranchPage{{"m"}, {2, 2}});  // a child pointing back up
  EXPECT_EQ(tree_get(s, 2, "a").error().message, "a tree is too deep; its pages form a cycle");
  EXPECT_EQ(tree_scan_from_root(s, 2, KeyBound::unbounded(), KeyBound::unbounded(), {}, false,
                                [](BytesView, const ValueRef&) -> Result<bool> { return false; })
                .error()
                .message,
            "a tree is too deep; its pages form a cycle");
  s.put(3, FreeListPage{});
  EXPECT_EQ(tree_get(s, 3, "a").error().message, "page 3 is not a tree page");

  // Directory values must be 8 bytes.
  for (std::size_t len : {7, 9}) {
    FakeSource d;
    const std::string v(len, '\1');
    LeafPage l;
    l.entries.push_back({"t", ValueRef::inline_value(v)});
    d.put(2, l);
    EXPECT_EQ(tree_root(d, 2, "t").error().message, "the directory entry for t is malformed");
  }
  FakeSource d;
  std::string v(8, '\0');
  store_u64(reinterpret_cast<std::uint8_t*>(v.data()), 77);
  LeafPage l;
  l.entries.push_back({"t", ValueRef::inline_value(v)});
  d.put(2, l);
  EXPECT_EQ(*tree_root(d, 2, "t"), 77u);
  EXPECT_EQ(*tree_root(d, 2, "other"), 0u);
}

// Pages read from the file are searched through their index of key heads; it must place every
// probe exactly where a plain search over the keys does, including keys that tie on the
// shared prefix and the following 8 bytes, keys shorter than the shared prefix, and zero bytes
// that only padding would otherwise match.
TEST(VellistorTreeRead, IndexedSearchMatchesPlainSearch) {
  using namespace std::string_literals;
  const std::vector<std::vector<std::string>> pages = {
      {"a", "b", "c", "d", "e"},
      {"tbl:0001", "tbl:0002", "tbl:0002\0"s, "tbl:0002\0\0"s, "tbl:0003", "tbl:0003xxxxxxxxA",
       "tbl:0003xxxxxxxxB", "tbl:0003xxxxxxxxB\0"s, "tbl:0004"},
      {"same-prefix-12345678-a", "same-prefix-12345678-b", "same-prefix-12345678-c", "same-prefix-12345678-d"},
      {""s, "\0"s, "\0\0"s, "\x01"s, "\xff"s, "\xff\xff\xff\xff\xff\xff\xff\xff\xff"s},
      // No keys: a branch that deletes left with its one child, as it is read back.
      {},
  };
  std::vector<std::string> probes = {""s, "\0"s, "\0\0\0"s, "a", "c", "cc", "z", "\xff"s, "\xff\xff"s,
                                     "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, "tbl", "tbl:", "tbl:0002",
                                     "tbl:0002\0"s, "tbl:0002\0\0\0"s, "tbl:0003xxxxxxxx", "tbl:0003xxxxxxxxB",
                                     "tbl:0003xxxxxxxxC", "tbl:9", "same-prefix-12345678-", "same-prefix-12345678-bb",
                                     "same-prefix-2", "same"};
  for (const auto& keys : pages) {
    for (const auto& k : keys) probes.push_back(k);
    LeafPage leaf;
    BranchPage br;
    br.children.push_back(100);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      leaf.entries.push_back({keys[i], ValueRef::inline_value("v")});
      br.keys.push_back(keys[i]);
      br.children.push_back(101 + i);
    }
    auto lp = Page::decode(Page(leaf).encode(7), 7);
    auto bp = Page::decode(Page(br).encode(8), 8);
    ASSERT_TRUE(lp && bp);
    ASSERT_EQ(lp->search_index().heads.size(), keys.size());
    for (const auto& probe : probes) {
      std::size_t lower = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), probe) - keys.begin());
      std::size_t upper = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), probe) - keys.begin());
      EXPECT_EQ(leaf_lower_bound(*lp, probe), lower) << keys.front() << " / probe " << probe;
      EXPECT_EQ(child_index(*bp, probe), upper) << keys.front() << " / probe " << probe;
    }
  }
  // A page about to be changed loses its index, so a search never reads stale heads.
  Page p = *Page::decode(Page(LeafPage{leaf_of({"a", "b", "c", "d"})}).encode(9), 9);
  p.leaf()->entries.erase(p.leaf()->entries.begin());
  EXPECT_TRUE(p.search_index().heads.empty());
  EXPECT_EQ(leaf_lower_bound(p, "b"), 0u);
}

}  // namespace
}  // namespace vellistor::detail
