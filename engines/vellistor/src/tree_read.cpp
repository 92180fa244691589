// Lookups, range scans and value reads over copy-on-write B-trees.

#include "tree_read.hpp"

#include <algorithm>
#include <cstring>
#include "msg.hpp"

#include "byte_io.hpp"
#include "leaf_samples.hpp"

namespace vellistor::detail {

namespace {

StoreError too_deep() { return StoreError::damaged("a tree is too deep; its pages form a cycle"); }
StoreError not_tree(std::uint64_t p) { return StoreError::damaged(msg("page {} is not a tree page", p)); }

bool above_lower(BytesView k, const KeyBound& lo) {
  switch (lo.kind) {
    case KeyBound::Kind::Included: return k >= BytesView(lo.key);
    case KeyBound::Kind::Excluded: return k > BytesView(lo.key);
    default: return true;
  }
}
bool below_upper(BytesView k, const KeyBound& hi) {
  switch (hi.kind) {
    case KeyBound::Kind::Included: return k <= BytesView(hi.key);
    case KeyBound::Kind::Excluded: return k < BytesView(hi.key);
    default: return true;
  }
}

enum class Step { Go, Stop };

// One leaf entry of a scan: bounds, prefix, visit.
Result<Step> scan_entry(const LeafEntry& e, const KeyBound& lo, const KeyBound& hi,
                        std::optional<BytesView> prefix, bool reverse, const ScanVisitor& visit) {
  BytesView k(e.key);
  if (!above_lower(k, lo) || !below_upper(k, hi)) return Step::Go;
  if (prefix && !k.starts_with(*prefix)) {
    bool beyond = reverse ? k < *prefix : k > *prefix;
    return beyond ? Step::Stop : Step::Go;
  }
  auto r = visit(k, e.value);
  if (!r) return fail(std::move(r).error());
  return *r ? Step::Stop : Step::Go;
}

}  // namespace

std::size_t child_index(const std::vector<BytesView>& separators, BytesView key) {
  auto it = std::upper_bound(separators.begin(), separators.end(), key, key_less);
  return static_cast<std::size_t>(it - separators.begin());
}

namespace {

// With `upper` the first key above `key`, otherwise the first key not below it, among the n
// keys of a page with an index.
template <class KeyAt>
std::size_t indexed_search(const SearchIndex& ix, std::size_t n, KeyAt key_at, BytesView key, bool upper) {
  // A page without keys: a branch left with its one child after deletes, or an emptied leaf.
  if (n == 0) return 0;
  // Every key of the page begins with the shared bytes; a key that does not sorts before or
  // after all of them.
  BytesView common = key_at(0).substr(0, ix.shared);
  std::size_t m = std::min(common.size(), key.size());
  int c = m == 0 ? 0 : std::memcmp(key.data(), common.data(), m);
  if (c < 0 || (c == 0 && key.size() < common.size())) return 0;
  if (c > 0) return n;
  std::uint64_t h = key.size() > ix.shared ? load_be_padded(key.data() + ix.shared, key.size() - ix.shared) : 0;
  const std::uint64_t* hs = ix.heads.data();
  std::size_t lo = static_cast<std::size_t>(std::lower_bound(hs, hs + n, h) - hs);
  if (lo == n || hs[lo] != h) return lo;  // no head ties: the heads alone decide
  // Keys whose heads tie with the key's are decided by their bytes.
  std::size_t hi = static_cast<std::size_t>(std::upper_bound(hs + lo, hs + n, h) - hs);
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    bool go_right = upper ? !key_less(key, key_at(mid)) : key_less(key_at(mid), key);
    if (go_right) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

std::size_t child_index(const Page& page, BytesView key) {
  const auto& br = *page.branch();
  const auto& ix = page.search_index();
  if (ix.heads.size() != br.keys.size()) return child_index(br.keys, key);
  return indexed_search(ix, br.keys.size(), [&](std::size_t i) { return br.keys[i]; }, key, true);
}

std::size_t leaf_lower_bound(const Page& page, BytesView key) {
  const auto& es = page.leaf()->entries;
  const auto& ix = page.search_index();
  if (ix.heads.size() != es.size()) {
    auto it = std::lower_bound(es.begin(), es.end(), key,
                               [](const LeafEntry& e, BytesView k) { return key_less(e.key, k); });
    return static_cast<std::size_t>(it - es.begin());
  }
  return indexed_search(ix, es.size(), [&](std::size_t i) { return es[i].key; }, key, false);
}

Result<std::optional<Found>> tree_get(PageSource& src, std::uint64_t root, BytesView key) {
  std::uint64_t page = root;
  for (int level = 1; page != 0; ++level) {
    auto at = TARVIK_TRY(src.peek_for_lookup(page, key));
    if (at.leaf) {
      // The bytes outlive the transaction's use of them without a holder.
      const std::uint8_t* e =
          at.samples ? find_entry_in_sampled_leaf(at.leaf, key, *at.samples) : find_entry_in_leaf(at.leaf, key);
      if (!e) return std::optional<Found>{};
      return std::optional<Found>(Found{nullptr, leaf_entry_value(e), e});
    }
    const Page* p = at.page;
    if (const auto* leaf = p->leaf()) {
      const auto& es = leaf->entries;
      auto it = es.begin() + static_cast<std::ptrdiff_t>(leaf_lower_bound(*p, key));
      if (it != es.end() && it->key == key) {
        // Only the page found is held by reference, for the value's bytes.
        PageRef held = TARVIK_TRY(src.load(page));
        return std::optional<Found>(Found{std::move(held), it->value});
      }
      return std::optional<Found>{};
    }
    const auto* br = p->branch();
    if (!br) return fail(not_tree(page));
    if (level >= kMaxDepth) return fail(too_deep());
    page = br->children[child_index(*p, key)];
  }
  return std::optional<Found>{};
}

Result<Bytes> read_value(PageSource& src, const ValueRef& v) {
  if (v.is_inline()) return Bytes(v.bytes);
  std::uint64_t hops = v.total / kOverflowData + 2;
  Bytes out;
  // The length comes from the file: reserve no more than a modest amount on its word.
  out.reserve(std::min<std::uint64_t>(v.total, std::uint64_t{1} << 20));
  std::uint64_t page = v.first;
  while (page != 0) {
    PageRef p = TARVIK_TRY(src.load(page));
    const auto* o = p->overflow();
    if (!o) return fail(StoreError::damaged(msg("page {} should continue a value", page)));
    out += o->data;
    page = o->next;
    if (page != 0 && --hops == 0) return fail(StoreError::damaged("a value's pages form a cycle"));
  }
  if (out.size() != v.total)
    return fail(StoreError::damaged(
        msg("a value should be {} bytes but its pages hold {}", v.total, out.size())));
  return out;
}

Result<bool> tree_scan(PageSource& src, std::uint64_t page, const KeyBound& lo, const KeyBound& hi,
                       std::optional<BytesView> prefix, bool reverse, const ScanVisitor& visit, int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  PageRef p = TARVIK_TRY(src.load(page));
  if (const auto* leaf = p->leaf()) {
    const auto& es = leaf->entries;
    if (!reverse) {
      for (const auto& e : es) {
        if (!below_upper(e.key, hi)) return false;
        if (TARVIK_TRY(scan_entry(e, lo, hi, prefix, reverse, visit)) == Step::Stop) return false;
      }
    } else {
      for (auto it = es.rbegin(); it != es.rend(); ++it) {
        if (!above_lower(it->key, lo)) return false;
        if (TARVIK_TRY(scan_entry(*it, lo, hi, prefix, reverse, visit)) == Step::Stop) return false;
      }
    }
    return true;
  }
  const auto* br = p->branch();
  if (!br) return fail(not_tree(page));
  std::size_t first = lo.kind == KeyBound::Kind::Unbounded ? 0 : child_index(*p, lo.key);
  std::size_t last = hi.kind == KeyBound::Kind::Unbounded ? br->children.size() - 1 : child_index(*p, hi.key);
  if (last >= br->children.size()) last = br->children.size() - 1;
  if (first > last) return true;
  if (!reverse) {
    for (std::size_t i = first; i <= last; ++i)
      if (!TARVIK_TRY(tree_scan(src, br->children[i], lo, hi, prefix, reverse, visit, depth + 1))) return false;
  } else {
    for (std::size_t i = last + 1; i-- > first;)
      if (!TARVIK_TRY(tree_scan(src, br->children[i], lo, hi, prefix, reverse, visit, depth + 1))) return false;
  }
  return true;
}

namespace {

// Entries of a whole subtree: a leaf's count is its length, with no entry looked at.
Result<std::uint64_t> subtree_count(PageSource& src, std::uint64_t page, int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  PageRef p = TARVIK_TRY(src.load(page));
  if (p->kept_encoded()) return std::uint64_t{p->encoded_count()};
  if (const auto* leaf = p->leaf()) return std::uint64_t{leaf->entries.size()};
  const auto* br = p->branch();
  if (!br) return fail(not_tree(page));
  std::uint64_t n = 0;
  for (std::uint64_t child : br->children) n += TARVIK_TRY(subtree_count(src, child, depth + 1));
  return n;
}

}  // namespace

Result<std::uint64_t> tree_count(PageSource& src, std::uint64_t page, const KeyBound& lo, const KeyBound& hi,
                                 int depth) {
  if (depth > kMaxDepth) return fail(too_deep());
  PageRef p = TARVIK_TRY(src.load(page));
  if (const auto* leaf = p->leaf()) {
    const auto& es = leaf->entries;
    if (es.empty()) return std::uint64_t{0};
    if (above_lower(es.front().key, lo) && below_upper(es.back().key, hi)) return std::uint64_t{es.size()};
    std::uint64_t n = 0;
    for (const auto& e : es)
      if (above_lower(e.key, lo) && below_upper(e.key, hi)) ++n;
    return n;
  }
  const auto* br = p->branch();
  if (!br) return fail(not_tree(page));
  std::size_t first = lo.kind == KeyBound::Kind::Unbounded ? 0 : child_index(*p, lo.key);
  std::size_t last = hi.kind == KeyBound::Kind::Unbounded ? br->children.size() - 1 : child_index(*p, hi.key);
  if (last >= br->children.size()) last = br->children.size() - 1;
  if (first > last) return std::uint64_t{0};
  // The children between the two that hold the bounds hold only keys strictly inside them:
  // child i > first begins at a separator above the lower bound, child i < last ends below a
  // separator at or under the upper one.
  std::uint64_t n = TARVIK_TRY(tree_count(src, br->children[first], lo, hi, depth + 1));
  for (std::size_t i = first + 1; i < last; ++i) n += TARVIK_TRY(subtree_count(src, br->children[i], depth + 1));
  if (last > first) n += TARVIK_TRY(tree_count(src, br->children[last], lo, hi, depth + 1));
  return n;
}

Result<bool> tree_scan_from_root(PageSource& src, std::uint64_t root, const KeyBound& lower,
                                 const KeyBound& upper, std::optional<BytesView> prefix, bool reverse,
                                 const ScanVisitor& visit) {
  if (root == 0) return true;
  if (!prefix || prefix->empty()) return tree_scan(src, root, lower, upper, prefix, reverse, visit, 0);
  // The keys under a prefix lie at or after it and below its successor (the prefix without its
  // trailing 0xff bytes, its last byte raised by one), so the walk descends only into the
  // pages that can hold them, not every page on the near side of the prefix.
  KeyBound lo = lower;
  if (lo.kind == KeyBound::Kind::Unbounded || BytesView(lo.key) < *prefix) lo = KeyBound::included(*prefix);
  KeyBound hi = upper;
  Bytes next(*prefix);
  while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xff) next.pop_back();
  if (!next.empty()) {
    next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
    if (hi.kind == KeyBound::Kind::Unbounded || BytesView(hi.key) >= BytesView(next)) hi = KeyBound::excluded(next);
  }
  return tree_scan(src, root, lo, hi, prefix, reverse, visit, 0);
}

Result<std::uint64_t> tree_root(PageSource& src, std::uint64_t directory_root, BytesView name) {
  auto ref = TARVIK_TRY(tree_get(src, directory_root, name));
  if (!ref) return std::uint64_t{0};
  Bytes v = TARVIK_TRY(read_value(src, ref->value));
  if (v.size() != 8)
    return fail(StoreError::damaged(msg("the {} entry for {} is malformed", "directory", name)));
  return load_u64(reinterpret_cast<const std::uint8_t*>(v.data()));
}

}  // namespace vellistor::detail
