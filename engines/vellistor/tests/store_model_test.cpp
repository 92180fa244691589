// Randomized model test: write transactions of puts, deletes, range erases, scans and savepoint
// rollbacks are mirrored in an in-memory map; the store is reopened in between, and snapshot
// readers held across later commits must keep seeing their snapshot.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "test_util.hpp"
#include "vellistor/store.hpp"

namespace vellistor {
namespace {

using testing::TempDir;
using Tree = std::map<std::string, std::string>;
using Model = std::map<std::string, Tree>;

// Few trees, so that one transaction often returns to the same tree and drops or range erases hit
// trees that hold data.
const char* const kTrees[] = {"alpha", "beta", "gamma"};

// Source of all random choices in a run: one engine drives every draw, so the order of the draws
// decides the whole sequence of operations.
struct Gen {
  std::mt19937_64 rng;
  // `n` must be at least 1, since `n - 1` wraps around for 0; callers test for an empty container
  // first.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  // Lengths are 0 to 11, or 300 to 1999 for about 3 in 100 keys, which stays within the store's
  // 2000-byte key limit.
  std::string key() {
    // A small alphabet and short keys make replacements, shared prefixes and empty keys common;
    // a few long keys make the trees deep quickly.
    std::size_t len = chance(3) ? 300 + below(1700) : below(12);
    std::string k(len, 'a');
    // The index stops at 6, so the literal's terminator is never picked. `\xff` must sort after
    // `z`, as `std::string` compares characters as unsigned bytes.
    for (auto& c : k) c = static_cast<char>("abcdz\x01\xff"[below(7)]);
    return k;
  }
  std::string value() {
    std::size_t len = chance(4) ? 2000 + below(20000) : below(120);
    std::string v(len, '\0');
    for (auto& c : v) c = static_cast<char>(below(256));
    return v;
  }
  // Two bounds are drawn independently, so a range may be inverted, such as from `c` to `a`; it
  // must then behave as empty.
  KeyBound bound() {
    switch (below(3)) {
      case 0: return KeyBound::unbounded();
      case 1: return KeyBound::included(key());
      default: return KeyBound::excluded(key());
    }
  }
};

// The reference answer for scans, counts and range erases. It tests each key against both bounds
// instead of seeking iterators, so inverted bounds simply yield nothing. The result is a copy,
// which lets a caller erase from `t` while walking it.
std::vector<std::pair<std::string, std::string>> expected_range(const Tree& t, const KeyBound& lo, const KeyBound& hi,
                                                                const std::optional<std::string>& prefix, bool reverse) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : t) {
    if (lo.kind == KeyBound::Kind::Included && k < lo.key) continue;
    if (lo.kind == KeyBound::Kind::Excluded && k <= lo.key) continue;
    if (hi.kind == KeyBound::Kind::Included && k > hi.key) continue;
    if (hi.kind == KeyBound::Kind::Excluded && k >= hi.key) continue;
    if (prefix && !k.starts_with(*prefix)) continue;
    out.emplace_back(k, v);
  }
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

template <class Txn>
std::vector<std::pair<std::string, std::string>> scan_all(Txn& txn, const std::string& tree, const KeyBound& lo,
                                                          const KeyBound& hi, const std::optional<std::string>& prefix,
                                                          bool reverse) {
  std::vector<std::pair<std::string, std::string>> out;
  ScanOptions opt{prefix, reverse};
  auto r = txn.scan(tree, lo, hi,
                    [&](BytesView k, const ValueRef& v) -> Result<bool> {
                      out.emplace_back(std::string(k), TARVIK_TRY(txn.read_value(v)));
                      // Returning false keeps the scan going to the end of the range.
                      return false;
                    },
                    opt);
  // Not an ASSERT, because those need a function returning void; after a failed scan the caller
  // compares whatever was gathered.
  EXPECT_TRUE(r) << r.error();
  return out;
}

// Compares every tree in full, through a reader or a writer. A tree the model lacks must scan as
// empty, not as an error. A fatal failure here returns from this function only.
template <class Txn>
void expect_matches(Txn& txn, const Model& m, const char* when) {
  for (const char* t : kTrees) {
    auto it = m.find(t);
    Tree empty;
    const Tree& want = it == m.end() ? empty : it->second;
    auto got = scan_all(txn, t, KeyBound::unbounded(), KeyBound::unbounded(), std::nullopt, false);
    ASSERT_EQ(got.size(), want.size()) << when << " tree " << t;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
        << when << " tree " << t;
  }
}

// Looking a tree up with `work[tree]` creates an empty entry, and erases can leave one behind.
// Removing them makes the model's size comparable with the store's tree count at the end.
void prune(Model& m) {
  for (auto it = m.begin(); it != m.end();) it = it->second.empty() ? m.erase(it) : std::next(it);
}

// Runs `txns` write transactions against the store and the model side by side. `committed` follows
// the last commit, `work` the open transaction, and `saved[i]` the state at savepoint `i`.
void run_model(std::uint64_t seed, int txns) {
  TempDir dir;
  const auto path = dir.path("model.vell");
  Gen g{std::mt19937_64(seed)};
  // Small cache and dirty limits so that eviction and spilling happen all the time.
  auto store = std::make_optional(testing::must(Store::create_path(path, 16, 16)));
  Model committed;
  struct Held {
    ReadTxn txn;
    Model seen;
  };
  // Declared after `store`, so that an early return from a failed ASSERT destroys the readers
  // before the store.
  std::vector<Held> held;

  for (int t = 0; t < txns; ++t) {
    // With 150 transactions this reopens at 24, 49, 74, 99, 124 and 149.
    if (t % 25 == 24) {
      held.clear();
      // The old store must be gone before the open: the right side of the assignment runs first,
      // and a second opener is refused while the file is locked.
      store.reset();
      store = testing::must(Store::open_path(path, 16, 16));
      auto r = store->begin_read();
      expect_matches(r, committed, "after reopen");
      auto rep = testing::must(store->check());
      ASSERT_TRUE(rep.problems.empty()) << "seed " << seed << ": " << rep.problems.front();
    }
    // The snapshot is taken before the writer begins, and paired with a copy of the model as of
    // that moment.
    if (g.chance(30)) held.push_back({store->begin_read(), committed});
    auto w = testing::must(store->begin_write());
    Model work = committed;
    std::vector<Model> saved;
    int ops = 1 + static_cast<int>(g.below(60));
    for (int o = 0; o < ops; ++o) {
      std::string tree = kTrees[g.below(3)];
      // Out of 100: 40 puts, 10 lookups, 25 deletes, 10 scans with counts, 6 savepoints, 5
      // rollbacks, 1 release, 2 range erases and 1 drop.
      auto roll = g.below(100);
      if (roll < 40) {
        auto k = g.key(), v = g.value();
        ASSERT_TRUE(w.insert(tree, k, v)) << "seed " << seed;
        work[tree][k] = v;
      } else if (roll < 50) {
        // Lookups meet committed leaves, leaves changed in this transaction and leaves it
        // wrote out early; a present key most of the time.
        std::string k = g.key();
        const auto& tr = work[tree];
        if (!tr.empty() && g.chance(70)) {
          auto it = tr.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(g.below(tr.size())));
          k = it->first;
        }
        auto got = w.get(tree, k);
        ASSERT_TRUE(got) << got.error();
        auto it = tr.find(k);
        // The outer result carries an error, the inner optional an absent key; only the latter may
        // match a key the model lacks.
        ASSERT_EQ(*got, it == tr.end() ? std::nullopt : std::optional<std::string>(it->second))
            << "seed " << seed << " txn " << t;
      } else if (roll < 75) {
        // Delete an existing key most of the time.
        std::string k = g.key();
        auto& tr = work[tree];
        if (!tr.empty() && g.chance(80)) {
          auto it = tr.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(g.below(tr.size())));
          k = it->first;
        }
        auto r = w.erase(tree, k);
        ASSERT_TRUE(r) << r.error();
        // The store must report whether the key was there, which the map's erase count of 0 or 1
        // tells.
        EXPECT_EQ(*r, tr.erase(k) == 1) << "seed " << seed;
      } else if (roll < 85) {
        auto lo = g.bound(), hi = g.bound();
        std::optional<std::string> prefix;
        // Cut to 0, 1 or 2 bytes so that it often matches something; an empty prefix filters
        // nothing out.
        if (g.chance(30)) prefix = g.key().substr(0, g.below(3));
        bool rev = g.chance(50);
        auto got = scan_all(w, tree, lo, hi, prefix, rev);
        auto want = expected_range(work[tree], lo, hi, prefix, rev);
        ASSERT_EQ(got, want) << "seed " << seed << " txn " << t;
        // Counts skip the entries of leaves wholly inside the bounds: the writer's own pages
        // and a committed snapshot's.
        auto n = w.count(tree, lo, hi);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, expected_range(work[tree], lo, hi, std::nullopt, false).size()) << "seed " << seed;
        if (!held.empty()) {
          auto& h = held.back();
          auto hn = h.txn.count(tree, lo, hi);
          ASSERT_TRUE(hn) << hn.error();
          // `seen[tree]` may add an empty tree to the snapshot's model, which the later comparison
          // treats like an absent one.
          EXPECT_EQ(*hn, expected_range(h.seen[tree], lo, hi, std::nullopt, false).size()) << "seed " << seed;
        }
      } else if (roll < 91) {
        // Savepoints are numbered from 0 by how many are live, so the number must equal the index
        // the copy gets in `saved`.
        EXPECT_EQ(w.savepoint(), saved.size());
        saved.push_back(work);
      } else if (roll < 96) {
        if (saved.empty()) continue;
        std::size_t n = g.below(saved.size());
        ASSERT_TRUE(w.rollback_to_savepoint(n));
        work = saved[n];
        // Rolling back keeps the target savepoint and discards later ones. With four saved and `n`
        // = 1, two remain and the next savepoint must be number 2.
        saved.resize(n + 1);
      } else if (roll < 97) {
        if (saved.empty()) continue;
        std::size_t n = g.below(saved.size());
        w.release_savepoint(n);
        // Releasing drops savepoint `n` and those after it but leaves the data alone: with four
        // saved and `n` = 1, one remains and `work` is unchanged.
        saved.resize(n);
      } else if (roll < 99) {
        auto lo = g.bound(), hi = g.bound();
        ASSERT_TRUE(w.erase_range(tree, lo, hi)) << "seed " << seed;
        for (const auto& [k, v] : expected_range(work[tree], lo, hi, std::nullopt, false)) work[tree].erase(k);
      } else {
        // Must succeed for a tree that does not exist too, since the name is drawn without
        // looking.
        ASSERT_TRUE(w.drop_tree(tree));
        work[tree].clear();
      }
    }
    prune(work);
    // Done before the outcome is chosen, so transactions that end in an abort are checked as well.
    expect_matches(w, work, "inside the transaction");
    if (g.chance(10)) {
      // `committed` stays as it was, so the next transaction and later snapshots expect no trace
      // of this one.
      w.abort();
    } else {
      ASSERT_TRUE(w.commit()) << "seed " << seed;
      committed = std::move(work);
    }
    // Every held snapshot still shows the state it began with.
    for (auto& h : held) expect_matches(h.txn, h.seen, "held snapshot");
    // Dropping a random reader, not the oldest, leaves snapshots of mixed ages alive across later
    // commits.
    if (!held.empty() && g.chance(40)) held.erase(held.begin() + static_cast<std::ptrdiff_t>(g.below(held.size())));
  }
  held.clear();
  auto rep = testing::must(store->check());
  EXPECT_TRUE(rep.problems.empty()) << rep.problems.front();
  std::uint64_t entries = 0;
  for (const auto& [n, t] : committed) entries += t.size();
  EXPECT_EQ(rep.entries, entries);
  // Holds only because `work` was pruned before it became `committed`: trees without entries must
  // not be counted by the store either.
  EXPECT_EQ(rep.trees, committed.size());
}

TEST(VellistorModel, RandomTransactionsMatchAnOrderedMap) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    run_model(seed, 150);
    // A failed ASSERT inside `run_model` only returns from it, so the remaining seeds are skipped
    // here.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vellistor
