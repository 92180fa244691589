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
