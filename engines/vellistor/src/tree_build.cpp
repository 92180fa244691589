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

  std::vector<detail::Made> level;
  detail::Filling fill;
  LeafPage leaf;
  Bytes leaf_first, last_key;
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
    const bool inline_value = key.size() + value.size() + 7 <= detail::kInlineLimit;
    const std::uint64_t need = 2 + key.size() + 1 + (inline_value ? 4 + value.size() : 16);
    if (!leaf.entries.empty() && used + need > kPayload) TARVIK_TRY(close_leaf());
    if (leaf.entries.empty()) leaf_first.assign(key);
    BytesView k = fill.keep(key);
    ValueRef ref = TARVIK_TRY(detail::stored_value(w, key, value, fill));
    leaf.entries.push_back({k, ref});
    used += need;
    last_key.assign(key);
    any = true;
    if (w.capture) w.capture->push_back({TreeChange::Kind::Put, Bytes(tree), Bytes(key), Bytes(value)});
  }
  if (!any) return {};
  TARVIK_TRY(close_leaf());
  while (level.size() > 1) level = TARVIK_TRY(detail::build_branches(w, level));
  if (auto it = w.roots.find(tree); it != w.roots.end())
    it->second = level.front().page;
  else
    w.roots.emplace(Bytes(tree), level.front().page);
  return {};
}

}  // namespace vellistor
