// Building a whole tree from entries in key order. Where a run of inserts walks down from the
// root for every key, copies the path and splits pages as they fill, the builder packs each
// leaf to the brim, left to right, and then each level of branches above the leaves: every
// page is made once and never read back. The pages are the same kinds, in the same format,
// as those the inserts make, so the tree reads and changes like any other. Dropping a tree
// gives its pages back the same way, by walking them once instead of deleting key by key.

#include "vellistor/tree_build.hpp"

#include "msg.hpp"
#include "tree_read.hpp"
#include "write_state.hpp"

namespace vellistor {

namespace detail {
namespace {

// The limits the inserts keep: a value stays inline while it takes at most a quarter of a
// page together with its key.
constexpr std::size_t kInlineLimit = kPayload / 4;

// A page made on one level, named by its first key for the level above.
struct Made {
  Bytes first;
  std::uint64_t page;
};

// One page whose keys and values are copied into a single buffer of a page's size: the
// buffer never grows past what it reserved, so the views into it stay valid.
class Filling {
 public:
  Filling() { start(); }
  BytesView keep(BytesView bytes) {
    const std::size_t at = buf_->size();
    buf_->append(bytes);
    return BytesView(*buf_).substr(at, bytes.size());
  }
  // The page with its buffer; a fresh buffer follows.
  std::shared_ptr<Page> take(Page&& page) {
    auto p = std::make_shared<Page>(std::move(page));
    p->storage.push_back(std::move(buf_));
    start();
    return p;
  }

 private:
  void start() {
    buf_ = std::make_shared<std::string>();
    buf_->reserve(kPayload);
  }
  std::shared_ptr<std::string> buf_;
};

Result<ValueRef> stored_value(WriteState& w, BytesView key, BytesView value, Filling& fill) {
  if (key.size() + value.size() + 7 <= kInlineLimit) return ValueRef::inline_value(fill.keep(value));
  const std::size_t pieces = (value.size() + kOverflowData - 1) / kOverflowData;
  std::vector<std::uint64_t> pages(pieces);
  for (auto& n : pages) n = w.alloc_page();
  for (std::size_t i = 0; i < pieces; ++i) {
    auto pg = std::make_shared<Page>(OverflowPage{i + 1 < pieces ? pages[i + 1] : 0, {}});
    pg->overflow()->data = pg->hold(value.substr(i * kOverflowData, kOverflowData));
    TARVIK_TRY(w.put_page(pages[i], std::move(pg)));
  }
  return ValueRef::overflow(value.size(), pages.front());
}

// The branches over one level of pages; answers the level above. A last page that would be
// left with a single child takes one from the page before it, so every branch separates.
Result<std::vector<Made>> build_branches(WriteState& w, std::vector<Made>& below) {
  std::vector<std::vector<std::size_t>> groups;  // indexes into `below`, one group per page
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const std::uint64_t need = branch_key_len(below[i].first);
    if (groups.empty() || used + need > kPayload) {
      groups.emplace_back();
      used = 8;  // child 0 needs no key
    } else {
      used += need;
    }
    groups.back().push_back(i);
  }
  if (groups.size() > 1 && groups.back().size() == 1) {
    auto& prev = groups[groups.size() - 2];
    groups.back().insert(groups.back().begin(), prev.back());
    prev.pop_back();
  }
  std::vector<Made> above;
  above.reserve(groups.size());
  Filling fill;
  for (const auto& g : groups) {
    BranchPage br;
    br.children.reserve(g.size());
    br.keys.reserve(g.size() - 1);
    br.children.push_back(below[g.front()].page);
    for (std::size_t k = 1; k < g.size(); ++k) {
      br.keys.push_back(fill.keep(below[g[k]].first));
      br.children.push_back(below[g[k]].page);
    }
    const std::uint64_t n = w.alloc_page();
    TARVIK_TRY(w.put_page(n, fill.take(Page(std::move(br)))));
    above.push_back({std::move(below[g.front()].first), n});
  }
  return above;
}

// Packs the entries of `next` into leaves, each full, left to right; answers them with the
// first key of each, and the first and last key of all (empty when there were none).
Result<std::vector<Made>> pack_leaves(WriteState& w, BytesView tree, const EntrySource& next, Bytes& last_key) {
  std::vector<Made> level;
  Filling fill;
  LeafPage leaf;
  Bytes leaf_first;
  std::uint64_t used = 0;
  auto close_leaf = [&]() -> Result<void> {
    const std::uint64_t n = w.alloc_page();
    TARVIK_TRY(w.put_page(n, fill.take(Page(std::move(leaf)))));
    leaf = LeafPage{};
    level.push_back({std::move(leaf_first), n});
    used = 0;
    return {};
  };
  BytesView key, value;
  bool any = false;
  while (TARVIK_TRY(next(key, value))) {
    if (key.size() > kMaxKey)
      return fail({StoreErrorKind::TooLarge, msg("a key of {} bytes is over the {}-byte limit", key.size(), kMaxKey)});
    if (any && !(last_key < key)) return fail(StoreError::invalid("the keys of a built tree must ascend"));
    const bool inline_value = key.size() + value.size() + 7 <= kInlineLimit;
    const std::uint64_t need = 2 + key.size() + 1 + (inline_value ? 4 + value.size() : 16);
    if (!leaf.entries.empty() && used + need > kPayload) TARVIK_TRY(close_leaf());
    if (leaf.entries.empty()) leaf_first.assign(key);
    BytesView k = fill.keep(key);
    ValueRef ref = TARVIK_TRY(stored_value(w, key, value, fill));
    leaf.entries.push_back({k, ref});
    used += need;
    last_key.assign(key);
    any = true;
    if (w.capture) w.capture->push_back({TreeChange::Kind::Put, Bytes(tree), Bytes(key), Bytes(value)});
  }
  if (any) TARVIK_TRY(close_leaf());
  return level;
}

// Whether the leaf `first` falls in holds no key from `first` to `last`, and nothing past it
// lies below `last` either: the whole run then goes between two entries of that leaf.
Result<bool> run_fits_one_gap(WriteState& w, std::uint64_t root, BytesView first, BytesView last) {
  std::optional<Bytes> fence;  // the least separator above the leaf's keys
  std::uint64_t page = root;
  for (int depth = 0;; ++depth) {
    if (depth > kMaxDepth) return fail(StoreError::damaged("a tree is too deep; its pages form a cycle"));
    PageRef pg = TARVIK_TRY(w.load(page));
    if (const auto* br = pg->branch()) {
      const std::size_t i = child_index(br->keys, first);
      if (i < br->keys.size()) fence = Bytes(br->keys[i]);
      page = br->children[i];
      continue;
    }
    const auto* leaf = pg->leaf();
    if (!leaf) return fail(StoreError::damaged(msg("page {} is not a tree page", page)));
    if (leaf->entries.empty() || (fence && !key_less(last, *fence))) return false;
    auto it = std::lower_bound(leaf->entries.begin(), leaf->entries.end(), first,
                               [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
    return it == leaf->entries.end() || key_less(last, it->key);
  }
}

// A branch over `keys` and `children` that outgrew its page, cut into pages packed in turn;
// the separator between two of them goes up. The first page is `p` itself.
Result<std::vector<Made>> repack_branch(WriteState& w, std::uint64_t p, std::shared_ptr<Page> pg) {
  BranchPage all = std::move(*pg->branch());
  std::vector<Made> out;
  std::size_t at = 0;
  while (at < all.children.size()) {
    BranchPage part;
    part.children.push_back(all.children[at]);
    std::uint64_t used = 8;
    std::size_t k = at + 1;
    // Each page keeps at least two children, so that every branch separates.
    while (k < all.children.size() && (part.children.size() < 2 || used + branch_key_len(all.keys[k - 1]) <= kPayload)) {
      used += branch_key_len(all.keys[k - 1]);
      part.keys.push_back(all.keys[k - 1]);
      part.children.push_back(all.children[k]);
      ++k;
    }
    if (k + 1 == all.children.size()) {  // one child left alone: it joins this page's last
      k -= 1;
      part.keys.pop_back();
      part.children.pop_back();
    }
    Bytes up = at == 0 ? Bytes() : Bytes(all.keys[at - 1]);
    auto made = std::make_shared<Page>(std::move(part));
    made->share(*pg);
    const std::uint64_t n = at == 0 ? p : w.alloc_page();
    TARVIK_TRY(w.put_page(n, std::move(made)));
    out.push_back({std::move(up), n});
    at = k;
  }
  return out;
}

// Puts the run's leaves in beside the entries of the leaf `first` falls in, which is cut in
// two there; answers what the subtree at `page` became: one page, or several in key order,
// each with the separator that goes before it (none before the first).
Result<std::vector<Made>> graft_under(WriteState& w, std::uint64_t page, BytesView first, std::vector<Made>& run,
                                      int depth) {
  if (depth > kMaxDepth) return fail(StoreError::damaged("a tree is too deep; its pages form a cycle"));
  auto [p, pg] = TARVIK_TRY(w.page_for_write(page));
  if (auto* leaf = pg->leaf()) {
    auto& es = leaf->entries;
    auto cut = std::lower_bound(es.begin(), es.end(), first,
                                [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
    std::shared_ptr<Page> tail;  // the entries past the run, on a page of their own
    Bytes tail_first;
    if (cut != es.end()) {
      LeafPage right;
      right.entries.assign(std::make_move_iterator(cut), std::make_move_iterator(es.end()));
      tail_first.assign(right.entries.front().key);
      tail = std::make_shared<Page>(std::move(right));
      tail->share(*pg);
      es.erase(cut, es.end());
    }
    std::vector<Made> out;
    out.reserve(run.size() + 2);
    if (!es.empty()) {
      TARVIK_TRY(w.put_page(p, std::move(pg)));
      out.push_back({Bytes(), p});
    }
    for (auto& m : run) out.push_back(std::move(m));
    if (tail) {
      // With nothing left below the run, the page keeps the entries past it.
      const std::uint64_t n = out.front().page == p ? w.alloc_page() : p;
      TARVIK_TRY(w.put_page(n, std::move(tail)));
      out.push_back({std::move(tail_first), n});
    }
    out.front().first.clear();
    return out;
  }
  const BranchPage* seen = std::as_const(*pg).branch();
  if (!seen) return fail(StoreError::damaged(msg("page {} is not a tree page", page)));
  const std::size_t i = child_index(seen->keys, first);
  auto below = TARVIK_TRY(graft_under(w, seen->children[i], first, run, depth + 1));
  if (below.size() == 1) {
    pg->set_child(i, below.front().page);
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return std::vector<Made>{{Bytes(), p}};
  }
  auto* br = pg->branch();
  br->children[i] = below.front().page;
  // The new separators are held in one buffer: one per separator would leave every page cut
  // from this one sharing thousands of them.
  std::string joined;
  for (std::size_t k = 1; k < below.size(); ++k) joined += below[k].first;
  const BytesView held = pg->hold(joined);
  std::vector<BytesView> keys;
  std::vector<std::uint64_t> children;
  keys.reserve(below.size() - 1);
  children.reserve(below.size() - 1);
  for (std::size_t k = 1, at = 0; k < below.size(); at += below[k].first.size(), ++k) {
    keys.push_back(held.substr(at, below[k].first.size()));
    children.push_back(below[k].page);
  }
  br->keys.insert(br->keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin(), keys.end());
  br->children.insert(br->children.begin() + static_cast<std::ptrdiff_t>(i + 1), children.begin(), children.end());
  if (pg->encoded_len() <= kPayload) {
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return std::vector<Made>{{Bytes(), p}};
  }
  return repack_branch(w, p, std::move(pg));
}

}  // namespace

Result<void> free_tree(WriteState& w, std::uint64_t page, int depth) {
  if (depth > kMaxDepth) return fail(StoreError::damaged("a tree is too deep; its pages form a cycle"));
  PageRef p = TARVIK_TRY(w.load(page));
  if (const auto* br = p->branch()) {
    for (std::uint64_t child : br->children) TARVIK_TRY(free_tree(w, child, depth + 1));
  } else if (const auto* leaf = p->leaf()) {
    for (const auto& e : leaf->entries) TARVIK_TRY(w.free_value_chain(e.value));
  } else {
    return fail(StoreError::damaged(msg("page {} is not a tree page", page)));
  }
  p.reset();
  return w.free_page(page);
}

}  // namespace detail

Result<void> build_tree(WriteTxn& txn, BytesView tree, const EntrySource& next) {
  if (txn.finished()) return fail(StoreError::invalid("the write transaction has ended"));
  auto& w = txn.state();
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  if (TARVIK_TRY(w.root_of(tree)) != 0)
    return fail(StoreError::invalid(msg("tree {} is not empty: only an empty tree is built", Bytes(tree))));

  Bytes last_key;
  auto level = TARVIK_TRY(detail::pack_leaves(w, tree, next, last_key));
  if (level.empty()) return {};
  while (level.size() > 1) level = TARVIK_TRY(detail::build_branches(w, level));
  if (auto it = w.roots.find(tree); it != w.roots.end())
    it->second = level.front().page;
  else
    w.roots.emplace(Bytes(tree), level.front().page);
  return {};
}

}  // namespace vellistor

namespace vellistor {

Result<bool> graft_run(WriteTxn& txn, BytesView tree, BytesView first, BytesView last, const EntrySource& next) {
  if (txn.finished()) return fail(StoreError::invalid("the write transaction has ended"));
  auto& w = txn.state();
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  const std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  if (root == 0) {
    TARVIK_TRY(build_tree(txn, tree, next));
    return true;
  }
  if (detail::key_less(last, first) || !TARVIK_TRY(detail::run_fits_one_gap(w, root, first, last))) return false;
  Bytes last_key;
  auto run = TARVIK_TRY(detail::pack_leaves(w, tree, next, last_key));
  if (run.empty()) return true;
  if (BytesView(run.front().first) != first || BytesView(last_key) != last)
    return fail(StoreError::invalid("a grafted run must begin and end at the keys given"));
  auto level = TARVIK_TRY(detail::graft_under(w, root, first, run, 0));
  while (level.size() > 1) level = TARVIK_TRY(detail::build_branches(w, level));
  w.set_root(tree, level.front().page);
  return true;
}

}  // namespace vellistor
