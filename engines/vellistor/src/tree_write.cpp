// Copy-on-write B-tree writes: insert, delete and drop, with splits, merges and overflow
// chains. Only the path from the root to the leaf is copied, each page at most once per
// transaction; pages the transaction allocated are changed in place.

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "msg.hpp"

#include "byte_io.hpp"
#include "tree_read.hpp"
#include "write_state.hpp"

namespace vellistor {

namespace detail {

namespace {

// A value stays inline while it takes at most a quarter of a page together with its key.
constexpr std::size_t kInlineLimit = kPayload / 4;  // 2044
// A changed child at or below this size is merged with a sibling when the two fit.
constexpr std::uint64_t kMergeBelow = 2043;

StoreError too_deep() { return StoreError::damaged("a tree is too deep; its pages form a cycle"); }
StoreError not_tree(std::uint64_t p) { return StoreError::damaged(msg("page {} is not a tree page", p)); }

struct Split {
  std::uint64_t left;
  Bytes separator;
  std::uint64_t right;
};
// Done: the subtree's new page; Split: it split in two.
struct InsertResult {
  std::uint64_t page = 0;
  std::optional<Split> split;
};

// Splits a leaf of n >= 2 entries at the first entry where the running size reaches half.
// A leaf that overflowed by an entry appended past the tree's last key keeps everything but
// that entry: keys that only ever grow (offsets, serial ids) then fill their pages instead of
// leaving every page half empty behind them.
LeafPage split_leaf(LeafPage& left, bool appended_last) {
  auto& es = left.entries;
  if (appended_last) {
    LeafPage right;
    right.entries.push_back(std::move(es.back()));
    es.pop_back();
    return right;
  }
  std::uint64_t total = 0;
  for (const auto& e : es) total += leaf_entry_len(e);
  std::uint64_t half = total / 2, run = 0;
  std::size_t k = 0;
  while (k < es.size() && run < half) run += leaf_entry_len(es[k++]);
  std::size_t L = std::clamp<std::size_t>(k, 1, es.size() - 1);
  LeafPage right;
  right.entries.assign(std::make_move_iterator(es.begin() + static_cast<std::ptrdiff_t>(L)),
                       std::make_move_iterator(es.end()));
  es.resize(L);
  return right;
}

// Splits a branch of q >= 3 separators; separator m moves up. A branch that grew at its
// right end on the tree's rightmost path keeps all but the last separator, as leaves do.
BranchPage split_branch(BranchPage& left, Bytes& up, bool appended_last) {
  auto& ks = left.keys;
  std::size_t q = ks.size();
  std::size_t m = q - 2;
  if (!appended_last) {
    std::uint64_t total = 0;
    for (const auto& k : ks) total += k.size() + 10;
    std::uint64_t half = total / 2, run = 0;
    std::size_t k = 0;
    while (k < q && run < half) run += ks[k++].size() + 10;
    m = std::clamp<std::size_t>(k, 1, q - 1);
    m = std::clamp<std::size_t>(m, 1, q - 2);
  }
  BranchPage right;
  right.keys.assign(std::make_move_iterator(ks.begin() + static_cast<std::ptrdiff_t>(m + 1)),
                    std::make_move_iterator(ks.end()));
  right.children.assign(left.children.begin() + static_cast<std::ptrdiff_t>(m + 1), left.children.end());
  up = Bytes(ks[m]);
  ks.resize(m);
  left.children.resize(m + 1);
  return right;
}

}  // namespace

void WriteState::set_root(BytesView tree, std::uint64_t root) {
  if (auto it = roots.find(tree); it != roots.end()) {
    it->second = root;
    return;
  }
  if (spare_roots.empty()) {
    roots.emplace(Bytes(tree), root);
    return;
  }
  auto node = std::move(spare_roots.back());
  spare_roots.pop_back();
  node.key().assign(tree);  // within the capacity the name it held had, mostly the same name
  node.mapped() = root;
  roots.insert(std::move(node));
}

Result<std::uint64_t> WriteState::root_of(BytesView name) {
  if (auto it = roots.find(name); it != roots.end()) return it->second;
  if (name == "directory") return header.directory_root;
  for (const auto& [known, root] : committed_roots)
    if (known == name) return root;
  std::uint64_t dir = header.directory_root;
  const std::uint64_t root = TARVIK_TRY(tree_root(*this, dir, name));
  committed_roots.emplace_back(Bytes(name), root);
  return root;
}

// Puts `key` into a decoded leaf, over the entry it has or as a new one; the leaf keeps its own
// copy of inline bytes. Whether the key went after every entry of the tree's last leaf, which
// then splits so as to leave its left part full.
static Result<bool> put_in_leaf(WriteState& w, Page& pg, LeafPage& leaf, BytesView key, const ValueRef& value,
                                bool rightmost) {
  auto& es = leaf.entries;
  auto it = std::lower_bound(es.begin(), es.end(), key,
                             [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
  const bool appended_last = rightmost && it == es.end() && !es.empty();
  if (it != es.end() && it->key == key) {
    ValueRef old = it->value;
    it->value = value;
    if (value.is_inline()) it->value.bytes = pg.hold(value.bytes);
    TARVIK_TRY(w.free_value_chain(old));
  } else if (value.is_inline()) {
    auto [k, v] = pg.hold(key, value.bytes);
    es.insert(it, LeafEntry{k, ValueRef::inline_value(v)});
  } else {
    es.insert(it, LeafEntry{pg.hold(key), value});
  }
  return appended_last;
}

// Puts a page that split, at its own number, and the right half split off it at a page made
// for it: the split to pass up, whose separator is `up` for a branch and the right half's first
// key for a leaf.
static Result<InsertResult> put_split(WriteState& w, std::uint64_t p, std::shared_ptr<Page> pg, Page right_half,
                                      std::optional<Bytes> up = std::nullopt) {
  auto right = std::make_shared<Page>(std::move(right_half));
  right->share(*pg);
  Bytes sep = up ? std::move(*up) : Bytes(right->leaf()->entries.front().key);
  std::uint64_t r = w.alloc_page();
  TARVIK_TRY(w.put_page(p, std::move(pg)));
  TARVIK_TRY(w.put_page(r, std::move(right)));
  return InsertResult{p, Split{p, std::move(sep), r}};
}

// `value`'s inline bytes belong to the caller; the leaf keeps its own copy.
// `rightmost`: the page lies on the path to the tree's last key.
// `present`, when given, asks for a key that must be new: a leaf that holds it already is left
// unchanged and `*present` set. The path is still taken for write on the way down, as for any
// put, so that a new key, the usual case, costs one descent instead of a lookup and then the
// put, and writes the pages a put would; a key found present leaves the path's pages copied.
static Result<InsertResult> tree_insert(WriteState& w, std::uint64_t page, BytesView key, const ValueRef& value,
                                        int depth, bool rightmost, bool* present = nullptr) {
  if (depth > kMaxDepth) return fail(too_deep());
  auto [p, pg] = TARVIK_TRY(w.page_for_write(page));
  auto refused = [&]() -> Result<InsertResult> {
    *present = true;
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return InsertResult{p, std::nullopt};
  };
  if (pg->kept_encoded()) {
    std::optional<std::size_t> found_at;
    std::size_t walk_from = 0;
    std::size_t* walk = nullptr;
    if (present) {
      // Where the new key goes is found once, for the refusal and the put alike.
      const auto spot = pg->encoded_spot_for_new(key);
      if (!spot) return refused();
      walk_from = *spot;
      walk = &walk_from;
    } else if (p != page && page == w.found_leaf) {
      // A copy of the committed leaf the last get() found the key in has the entry where it was.
      found_at = w.found_at;
    }
    if (auto old = pg->put_encoded(key, value, found_at, walk)) {
      TARVIK_TRY(w.free_value_chain(*old));
      TARVIK_TRY(w.put_page(p, std::move(pg)));
      return InsertResult{p, std::nullopt};
    }
    // A leaf that must split does so decoded, below.
  } else if (const auto* leaf = pg->leaf(); leaf && present) {
    const auto& es = leaf->entries;
    auto it = std::lower_bound(es.begin(), es.end(), key,
                               [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
    if (it != es.end() && it->key == key) return refused();
  }
  if (auto* leaf = pg->leaf()) {
    const bool appended_last = TARVIK_TRY(put_in_leaf(w, *pg, *leaf, key, value, rightmost));
    if (pg->encoded_len() <= kPayload) {
      TARVIK_TRY(w.put_page(p, std::move(pg)));
      return InsertResult{p, std::nullopt};
    }
    return put_split(w, p, std::move(pg), split_leaf(*leaf, appended_last));
  }
  const BranchPage* seen = std::as_const(*pg).branch();
  if (!seen) return fail(not_tree(page));
  std::size_t i = child_index(seen->keys, key);
  const bool last_child = i + 1 == seen->children.size();
  auto res = TARVIK_TRY(tree_insert(w, seen->children[i], key, value, depth + 1, rightmost && last_child, present));
  if (!res.split) {
    // A changed child keeps the branch's size.
    pg->set_child(i, res.page);
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return InsertResult{p, std::nullopt};
  }
  auto* br = pg->branch();  // a separator goes in
  br->children[i] = res.split->left;
  br->keys.insert(br->keys.begin() + static_cast<std::ptrdiff_t>(i), pg->hold(res.split->separator));
  br->children.insert(br->children.begin() + static_cast<std::ptrdiff_t>(i + 1), res.split->right);
  if (pg->encoded_len() <= kPayload) {
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return InsertResult{p, std::nullopt};
  }
  Bytes up;
  // The new separator went in at the right end only when the last child split.
  Page right = split_branch(*br, up, rightmost && last_child);
  return put_split(w, p, std::move(pg), std::move(right), std::move(up));
}

// What tree_insert_many() did under a page: its result, how many of the keys it put, and
// whether the caller must stop there too and leave the rest to one insert each.
struct ManyResult {
  InsertResult res;
  std::size_t done = 0;
  bool stop = false;
};

// Keys a transaction puts together, as a commit's tree roots in the directory or the marks
// after a change, mostly share their leaf and all of its path: they are put in one descent,
// which takes each page for write once, instead of one descent each. The pages are changed,
// allocated, written and counted exactly as by the puts one after another; where those puts
// would have had something happen between two keys (the dirty pages spilled, the leaves
// written early), the descent stops and the remaining keys go one at a time.
static Result<ManyResult> tree_insert_many(WriteState& w, std::uint64_t page, std::span<const PutItem> items,
                                           int depth, bool rightmost) {
  if (depth > kMaxDepth) return fail(too_deep());
  auto [p, pg] = TARVIK_TRY(w.page_for_write(page));
  // The puts one at a time would put this page and those above it back after each key.
  const std::size_t held = static_cast<std::size_t>(depth) + 1;
  auto puts_between_spill = [&] { return w.dirty.size() + held > w.store->dirty_limit; };
  std::size_t done = 0;
  if (pg->is_leaf()) {
    std::size_t walk_from = 0;  // the keys ascend: each one's search goes on from the last put
    for (; done < items.size(); ++done) {
      const BytesView key = items[done].key;
      const ValueRef value = ValueRef::inline_value(items[done].value);
      if (done > 0 && (puts_between_spill() || w.leaves_put + done + 1 >= WriteState::kEarlyLeaves)) {
        w.leaves_put += done - 1;
        TARVIK_TRY(w.put_page(p, std::move(pg)));
        return ManyResult{{p, std::nullopt}, done, true};
      }
      if (pg->kept_encoded()) {
        std::optional<std::size_t> found_at;
        if (done == 0 && p != page && page == w.found_leaf) found_at = w.found_at;
        if (auto old = pg->put_encoded(key, value, found_at, &walk_from)) {
          TARVIK_TRY(w.free_value_chain(*old));
          continue;
        }
      }
      auto* leaf = pg->leaf();
      const bool appended_last = TARVIK_TRY(put_in_leaf(w, *pg, *leaf, key, value, rightmost));
      if (pg->encoded_len() <= kPayload) continue;
      w.leaves_put += done;
      return ManyResult{TARVIK_TRY(put_split(w, p, std::move(pg), split_leaf(*leaf, appended_last))), done + 1, false};
    }
    w.leaves_put += done - 1;
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return ManyResult{{p, std::nullopt}, done, false};
  }
  const BranchPage* br = std::as_const(*pg).branch();
  if (!br) return fail(not_tree(page));
  while (done < items.size()) {
    if (done > 0 && puts_between_spill()) {
      TARVIK_TRY(w.put_page(p, std::move(pg)));
      return ManyResult{{p, std::nullopt}, done, true};
    }
    const std::size_t i = child_index(br->keys, items[done].key);
    // Keys at or past the child's upper separator belong to a later child. The keys ascend, so
    // the first of those is found by halving: a walk would go over every key left for each
    // child, which a back-fill of a million keys into one place of the tree makes quadratic.
    std::size_t end = items.size();
    if (i < br->keys.size()) {
      auto below = [&](const PutItem& it) { return key_less(it.key, br->keys[i]); };
      end = static_cast<std::size_t>(std::partition_point(items.begin() + done + 1, items.end(), below) - items.begin());
    }
    const bool last_child = i + 1 == br->children.size();
    auto sub = TARVIK_TRY(tree_insert_many(w, br->children[i], items.subspan(done, end - done), depth + 1,
                                           rightmost && last_child));
    done += sub.done;
    if (!sub.res.split) {
      pg->set_child(i, sub.res.page);
      if (sub.stop) {
        TARVIK_TRY(w.put_page(p, std::move(pg)));
        return ManyResult{{p, std::nullopt}, done, true};
      }
      continue;
    }
    auto* grown = pg->branch();  // a separator goes in
    grown->children[i] = sub.res.split->left;
    grown->keys.insert(grown->keys.begin() + static_cast<std::ptrdiff_t>(i), pg->hold(sub.res.split->separator));
    grown->children.insert(grown->children.begin() + static_cast<std::ptrdiff_t>(i + 1), sub.res.split->right);
    if (pg->encoded_len() <= kPayload) continue;
    Bytes up;
    Page right = split_branch(*grown, up, rightmost && last_child);
    return ManyResult{TARVIK_TRY(put_split(w, p, std::move(pg), std::move(right), std::move(up))), done, false};
  }
  TARVIK_TRY(w.put_page(p, std::move(pg)));
  return ManyResult{{p, std::nullopt}, done, false};
}

Result<std::uint64_t> WriteState::insert_many_at_root(std::uint64_t root, std::span<const PutItem> items) {
  bool together = items.size() > 1;
  for (std::size_t i = 0; together && i < items.size(); ++i)
    together = items[i].key.size() + items[i].value.size() + 7 <= kInlineLimit &&
               (i == 0 || key_less(items[i - 1].key, items[i].key));
  std::size_t done = 0;
  while (done < items.size()) {
    if (!together || root == 0) {
      root = TARVIK_TRY(insert_at_root(root, items[done].key, items[done].value));
      ++done;
      continue;
    }
    auto res = TARVIK_TRY(tree_insert_many(*this, root, items.subspan(done), 0, true));
    done += res.done;
    root = res.res.page;
    if (!res.res.split) continue;
    std::uint64_t n = alloc_page();
    auto pg = std::make_shared<Page>(BranchPage{});
    pg->branch()->keys.push_back(pg->hold(res.res.split->separator));
    pg->branch()->children = {res.res.split->left, res.res.split->right};
    TARVIK_TRY(put_page(n, std::move(pg)));
    root = n;
  }
  return root;
}

Result<std::uint64_t> WriteState::insert_at_root(std::uint64_t root, BytesView key, BytesView value,
                                                bool* present) {
  ValueRef ref;
  if (key.size() + value.size() + 7 <= kInlineLimit) {
    ref = ValueRef::inline_value(value);
  } else {
    std::size_t pieces = (value.size() + kOverflowData - 1) / kOverflowData;
    std::vector<std::uint64_t> pages(pieces);
    for (auto& n : pages) n = alloc_page();
    for (std::size_t i = 0; i < pieces; ++i) {
      auto pg = std::make_shared<Page>(OverflowPage{i + 1 < pieces ? pages[i + 1] : 0, {}});
      pg->overflow()->data = pg->hold(value.substr(i * kOverflowData, kOverflowData));
      TARVIK_TRY(put_page(pages[i], std::move(pg)));
    }
    ref = ValueRef::overflow(value.size(), pages.front());
  }
  if (root == 0) {
    std::uint64_t n = alloc_page();
    auto pg = std::make_shared<Page>(LeafPage{});
    if (ref.is_inline()) {
      auto [k, v] = pg->hold(key, ref.bytes);
      pg->leaf()->entries.push_back({k, ValueRef::inline_value(v)});
    } else {
      pg->leaf()->entries.push_back({pg->hold(key), ref});
    }
    TARVIK_TRY(put_page(n, std::move(pg)));
    return n;
  }
  auto res = TARVIK_TRY(tree_insert(*this, root, key, ref, 0, true, present));
  if (!res.split) return res.page;
  std::uint64_t n = alloc_page();
  auto pg = std::make_shared<Page>(BranchPage{});
  pg->branch()->keys.push_back(pg->hold(res.split->separator));
  pg->branch()->children = {res.split->left, res.split->right};
  TARVIK_TRY(put_page(n, std::move(pg)));
  return n;
}

Result<void> WriteState::free_value_chain(const ValueRef& v) {
  if (v.is_inline()) return {};
  // A damaged chain could loop back on itself; never walk more pages than it can have.
  std::uint64_t hops = v.total / kOverflowData + 2;
  for (std::uint64_t page = v.first; page != 0;) {
    if (hops-- == 0) return fail(StoreError::damaged("a value's pages form a cycle"));
    PageRef p = TARVIK_TRY(load(page));
    const auto* o = p->overflow();
    if (!o) return fail(StoreError::damaged(msg("page {} should continue a value", page)));
    std::uint64_t next = o->next;
    p.reset();
    TARVIK_TRY(free_page(page));
    page = next;
  }
  return {};
}

static Result<std::uint64_t> tree_delete(WriteState& w, std::uint64_t page, BytesView key, int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  auto [p, pg] = TARVIK_TRY(w.page_for_write(page));
  if (pg->kept_encoded()) {
    if (auto old = pg->erase_encoded(key)) TARVIK_TRY(w.free_value_chain(*old));
    if (pg->encoded_count() == 0) {
      pg.reset();
      TARVIK_TRY(w.free_page(p));
      return std::uint64_t{0};
    }
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return p;
  }
  if (auto* leaf = pg->leaf()) {
    auto& es = leaf->entries;
    auto it = std::lower_bound(es.begin(), es.end(), key,
                               [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
    if (it != es.end() && it->key == key) {
      ValueRef old = it->value;
      es.erase(it);
      TARVIK_TRY(w.free_value_chain(old));
    }
    if (es.empty()) {
      pg.reset();
      TARVIK_TRY(w.free_page(p));
      return std::uint64_t{0};
    }
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return p;
  }
  const BranchPage* seen = std::as_const(*pg).branch();
  if (!seen) return fail(not_tree(page));
  std::size_t i = child_index(seen->keys, key);
  std::uint64_t c = TARVIK_TRY(tree_delete(w, seen->children[i], key, depth + 1));
  if (c == 0) {
    auto* br = pg->branch();  // a child and a separator go
    br->children.erase(br->children.begin() + static_cast<std::ptrdiff_t>(i));
    if (!br->keys.empty()) br->keys.erase(br->keys.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : i - 1));
    if (br->children.empty()) {
      pg.reset();
      TARVIK_TRY(w.free_page(p));
      return std::uint64_t{0};
    }
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return p;
  }
  pg->set_child(i, c);
  const BranchPage* br = seen;
  bool try_merge = br->children.size() >= 2;
  if (try_merge) {
    PageRef child = TARVIK_TRY(w.load(c));
    try_merge = child->encoded_len() <= kMergeBelow;
  }
  if (try_merge) {
    std::size_t li = i + 1 < br->children.size() ? i : i - 1;
    PageRef left = TARVIK_TRY(w.load(br->children[li]));
    PageRef right = TARVIK_TRY(w.load(br->children[li + 1]));
    std::optional<Page> merged;
    if (left->leaf() && right->leaf()) {
      LeafPage m = *left->leaf();
      for (const auto& e : right->leaf()->entries) m.entries.push_back(e);
      merged.emplace(std::move(m));
    } else if (left->branch() && right->branch()) {
      BranchPage m = *left->branch();
      m.keys.push_back({});
      for (const auto& k : right->branch()->keys) m.keys.push_back(k);
      for (auto ch : right->branch()->children) m.children.push_back(ch);
      merged.emplace(std::move(m));
      merged->branch()->keys[left->branch()->keys.size()] = merged->hold(br->keys[li]);
    }
    if (merged) {
      merged->share(*left);
      merged->share(*right);
    }
    if (merged && merged->encoded_len() <= kPayload) {
      auto* shrunk = pg->branch();  // a child and a separator go
      std::uint64_t left_no = shrunk->children[li], right_no = shrunk->children[li + 1];
      left.reset();
      right.reset();
      auto [ln, lpg] = TARVIK_TRY(w.page_for_write(left_no));
      *lpg = std::move(*merged);
      TARVIK_TRY(w.free_page(right_no));
      TARVIK_TRY(w.put_page(ln, std::move(lpg)));
      shrunk->children[li] = ln;
      shrunk->children.erase(shrunk->children.begin() + static_cast<std::ptrdiff_t>(li + 1));
      shrunk->keys.erase(shrunk->keys.begin() + static_cast<std::ptrdiff_t>(li));
    }
  }
  TARVIK_TRY(w.put_page(p, std::move(pg)));
  return p;
}

// A root left with one child and no separator gives way to that child, again and again.
static Result<std::uint64_t> collapse_root(WriteState& w, std::uint64_t r) {
  while (r != 0) {
    PageRef p = TARVIK_TRY(w.load(r));
    const auto* br = p->branch();
    if (!br || !br->keys.empty()) break;
    std::uint64_t only = br->children[0];
    p.reset();
    TARVIK_TRY(w.free_page(r));
    r = only;
  }
  return r;
}

Result<std::uint64_t> WriteState::delete_at_root(std::uint64_t root, BytesView key) {
  return collapse_root(*this, TARVIK_TRY(tree_delete(*this, root, key, 0)));
}

namespace {

// Where the entries of `entries` in the range begin and end: [first, last).
std::pair<std::size_t, std::size_t> range_in_leaf(const std::vector<LeafEntry>& es, const KeyBound& lower,
                                                  const KeyBound& upper) {
  auto at = [&](const KeyBound& b, bool after_equal) -> std::size_t {
    auto it = after_equal ? std::upper_bound(es.begin(), es.end(), BytesView(b.key),
                                             [](BytesView k, const LeafEntry& e) { return key_less(k, e.key); })
                          : std::lower_bound(es.begin(), es.end(), BytesView(b.key),
                                             [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
    return static_cast<std::size_t>(it - es.begin());
  };
  const std::size_t first = lower.kind == KeyBound::Kind::Unbounded ? 0 : at(lower, lower.kind == KeyBound::Kind::Excluded);
  const std::size_t last = upper.kind == KeyBound::Kind::Unbounded ? es.size() : at(upper, upper.kind == KeyBound::Kind::Included);
  return {first, std::max(first, last)};
}

// Erases the keys of the range below `page`: the subtree's new page, 0 when it is left empty,
// `page` itself when it held none of them. Children that lie wholly inside the range are freed
// without a descent per key; only the two at its ends are descended into. Pages left small
// are not merged: a range erase empties whole runs of a tree, and what remains at its two
// ends is at most two pages per level.
Result<std::uint64_t> tree_erase_range(WriteState& w, std::uint64_t page, const KeyBound& lower, const KeyBound& upper,
                                       int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  PageRef seen = TARVIK_TRY(w.load(page));
  if (const auto* leaf = seen->leaf()) {
    const auto [first, last] = range_in_leaf(leaf->entries, lower, upper);
    if (first == last) return page;
    if (first == 0 && last == leaf->entries.size()) {
      for (const auto& e : leaf->entries) TARVIK_TRY(w.free_value_chain(e.value));
      seen.reset();
      TARVIK_TRY(w.free_page(page));
      return std::uint64_t{0};
    }
    seen.reset();
    auto [p, pg] = TARVIK_TRY(w.page_for_write(page));
    auto& es = pg->leaf()->entries;
    for (std::size_t i = first; i < last; ++i) TARVIK_TRY(w.free_value_chain(es[i].value));
    es.erase(es.begin() + static_cast<std::ptrdiff_t>(first), es.begin() + static_cast<std::ptrdiff_t>(last));
    TARVIK_TRY(w.put_page(p, std::move(pg)));
    return p;
  }
  const BranchPage* br = seen->branch();
  if (!br) return fail(not_tree(page));
  const std::size_t n = br->children.size();
  const std::size_t lo = lower.kind == KeyBound::Kind::Unbounded ? 0 : child_index(*seen, lower.key);
  const std::size_t hi = upper.kind == KeyBound::Kind::Unbounded ? n - 1 : child_index(*seen, upper.key);
  if (lo > hi) return page;
  // Every child strictly between the two ends holds keys of the range alone.
  const std::vector<std::uint64_t> inner(br->children.begin() + static_cast<std::ptrdiff_t>(lo) + (hi > lo ? 1 : 0),
                                         br->children.begin() + static_cast<std::ptrdiff_t>(hi));
  const std::uint64_t lo_child = br->children[lo], hi_child = br->children[hi];
  seen.reset();
  for (std::uint64_t c : inner) TARVIK_TRY(free_tree(w, c, depth + 1));
  const std::uint64_t new_lo = TARVIK_TRY(tree_erase_range(w, lo_child, lower, upper, depth + 1));
  const std::uint64_t new_hi = hi > lo ? TARVIK_TRY(tree_erase_range(w, hi_child, lower, upper, depth + 1)) : new_lo;
  if (inner.empty() && new_lo == lo_child && new_hi == hi_child) return page;

  auto [p, pg] = TARVIK_TRY(w.page_for_write(page));
  auto* b = pg->branch();
  // A child gone takes one separator with it: the one on its left, or the first for the first
  // child. The separators kept still divide what stays, as every key of a child lies between
  // the separators on either side of it.
  auto drop_child = [&](std::size_t i) {
    b->children.erase(b->children.begin() + static_cast<std::ptrdiff_t>(i));
    if (!b->keys.empty()) b->keys.erase(b->keys.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : i - 1));
  };
  if (hi > lo) {
    if (new_hi == 0) drop_child(hi);
    else b->children[hi] = new_hi;
  }
  for (std::size_t i = hi > lo ? hi - 1 : lo; i > lo; --i) drop_child(i);
  if (new_lo == 0) drop_child(lo);
  else b->children[lo] = new_lo;
  if (b->children.empty()) {
    pg.reset();
    TARVIK_TRY(w.free_page(p));
    return std::uint64_t{0};
  }
  TARVIK_TRY(w.put_page(p, std::move(pg)));
  return p;
}

}  // namespace

Result<std::uint64_t> WriteState::erase_range_at_root(std::uint64_t root, const KeyBound& lower,
                                                      const KeyBound& upper) {
  if (root == 0) return root;
  return collapse_root(*this, TARVIK_TRY(tree_erase_range(*this, root, lower, upper, 0)));
}

}  // namespace detail

// ---- WriteTxn tree operations --------------------------------------------------------------

namespace {
StoreError ended() { return StoreError::invalid("the write transaction has ended"); }

// The state a put of one key changes, once the put is known allowed: not after the
// transaction ended, not of a key over the limit, not into the directory.
Result<detail::WriteState*> state_for_put(const std::unique_ptr<detail::WriteState>& w, BytesView tree,
                                          BytesView key) {
  if (!w || w->finished) return fail(ended());
  if (key.size() > kMaxKey)
    return fail({StoreErrorKind::TooLarge, msg("a key of {} bytes is over the {}-byte limit", key.size(), kMaxKey)});
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  return w.get();
}
}  // namespace

Result<void> WriteTxn::insert(BytesView tree, BytesView key, BytesView value) {
  auto& w = *TARVIK_TRY(state_for_put(w_, tree, key));
  std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  std::uint64_t nr = TARVIK_TRY(w.insert_at_root(root, key, value));
  w.found_leaf = 0;
  w.set_root(tree, nr);
  if (w.capture) w.capture->push_back({TreeChange::Kind::Put, Bytes(tree), Bytes(key), Bytes(value)});
  return {};
}

Result<void> WriteTxn::insert_many(BytesView tree, std::span<const std::pair<BytesView, BytesView>> items) {
  if (!w_ || w_->finished) return fail(ended());
  auto& w = *w_;
  for (const auto& [key, value] : items)
    if (key.size() > kMaxKey)
      return fail({StoreErrorKind::TooLarge, msg("a key of {} bytes is over the {}-byte limit", key.size(), kMaxKey)});
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  if (items.empty()) return {};
  // Mostly a few items (a row's index marks): those are put from here, not from a list
  // allocated for them.
  std::array<detail::PutItem, 16> few;
  std::vector<detail::PutItem> many;
  std::span<const detail::PutItem> puts;
  if (items.size() <= few.size()) {
    for (std::size_t i = 0; i < items.size(); ++i) few[i] = {items[i].first, items[i].second};
    puts = std::span<const detail::PutItem>(few.data(), items.size());
  } else {
    many.reserve(items.size());
    for (const auto& [key, value] : items) many.push_back({key, value});
    puts = many;
  }
  std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  std::uint64_t nr = TARVIK_TRY(w.insert_many_at_root(root, puts));
  w.found_leaf = 0;
  w.set_root(tree, nr);
  if (w.capture)
    for (const auto& [key, value] : items)
      w.capture->push_back({TreeChange::Kind::Put, Bytes(tree), Bytes(key), Bytes(value)});
  return {};
}

Result<bool> WriteTxn::insert_new(BytesView tree, BytesView key, BytesView value) {
  auto& w = *TARVIK_TRY(state_for_put(w_, tree, key));
  const std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  std::uint64_t nr = 0;
  bool present = false;
  if (root != 0 && key.size() + value.size() + 7 <= detail::kInlineLimit) {
    nr = TARVIK_TRY(w.insert_at_root(root, key, value, &present));
  } else {
    // An empty tree, or a value that takes pages of its own, which are not written for a key
    // that turns out present.
    if (TARVIK_TRY(detail::tree_get(w, root, key))) return false;
    nr = TARVIK_TRY(w.insert_at_root(root, key, value));
  }
  w.found_leaf = 0;
  w.set_root(tree, nr);
  if (present) return false;
  if (w.capture) w.capture->push_back({TreeChange::Kind::Put, Bytes(tree), Bytes(key), Bytes(value)});
  return true;
}

Result<bool> WriteTxn::erase(BytesView tree, BytesView key) {
  if (!w_ || w_->finished) return fail(ended());
  auto& w = *w_;
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  if (!TARVIK_TRY(detail::tree_get(w, root, key))) return false;
  std::uint64_t nr = TARVIK_TRY(w.delete_at_root(root, key));
  w.set_root(tree, nr);
  if (w.capture) w.capture->push_back({TreeChange::Kind::Delete, Bytes(tree), Bytes(key), {}});
  return true;
}

Result<void> WriteTxn::erase_range(BytesView tree, const KeyBound& lower, const KeyBound& upper) {
  if (!w_ || w_->finished) return fail(ended());
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  auto& w = *w_;
  const std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  if (root == 0) return {};
  if (w.capture)
    TARVIK_TRY(detail::tree_scan_from_root(w, root, lower, upper, std::nullopt, false,
                                           [&](BytesView k, const ValueRef&) -> Result<bool> {
                                             w.capture->push_back({TreeChange::Kind::Delete, Bytes(tree), Bytes(k), {}});
                                             return false;
                                           }));
  const std::uint64_t nr = TARVIK_TRY(w.erase_range_at_root(root, lower, upper));
  w.found_leaf = 0;
  w.set_root(tree, nr);
  return {};
}

Result<void> WriteTxn::drop_tree(BytesView tree) {
  if (!w_ || w_->finished) return fail(ended());
  if (tree == "directory") return fail(StoreError::invalid("the directory tree is internal"));
  auto& w = *w_;
  std::uint64_t root = TARVIK_TRY(w.root_of(tree));
  if (root == 0) return {};
  if (w.capture)
    TARVIK_TRY(detail::tree_scan_from_root(w, root, KeyBound::included(""), KeyBound::unbounded(), std::nullopt,
                                           false, [&](BytesView k, const ValueRef&) -> Result<bool> {
                                             w.capture->push_back({TreeChange::Kind::Delete, Bytes(tree), Bytes(k), {}});
                                             return false;
                                           }));
  TARVIK_TRY(detail::free_tree(w, root));
  w.set_root(tree, 0);
  return {};
}

}  // namespace vellistor
