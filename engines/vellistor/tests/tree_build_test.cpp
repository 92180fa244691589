// Trees built from entries in key order: sound by the integrity check, read back entry for
// entry, and changed afterwards like any tree.

#include <gtest/gtest.h>

#include <map>

#include "mem_disk.hpp"
#include "test_util.hpp"
#include "vellistor/tree_build.hpp"

namespace vellistor {
namespace {

using namespace testing;

struct Fixture {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  Store store = must(Store::create(mem_disk(file), 64, 256));
};

EntrySource from(const std::map<Bytes, Bytes>& m) {
  auto it = std::make_shared<std::map<Bytes, Bytes>::const_iterator>(m.begin());
  return [&m, it](BytesView& k, BytesView& v) -> Result<bool> {
    if (*it == m.end()) return false;
    k = (*it)->first;
    v = (*it)->second;
    ++*it;
    return true;
  };
}

std::map<Bytes, Bytes> read_all(Store& s, BytesView tree) {
  std::map<Bytes, Bytes> out;
  auto r = s.begin_read();
  must(r.scan(tree, KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView k, const ValueRef& v) -> Result<bool> {
    out.emplace(Bytes(k), must(r.read_value(v)));
    return false;
  }));
  return out;
}

TEST(VellistorTreeBuild, BuiltTreesReadBackAndPassTheCheck) {
  // Sizes: nothing, one entry, one leaf, and enough for three levels; values inline and in
  // overflow chains, keys up to the limit (few per branch page).
  for (int n : {0, 1, 40, 30000}) {
    Fixture f;
    std::map<Bytes, Bytes> m;
    for (int i = 0; i < n; ++i) {
      Bytes k = "key:" + std::to_string(i * 7919 % 100003);
      if (i % 97 == 0) k += Bytes(1990, 'x');
      Bytes v = i % 501 == 0 ? Bytes(9000 + i % 13, 'v') : "value " + std::to_string(i);
      m[k] = v;
    }
    auto w = must(f.store.begin_write());
    must(w.insert("other", "a", "1"));
    must(build_tree(w, "t", from(m)));
    must(w.commit());
    auto rep = must(f.store.check());
    EXPECT_TRUE(rep.problems.empty()) << n << ": " << (rep.problems.empty() ? "" : rep.problems.front());
    EXPECT_EQ(rep.entries, m.size() + 1) << n;
    EXPECT_EQ(read_all(f.store, "t"), m) << n;
    if (n == 0) continue;

    // Inserts and removals after the build split and merge the packed pages.
    auto w2 = must(f.store.begin_write());
    for (int i = 0; i < n; i += 3) {
      Bytes k = "key:" + std::to_string(i * 7919 % 100003) + "+";
      must(w2.insert("t", k, "new"));
      m[k] = "new";
    }
    for (auto it = m.begin(); it != m.end();) {
      if (it->first.size() % 2 == 0) {
        EXPECT_TRUE(must(w2.erase("t", it->first)));
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(must(w2.get("t", m.begin()->first)), std::optional<Bytes>(m.begin()->second));
    must(w2.commit());
    rep = must(f.store.check());
    EXPECT_TRUE(rep.problems.empty()) << n << ": " << (rep.problems.empty() ? "" : rep.problems.front());
    EXPECT_EQ(read_all(f.store, "t"), m) << n;

    // A drop gives every page back: the check finds none lost, and the tree can be built anew.
    auto w3 = must(f.store.begin_write());
    must(w3.drop_tree("t"));
    EXPECT_EQ(must(w3.root("t")), 0u);
    must(build_tree(w3, "t", from({{"only", "one"}})));
    must(w3.commit());
    rep = must(f.store.check());
    EXPECT_TRUE(rep.problems.empty()) << n << ": " << (rep.problems.empty() ? "" : rep.problems.front());
    EXPECT_EQ(read_all(f.store, "t"), (std::map<Bytes, Bytes>{{"only", "one"}})) << n;
    EXPECT_EQ(read_all(f.store, "other"), (std::map<Bytes, Bytes>{{"a", "1"}})) << n;
  }
}

std::string padded(int i) {
  std::string d = std::to_string(i);
  return std::string(6 - d.size(), '0') + d;
}

TEST(VellistorTreeBuild, GraftedRunsGoBetweenTheKeysOfAFilledTree) {
  // Trees of one entry, one leaf and three levels; runs before every key, into a gap in the
  // middle and after every key; runs of one leaf and of enough leaves (some with keys near
  // the limit) that the branches above overflow and are packed into more pages.
  for (int existing : {1, 40, 30000}) {
    for (const char* where : {"before", "middle", "after"}) {
      for (int run : {130, 60000}) {
        SCOPED_TRACE(::testing::Message() << existing << " keys, a run of " << run << " " << where);
        Fixture f;
        std::map<Bytes, Bytes> m;
        auto w = must(f.store.begin_write());
        for (int i = 0; i < existing; ++i) {
          Bytes k = "m:" + padded(2 * i);
          m[k] = "old " + std::to_string(i);
          must(w.insert("t", k, m[k]));
        }
        must(w.commit());
        Bytes prefix = where == std::string("before") ? "a:"
                       : where == std::string("after") ? "z:"
                                                       : "m:" + padded(2 * (existing / 2)) + "/";
        std::map<Bytes, Bytes> added;
        for (int i = 0; i < run; ++i) {
          Bytes k = prefix + padded(i);
          if (i % 50 == 7) k += Bytes(1900, 'x');
          added[k] = i % 1001 == 0 ? Bytes(9000, 'v') : "new " + std::to_string(i);
        }
        auto w2 = must(f.store.begin_write());
        EXPECT_TRUE(must(graft_run(w2, "t", added.begin()->first, added.rbegin()->first, from(added))));
        must(w2.commit());
        m.insert(added.begin(), added.end());
        auto rep = must(f.store.check());
        EXPECT_TRUE(rep.problems.empty()) << (rep.problems.empty() ? "" : rep.problems.front());
        EXPECT_EQ(rep.entries, m.size());
        EXPECT_EQ(read_all(f.store, "t"), m);
      }
    }
  }
}

TEST(VellistorTreeBuild, AGraftOverKeysTheTreeHoldsChangesNothing) {
  Fixture f;
  auto w = must(f.store.begin_write());
  for (int i = 0; i < 5000; ++i) must(w.insert("t", "k" + padded(2 * i), "old"));
  must(w.commit());
  // A run holding a key of the tree, and one whose range holds keys of the tree though it
  // has none of them itself: both are left to the ordinary puts.
  std::map<Bytes, Bytes> over{{"k000100", "new"}, {"k000101", "new"}};
  std::map<Bytes, Bytes> around{{"k000099", "new"}, {"k000103", "new"}};
  auto w2 = must(f.store.begin_write());
  EXPECT_FALSE(must(graft_run(w2, "t", "k000100", "k000101", from(over))));
  EXPECT_FALSE(must(graft_run(w2, "t", "k000099", "k000103", from(around))));
  // An empty tree is built.
  EXPECT_TRUE(must(graft_run(w2, "empty", "k000100", "k000101", from(over))));
  must(w2.commit());
  EXPECT_TRUE(must(f.store.check()).problems.empty());
  auto all = read_all(f.store, "t");
  EXPECT_EQ(all.size(), 5000u);
  EXPECT_EQ(all["k000100"], "old");
  EXPECT_EQ(read_all(f.store, "empty"), over);
}

TEST(VellistorTreeBuild, RefusesAFilledTreeAndKeysOutOfOrder) {
  Fixture f;
  auto w = must(f.store.begin_write());
  must(w.insert("full", "a", "1"));
  EXPECT_EQ(build_tree(w, "full", from({{"b", "2"}})).error().kind, StoreErrorKind::Invalid);
  std::vector<std::pair<Bytes, Bytes>> backwards{{"b", "1"}, {"a", "2"}};
  std::size_t i = 0;
  auto r = build_tree(w, "t", [&](BytesView& k, BytesView& v) -> Result<bool> {
    if (i == backwards.size()) return false;
    k = backwards[i].first;
    v = backwards[i].second;
    ++i;
    return true;
  });
  EXPECT_EQ(r.error().kind, StoreErrorKind::Invalid);
  const std::map<Bytes, Bytes> too_long{{Bytes(kMaxKey + 1, 'k'), "v"}};
  EXPECT_EQ(build_tree(w, "t2", from(too_long)).error().kind, StoreErrorKind::TooLarge);
}

}  // namespace
}  // namespace vellistor
