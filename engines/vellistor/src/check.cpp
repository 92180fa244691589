// The integrity check and the compacting copy.

#include <algorithm>
#include "msg.hpp"

#include "byte_io.hpp"
#include "tree_read.hpp"
#include "write_state.hpp"

namespace vellistor {

namespace {

// The walks of the free list, the directory and the trees share `seen`, one flag a page, so a page
// with two owners is reported when the second one claims it. Damage is added to the report rather
// than returned as an error: a bad page ends only the walk beneath it. `leaf_depth` belongs to the
// tree being walked and must be reset between trees.
struct Checker {
  detail::StoreState& s;
  CheckReport& report;
  std::vector<bool> seen;
  std::optional<int> leaf_depth;

  using Visit = std::function<void(BytesView, const ValueRef&)>;

  // Claims a page for one owner. On false the caller must not follow the page: that keeps indexes
  // inside `seen`, and it ends a walk whose links lead back to a page already visited.
  bool mark_page(std::uint64_t page, std::string_view owner) {
    if (page >= seen.size()) {
      report.problems.push_back(msg("{}: page {} is past the end of the file", owner, page));
      return false;
    }
    if (seen[page]) {
      report.problems.push_back(msg("{}: page {} is used twice", owner, page));
      return false;
    }
    seen[page] = true;
    return true;
  }

  void check_value(std::uint64_t leaf_page, const ValueRef& v) {
    std::uint64_t sum = 0;
    // Claiming the page is part of the loop condition, so a chain that loops back stops at its
    // first repeated page instead of running forever.
    for (std::uint64_t p = v.first; p != 0 && mark_page(p, "value");) {
      auto pg = detail::read_page(s, p);
      if (!pg) {
        report.problems.push_back(pg.error().message);
        break;
      }
      const auto* o = pg->overflow();
      if (!o) {
        report.problems.push_back(msg("page {} should continue a value", p));
        break;
      }
      sum += o->data.size();
      p = o->next;
    }
    // A chain broken off above usually fails here too, so one damaged page can give two problems;
    // this one names the leaf that holds the value.
    if (sum != v.total)
      report.problems.push_back(msg("page {}: a value of {} bytes has {}", leaf_page, v.total, sum));
  }

  void check_tree(std::uint64_t page, const std::optional<Bytes>& lo, const std::optional<Bytes>& hi, int depth,
                  const Visit& visit) {
    // Page 0 stands for no page, so a tree whose root is 0 passes as holding nothing. The depth
    // limit bounds the recursion.
    if (depth > detail::kMaxDepth || page == 0) return;
    if (!mark_page(page, "tree")) return;
    auto pg = detail::read_page(s, page);
    if (!pg) {
      report.problems.push_back(pg.error().message);
      return;
    }
    if (const auto* leaf = pg->leaf()) {
      // Only the root may be a leaf without entries.
      if (leaf->entries.empty() && depth != 0) report.problems.push_back(msg("page {} is an empty leaf", page));
      if (leaf_depth && *leaf_depth != depth)
        report.problems.push_back(msg("page {}: leaves at depths {} and {}", page, *leaf_depth, depth));
      // The first leaf reached sets the depth that the tree's later leaves are compared with.
      if (!leaf_depth) leaf_depth = depth;
      for (std::size_t i = 0; i < leaf->entries.size(); ++i) {
        const auto& e = leaf->entries[i];
        if (i > 0 && !(leaf->entries[i - 1].key < e.key))
          report.problems.push_back(msg("page {}: keys out of order", page));
        // The range includes `lo` and excludes `hi`; an absent bound is open. A key equal to a
        // separator therefore belongs to the child on its right.
        if ((lo && e.key < *lo) || (hi && !(e.key < *hi)))
          report.problems.push_back(msg("page {}: a key outside its parent's range", page));
        if (!e.value.is_inline()) check_value(page, e.value);
        visit(e.key, e.value);
      }
      return;
    }
    if (const auto* br = pg->branch()) {
      const auto& ks = br->keys;
      const auto& cs = br->children;
      // This must come before the children are walked: it guarantees that `cs[0]` exists and that
      // `ks[i - 1]` exists for each later child.
      if (ks.size() + 1 != cs.size()) {
        report.problems.push_back(msg("page {}: {} keys for {} children", page, ks.size(), cs.size()));
        return;
      }
      // The outer children inherit the parent's bounds and the separators bound the rest. With
      // keys g and p under the range a to z, the children get a to g, g to p and p to z.
      check_tree(cs[0], lo, ks.empty() ? hi : std::optional<Bytes>(Bytes(ks[0])), depth + 1, visit);
      for (std::size_t i = 1; i < cs.size(); ++i) {
        if (i < ks.size() && !(ks[i - 1] < ks[i]))
          report.problems.push_back(msg("page {}: separators out of order", page));
        check_tree(cs[i], Bytes(ks[i - 1]), i < ks.size() ? std::optional<Bytes>(Bytes(ks[i])) : hi, depth + 1, visit);
      }
      return;
    }
    report.problems.push_back(msg("page {} is not a tree page", page));
  }
};

// Tree names are bytes; problem texts are text, so invalid UTF-8 is replaced.
std::string as_text(BytesView b) {
  std::string out;
  std::size_t i = 0;
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  while (i < b.size()) {
    unsigned char c = u(i);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A continuation byte,
    // or 0xF8 and above, matches no pattern and gives 0, which counts as invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (u(i + k) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII characters.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned c1 = u(i + 1);
      // After 0xE0 a low second byte would be an overlong form; after 0xED a high one would encode
      // a surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned c1 = u(i + 1);
      // The same for four bytes: no overlong forms after 0xF0, and nothing above U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text after a bad lead byte survives: 0xC3 followed by A
      // gives the replacement character and then A.
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<CheckReport> Store::check() {
  // Holding the writer slot keeps commits from changing the file while it is walked.
  auto txn = TARVIK_TRY(begin_replica_write());
  auto& s = *s_;
  Header h;
  {
    std::lock_guard lk(s.state_mu);
    h = s.header;
  }
  CheckReport report;
  report.pages = h.page_count;
  Checker c{s, report, std::vector<bool>(h.page_count, false), std::nullopt};
  // Pages 0 and 1 are claimed up front, so they do not count as unused, and a tree or list that
  // leads to one is reported.
  for (std::uint64_t p = 0; p < 2 && p < h.page_count; ++p) c.seen[p] = true;

  std::optional<detail::FreeSet> free_pages;
  if (auto fl = detail::load_free_list(s, h); !fl) {
    report.problems.push_back(fl.error().message);
  } else {
    // The pages that store the list and the pages it lists are both claimed before any tree is
    // walked, so a free page still in a tree is reported from the tree's side.
    for (auto p : fl->chain) c.mark_page(p, "free list");
    for (auto p : fl->free) c.mark_page(p, "free list");
    report.free_pages = fl->free.size();
    free_pages = std::move(fl->free);
  }

  // The roots are read while the directory's pages are at hand; problems with them are
  // reported tree by tree afterwards.
  detail::CachedSource src(s);
  std::vector<std::pair<Bytes, Result<Bytes>>> dir;
  c.check_tree(h.directory_root, std::nullopt, std::nullopt, 0,
               [&](BytesView k, const ValueRef& v) { dir.emplace_back(Bytes(k), detail::read_value(src, v)); });
  // A damaged directory may yield its names out of order; sorting makes the report follow the
  // names regardless.
  std::stable_sort(dir.begin(), dir.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, v] : dir) {
    ++report.trees;
    // A root is stored as exactly 8 little-endian bytes, so the size must be checked before
    // `load_u64` reads them.
    if (!v || v->size() != 8) {
      report.problems.push_back(msg("tree {}: malformed root", as_text(name)));
      continue;
    }
    c.leaf_depth.reset();
    std::uint64_t count = 0;
    c.check_tree(load_u64(reinterpret_cast<const std::uint8_t*>(v->data())), std::nullopt, std::nullopt, 0,
                 [&](BytesView, const ValueRef&) { ++count; });
    report.entries += count;
  }
  // Pages below a branch that could not be read, or in a free list that failed to load, are
  // counted here too, so this problem may only follow from an earlier one.
  std::uint64_t unseen = static_cast<std::uint64_t>(std::count(c.seen.begin(), c.seen.end(), false));
  if (unseen > 0) report.problems.push_back(msg("{} pages are neither used nor free", unseen));
  // The pages the header names are pages of this generation, as its commit wrote them.
  for (const auto& x : h.written) {
    // When the free list failed to load, `free_pages` is empty and only the page count is tested.
    if (x.page >= h.page_count || (free_pages && free_pages->contains(x.page))) {
      report.problems.push_back(msg("the header names page {}, which the generation does not use", x.page));
      continue;
    }
    PageBuf buf;
    if (auto r = s.disk->read_at(x.page, buf); !r) {
      report.problems.push_back(msg("page {} cannot be read: {}", x.page, r.error().message));
    } else if (load_u32(buf.data()) != x.checksum) {
      report.problems.push_back(msg("page {} does not hold what the header names", x.page));
    }
  }
  txn.abort();
  return report;
}

Result<void> Store::copy_to_file(const std::string& path, std::uint64_t cache_pages, std::uint64_t dirty_pages,
                                 std::span<const Bytes> leave_out, const std::function<bool()>& stopped) const {
  // A copy of a large store runs for many seconds; one look every this many entries keeps the
  // look's cost out of the copy while a stop still ends it at once.
  constexpr std::uint64_t kEntriesPerLook = 4096;
  std::uint64_t until_look = 0;
  auto stop_asked = [&]() -> Result<void> {
    // The counter starts at 0, so the first entry looks at once; the next 4096 calls only count
    // down. Without a `stopped` function nothing is counted.
    if (!stopped || until_look-- != 0) return {};
    until_look = kEntriesPerLook;
    if (stopped()) return fail(StoreError::invalid("the copy was stopped"));
    return {};
  };
  // Names, roots and entries are all read through this one snapshot, so they agree with each
  // other.
  ReadTxn snap = begin_read();
  Store dest = TARVIK_TRY(Store::create_path(path, cache_pages, dirty_pages));
  WriteTxn txn = TARVIK_TRY(dest.begin_write());
  std::vector<Bytes> names;
  TARVIK_TRY(detail::tree_scan_from_root(snap.source(), snap.directory_root(), KeyBound::unbounded(),
                                         KeyBound::unbounded(), std::nullopt, false,
                                         [&](BytesView k, const ValueRef&) -> Result<bool> {
                                           // Answering false lets the scan go on to the next
                                           // entry.
                                           names.emplace_back(k);
                                           return false;
                                         }));
  for (const auto& name : names) {
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    std::uint64_t root = TARVIK_TRY(detail::tree_root(snap.source(), snap.directory_root(), name));
    if (root == 0) continue;
    TARVIK_TRY(detail::tree_scan_from_root(snap.source(), root, KeyBound::unbounded(), KeyBound::unbounded(),
                                           std::nullopt, false,
                                           [&](BytesView k, const ValueRef& v) -> Result<bool> {
                                             TARVIK_TRY(stop_asked());
                                             Bytes value = TARVIK_TRY(snap.read_value(v));
                                             TARVIK_TRY(txn.insert(name, k, value));
                                             return false;
                                           }));
  }
  // Everything goes into one transaction, so a stop or an error returns before anything is
  // committed to the copy.
  return txn.commit();
}

}  // namespace vellistor
