// Committed-page reads, the free list, and a write transaction's page operations.

#include <algorithm>
#include <cstring>
#include "msg.hpp"
#include <limits>
#include <set>
#include <utility>

#include "byte_io.hpp"
#include "write_state.hpp"

namespace vellistor::detail {

Result<void> read_page_into(StoreState& s, std::uint64_t page, Page& out, bool copy, bool for_change) {
  if (page < 2) return fail(StoreError::damaged(msg("a pointer to page {}, which is a header", page)));
  // A committed page is never rewritten while anything can reach it, so it may be decoded in
  // place; the writer's own pages can be rewritten under it and are copied.
  if (!copy)
    if (auto m = s.disk->mapped_page(page)) {
      DecodeOptions o;
      if (for_change) {
        o.index = false;
        o.keep_leaf_encoded = true;
        // Bytes in the mapping that a lookup has checked are the same bytes still, and a leaf's
        // entries were walked as they were checked: its samples tell where they end.
        LeafSamples samples;
        o.checksum = m->keep || !s.verified.find(page, samples);
        if (!o.checksum && m->data[4] == 1)
          if (auto layout = sampled_leaf_layout(m->data, samples)) {
            o.leaf_used = layout->used;
            o.leaf_last = layout->last;
          }
      }
      return Page::decode_view_into(out, {m->data, kPageSize}, std::move(m->keep), page, o);
    }
  auto buf = std::make_shared<std::string>();
  buf->resize_and_overwrite(kPageSize, [](char*, std::size_t n) { return n; });
  auto* data = reinterpret_cast<std::uint8_t*>(buf->data());
  if (auto r = s.disk->read_at(page, std::span(data, kPageSize)); !r)
    return fail(StoreError::damaged(msg("page {} cannot be read: {}", page, r.error().message)));
  DecodeOptions o;
  o.index = !for_change;
  o.keep_leaf_encoded = for_change;
  return Page::decode_view_into(out, {data, kPageSize}, std::move(buf), page, o);
}

Result<Page> read_page(StoreState& s, std::uint64_t page, bool copy) {
  Page p;
  TARVIK_TRY(read_page_into(s, page, p, copy));
  return p;
}

Result<PageRef> read_page_cached(StoreState& s, std::uint64_t page) {
  if (PageRef hit = s.cache.get(page)) return hit;
  std::shared_ptr<Page> p = PageCache::recycled();
  if (!p) p = std::make_shared<Page>();
  TARVIK_TRY(read_page_into(s, page, *p));
  PageRef ref = std::move(p);
  s.cache.insert(page, ref);
  return ref;
}

Result<const std::uint8_t*> leaf_in_place(StoreState& s, std::uint64_t page, LeafSamples& samples, BytesView key,
                                          WalkedLeaves* walked) {
  if (page < 2) return nullptr;  // the decoding read names the fault
  auto m = s.disk->mapped_page(page);
  // Bytes that need a holder would have to be held by every value found in them.
  if (!m || m->keep) return nullptr;
  if (s.verified.find(page, samples)) {
    if (samples.used != LeafSamples::kNotGathered) return m->data;
    if (answered_by_last_entry(m->data, key, samples)) return m->data;
    // A leaf whose last entry's place is not known is gathered all the same: the copy a change
    // of it makes needs to know where its entries end, which only a walk to the end tells.
    if (walked && samples.count != 0 && walked->first_walk(page)) return m->data;
    TARVIK_TRY(sample_written_leaf({m->data, kPageSize}, page, samples));
    s.verified.add(page, samples);
    return m->data;
  }
  // A damaged kind byte sends the page down the decoding read, which finds the same fault.
  if (m->data[4] != 1) return nullptr;
  TARVIK_TRY(check_leaf_sampled({m->data, kPageSize}, page, samples));
  s.verified.add(page, samples);
  return m->data;
}

namespace {

// The walk with every check in the order the faults are named: the first fault met, in the
// order of the chain, is the one reported.
Result<FreeListContents> load_free_list_exact(StoreState& s, const Header& h) {
  FreeListContents out;
  std::set<std::uint64_t> seen;
  std::uint64_t p = h.free_head;
  while (p != 0) {
    if (out.chain.size() > h.page_count) return fail(StoreError::damaged("the free list forms a cycle"));
    out.chain.push_back(p);
    Page page = TARVIK_TRY(read_page(s, p));
    const auto* fl = page.free_list();
    if (!fl) return fail(StoreError::damaged(msg("page {} should be part of the free list", p)));
    for (const auto& x : fl->extents) {
      if (x.run == 0) continue;
      auto wrongly = [](std::uint64_t q) {
        return StoreError::damaged(msg("the free list names page {} wrongly", q));
      };
      if (x.first < 2) return fail(wrongly(x.first));
      std::uint64_t end = x.first > std::numeric_limits<std::uint64_t>::max() - x.run
                              ? std::numeric_limits<std::uint64_t>::max()
                              : x.first + x.run;
      for (std::uint64_t q = x.first; q < end; ++q) {
        if (q >= h.page_count || !seen.insert(q).second) return fail(wrongly(q));
      }
    }
    p = fl->next;
  }
  if (seen.size() != h.free_count)
    return fail(StoreError::damaged(
        msg("the free list holds {} pages but its header records {}", seen.size(), h.free_count)));
  for (auto q : seen) out.free.push_back_run(q, 1);
  return out;
}

// A list whose pages were gathered and sorted: any order of extents passes here when it is
// sound; a fault sends the walk down the exact road again, so the fault reported is the same.
// Walks the chain of free-list pages from the header's head into `chain`, handing every
// extent that names pages to `take`; false as soon as a page is not a free-list page, the
// chain is longer than the file, or `take` refuses an extent.
template <class Take>
bool walk_free_chain(StoreState& s, const Header& h, std::vector<std::uint64_t>& chain, Take take) {
  for (std::uint64_t p = h.free_head; p != 0;) {
    if (chain.size() > h.page_count) return false;
    chain.push_back(p);
    auto page = read_page(s, p);
    const auto* fl = page ? page->free_list() : nullptr;
    if (!fl) return false;
    for (const auto& x : fl->extents)
      if (x.run != 0 && !take(x)) return false;
    p = fl->next;
  }
  return true;
}

Result<FreeListContents> load_free_list_sorted(StoreState& s, const Header& h, bool want_set) {
  FreeListContents out;
  std::vector<std::uint64_t> pages;
  bool sound = walk_free_chain(s, h, out.chain, [&](const FreeExtent& x) {
    // Pages are at least 2 and below the count; more of them than the count means that
    // some page is named twice.
    if (x.first < 2 || x.first >= h.page_count || x.run > h.page_count - x.first ||
        pages.size() + x.run > h.page_count)
      return false;
    for (std::uint64_t q = x.first; q < x.first + x.run; ++q) pages.push_back(q);
    return true;
  });
  if (sound) {
    std::sort(pages.begin(), pages.end());
    sound = std::adjacent_find(pages.begin(), pages.end()) == pages.end() && pages.size() == h.free_count;
  }
  if (!sound) {
    auto exact = TARVIK_TRY(load_free_list_exact(s, h));
    if (!want_set) exact.free.clear();
    return exact;
  }
  if (want_set)
    for (auto q : pages) out.free.push_back_run(q, 1);
  return out;
}

}  // namespace

// Every commit walks the old free list again, and it names thousands of pages. The list is
// written with its extents ascending, and extents that ascend without overlap name no page
// twice, so such a list is judged by its extents alone, without a page-by-page look. Any
// other list goes the road that gathers and sorts its pages, which reports the same faults.
Result<FreeListContents> load_free_list(StoreState& s, const Header& h, bool want_set) {
  FreeListContents out;
  std::vector<FreeExtent> runs;
  std::uint64_t total = 0, next_free = 2;
  const bool sound = walk_free_chain(s, h, out.chain, [&](const FreeExtent& x) {
    if (x.first < next_free || x.first >= h.page_count || x.run > h.page_count - x.first) return false;
    next_free = x.first + x.run;
    total += x.run;
    if (want_set) runs.push_back(x);
    return true;
  });
  if (!sound || total != h.free_count) return load_free_list_sorted(s, h, want_set);
  for (const auto& x : runs) out.free.push_back_run(x.first, x.run);
  return out;
}

// ---- page operations of a write transaction ------------------------------------------------

PageRef WriteState::kept_branch(std::uint64_t page) const {
  if (store->kept_generation != header.generation || store->kept_branches.empty()) return nullptr;
  const PageRef* kept = store->kept_branches.find(page);
  return kept ? *kept : nullptr;
}

Result<PageRef> WriteState::load(std::uint64_t page) {
  if (auto it = dirty.find(page); it != dirty.end()) return PageRef(it->second);
  if (!spilled.contains(page)) {
    if (PageRef kept = kept_branch(page)) return kept;
    return read_page_cached(*store, page);
  }
  Page p = TARVIK_TRY(read_page(*store, page, true));
  return PageRef(std::make_shared<const Page>(std::move(p)));
}

Result<const Page*> WriteState::peek(std::uint64_t page) {
  peeked = TARVIK_TRY(load(page));
  return peeked.get();
}

Result<PageSource::Peeked> WriteState::peek_for_lookup(std::uint64_t page, BytesView key) {
  // Every page the transaction wrote or holds dirty is one it allocated; any other page the
  // trees reach is committed, and its bytes stay as they are until a later commit.
  if (!allocated.contains(page))
    if (const std::uint8_t* leaf = TARVIK_TRY(leaf_in_place(*store, page, lookup_samples, key, &store->walked_leaves))) {
      lookup_leaf_page = page;
      lookup_leaf = leaf;
      return Peeked{nullptr, leaf, &lookup_samples};
    }
  lookup_leaf = nullptr;
  return Peeked{TARVIK_TRY(peek(page)), nullptr};
}

// While free pages are fewer than 1/16 of the file's, a transaction with no free run to its
// liking takes its pages from the file's end: the file grows by at most that part, and every
// commit, which writes the whole free list again, has few free pages to list. Scattered single
// pages would still fill many list pages in a large file (1/16 of a 2 GB file is 16,384
// pages, 25 list pages written by every commit), so once the free runs fill more than one
// list page the free pages are taken first, and the list shrinks back.
constexpr std::uint64_t kGrowWhileFreeBelow = 16;
constexpr std::size_t kGrowWhileRunsAtMost = kFreeExtentsPerPage;

bool WriteState::grows_at_end() const {
  return free.size() * kGrowWhileFreeBelow < next_page && free.runs().size() <= kGrowWhileRunsAtMost;
}
// Runs kept from one look at the free set, for a transaction that wants more pages than any
// single run holds.
constexpr std::size_t kLongestRuns = 32;

void WriteState::choose_run(Lane lane) {
  auto& pl = placement;
  auto& c = pl.lane[static_cast<int>(lane)];
  const auto& other = pl.lane[1 - static_cast<int>(lane)];
  // The run the other lane takes from is its own.
  auto others = [&](const PageRun& r) { return other.next < other.end && r.first <= other.next && other.next < r.end(); };
  c.next = c.end = 0;
  if (pl.at_file_end || pl.lowest_first || free.empty()) return;
  if (grows_at_end()) {
    pl.at_file_end = true;
    return;
  }
  while (!pl.longest.empty()) {
    // A run found earlier may have been cut since; what is left of its start still serves.
    const PageRun r = pl.longest.back();
    pl.longest.pop_back();
    if (free.contains(r.first) && !others(r)) {
      c.next = r.first;
      c.end = r.end();
      return;
    }
  }
  // More pages than expected: as many again.
  const std::uint64_t want = c.taken < c.expected ? c.expected - c.taken : std::max<std::uint64_t>(c.taken, 1);
  // Longer first, then lower: a heap under this order keeps the shortest run kept on top.
  auto by_len = [](const PageRun& a, const PageRun& b) { return a.len > b.len || (a.len == b.len && a.first < b.first); };
  const auto runs = free.runs();
  for (std::size_t i = free.next_long_run(0); i < runs.size(); i = free.next_long_run(i + 1)) {
    const PageRun& r = runs[i];
    if (others(r)) continue;
    if (r.len >= want) {
      pl.longest.clear();
      c.next = r.first;
      c.end = r.end();
      return;
    }
    if (pl.longest.size() < kLongestRuns) {
      if (pl.longest.capacity() == 0) pl.longest.reserve(kLongestRuns);  // one allocation, not one a doubling
      pl.longest.push_back(r);
      std::push_heap(pl.longest.begin(), pl.longest.end(), by_len);
    } else if (by_len(r, pl.longest.front())) {
      std::pop_heap(pl.longest.begin(), pl.longest.end(), by_len);
      pl.longest.back() = r;
      std::push_heap(pl.longest.begin(), pl.longest.end(), by_len);
    }
  }
  if (pl.longest.empty()) {
    pl.lowest_first = true;
    return;
  }
  // Longest last, so that the next one is popped off the back.
  std::sort(pl.longest.begin(), pl.longest.end(), [&](const PageRun& a, const PageRun& b) { return by_len(b, a); });
  const PageRun r = pl.longest.back();
  pl.longest.pop_back();
  c.next = r.first;
  c.end = r.end();
}

std::uint64_t WriteState::place_page(Lane lane) {
  auto& pl = placement;
  auto& c = pl.lane[static_cast<int>(lane)];
  ++c.taken;
  if (free.empty()) return next_page++;
  for (int tries = 0; tries < 2; ++tries) {
    if (c.next < c.end && free.erase(c.next, c.run_hint)) return c.next++;
    if (pl.at_file_end) return next_page++;
    if (pl.lowest_first) {
      if (grows_at_end()) {
        pl.at_file_end = true;
        return next_page++;
      }
      return free.take_lowest();
    }
    choose_run(lane);
  }
  // The run chosen was gone after all (it cannot be, as it was read from the set just now).
  pl.lowest_first = true;
  return free.take_lowest();
}

std::uint64_t WriteState::alloc_page(Lane lane) {
  const std::uint64_t end_before = next_page;
  const std::uint64_t page = place_page(lane);
  if (next_page == end_before) {
    taken_from_free.push_back(page);
    store->cache.remove(page);  // whatever was cached there is stale now
  }
  allocated.insert(page);
  if (!savepoints.empty()) {
    auto& sp = savepoints.back();
    sp.logged.insert(page);
    sp.log.push_back({PageLogEntry::Kind::Allocated, page, nullptr});
  }
  return page;
}

Result<std::pair<std::uint64_t, std::shared_ptr<Page>>> WriteState::page_for_write(std::uint64_t page) {
  if (allocated.contains(page)) {
    TARVIK_TRY(log_page_change(page, false));
    std::shared_ptr<Page> p;
    if (auto it = dirty.find(page); it != dirty.end()) {
      // The node goes back in when the page does, as the same few pages near the root are
      // taken out and put back on every change.
      spare_node = dirty.extract(it);
      p = std::move(spare_node.mapped());
    } else {
      ++pages_read_back;
      p = std::make_shared<Page>();
      TARVIK_TRY(read_page_into(*store, page, *p, true, true));
    }
    if (p.use_count() != 1) p = std::make_shared<Page>(*p);  // a savepoint still holds it
    return std::pair{page, std::move(p)};
  }
  // The committed page is about to be replaced, so only readers of older snapshots can still
  // want it: a miss is decoded straight into the writer's own copy and not cached, which saves
  // the copy and keeps the cache for pages that new readers will look up.
  std::shared_ptr<Page> copy;
  if (store->kept_generation == header.generation) {
    auto& kept = store->kept_leaves;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == page; });
    if (it != kept.end()) {
      copy = std::move(it->second);
      kept.erase(it);
      std::uint64_t n = alloc_page(Lane::Leaf);
      freed.push_back(page);
      return std::pair{n, std::move(copy)};
    }
  }
  PageRef hit = kept_branch(page);
  // The lookup that found the way here is over; the page it was last shown may be this one.
  if (hit && peeked == hit) peeked.reset();
  if (hit && hit.use_count() == 2) {
    // Held by the kept set alone, which this commit drops it from as it frees the page: the
    // branch is taken over instead of copied, as a kept leaf is. Kept pages are made as
    // pages of the writer's, never as constants, so changing it is sound.
    store->kept_branches.erase(page);
    copy = std::const_pointer_cast<Page>(std::move(hit));
    std::uint64_t n = alloc_page(Lane::Upper);
    freed.push_back(page);
    return std::pair{n, std::move(copy)};
  }
  if (!hit) hit = store->cache.get(page);
  // A leaf changes far more cheaply kept encoded than as a copy of its decoded entries, which
  // the commit would encode again: where the file shows its bytes, they are taken instead.
  if (hit && hit->is_leaf() && store->disk->mapped_page(page)) hit.reset();
  if (hit) {
    copy = std::make_shared<Page>(*hit);
  } else {
    if (!store->spare_leaves.empty()) {
      copy = std::move(store->spare_leaves.back());
      store->spare_leaves.pop_back();
    } else {
      copy = PageCache::recycled();
    }
    if (!copy) copy = std::make_shared<Page>();
    TARVIK_TRY(read_page_into(*store, page, *copy, false, true));
  }
  std::uint64_t n = alloc_page(copy->is_leaf() ? Lane::Leaf : Lane::Upper);
  freed.push_back(page);
  return std::pair{n, std::move(copy)};
}

Result<void> WriteState::put_page(std::uint64_t number, std::shared_ptr<Page> page) {
  page->compact_if_fragmented();
  spilled.erase(number);
  // Once the commit has begun no write ahead comes, and nothing asks which pages were put.
  if (write_ahead_armed && !finished) put_since_write_ahead.insert(number);
  const bool is_leaf = page->is_leaf();
  if (!spare_node && !spare_nodes.empty()) {
    spare_node = std::move(spare_nodes.back());
    spare_nodes.pop_back();
  }
  if (spare_node) {
    spare_node.key() = number;
    spare_node.mapped() = std::move(page);
    auto r = dirty.insert(std::move(spare_node));
    if (!r.inserted) {
      r.position->second = std::move(r.node.mapped());
      spare_node = std::move(r.node);
    }
  } else {
    dirty[number] = std::move(page);
  }
  if (dirty.size() > store->dirty_limit) return spill_dirty_pages();
  if (is_leaf && ++leaves_put >= kEarlyLeaves && early_spills_pay()) {
    // Puts count changes, not leaves: keys that only grow change the same leaf over and over,
    // and that one stays in memory.
    std::size_t leaves = 0;
    for (const auto& [n, pg] : dirty) leaves += pg->is_leaf();
    if (leaves >= kEarlyLeaves) {
      leaves_put = 0;
      leaves_written_early += leaves;
      return spill_dirty_pages(true);
    }
    leaves_put = leaves;
  }
  return {};
}

Result<void> WriteState::write_ahead() {
  if (broken || !savepoints.empty() || !early_spills_pay()) return {};
  if (!write_ahead_armed) {
    // Nothing tells yet which leaves were left alone: they are told from the next call on.
    write_ahead_armed = true;
    return {};
  }
  std::size_t settled = 0;
  for (const auto& [n, pg] : dirty) settled += pg->is_leaf() && !put_since_write_ahead.contains(n);
  if (settled >= kWriteAheadLeaves) {
    leaves_written_early += settled;
    TARVIK_TRY(spill_dirty_pages(true, &put_since_write_ahead));
    store->disk->start_writeback();
  }
  // A leaf left alone until the next call is settled then, counted or written now or not.
  put_since_write_ahead.clear();
  return {};
}

Result<void> WriteState::spill_last_pages(std::span<const Frame> frames) {
  return spill_dirty_pages(false, nullptr, false, frames);
}

Result<void> WriteState::spill_dirty_pages(bool leaves_only, const PageSet* keep, bool note_spilled,
                                           std::span<const Frame> frames) {
  // The store's scratch, so that no spill allocates; the pages written are let go of at the end.
  auto& order = store->spill_order;
  struct LetGo {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Page>>>& order;
    ~LetGo() { order.clear(); }
  } let_go{order};
  // The nodes are kept for the pages put next (their order here is lost to the sort below).
  auto take = [&](std::unordered_map<std::uint64_t, std::shared_ptr<Page>>::iterator it) {
    auto node = dirty.extract(it);
    order.emplace_back(node.key(), std::move(node.mapped()));
    if (spare_nodes.size() < kSpareNodes) spare_nodes.push_back(std::move(node));
  };
  if (!leaves_only) {
    // Every page goes: the pointers move out where they lie, and only the emptied nodes are
    // taken out one by one, as many as are kept.
    order.reserve(dirty.size() + frames.size());
    for (auto& [n, pg] : dirty) order.emplace_back(n, std::move(pg));
    while (!dirty.empty() && spare_nodes.size() < kSpareNodes) spare_nodes.push_back(dirty.extract(dirty.begin()));
    dirty.clear();
  } else {
    for (auto it = dirty.begin(); it != dirty.end();) {
      if (it->second->is_leaf() && !(keep && keep->contains(it->first))) take(it++);
      else ++it;
    }
  }
  // A frame goes in as its page with no page object, and is met again in page order.
  for (const Frame& f : frames) order.emplace_back(f.page, nullptr);
  std::size_t next_frame = 0;
  // Ascending order lets the file system merge neighbouring writes.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Runs of consecutive pages go to the disk in one call each.
  auto& bufs = store->spill_bufs;
  if (!bufs) bufs.reset(new EncodeBuffer[StoreState::kSpillRun]);
  auto& run = store->spill_run;
  auto& run_lasts = store->spill_lasts;  // where each leaf's last entry begins
  std::size_t branches_before = written_branches.size(), leaves_before = written_leaves.size();
  std::size_t i = 0;
  while (i < order.size()) {
    std::size_t j = i;
    run.clear();
    run_lasts.clear();
    while (j < order.size() && run.size() < StoreState::kSpillRun && order[j].first == order[i].first + (j - i)) {
      std::uint32_t last = WrittenFrame::kNoLast;
      if (!order[j].second) {
        run.push_back(frames[next_frame++].bytes);
        run_lasts.push_back(last);
        ++j;
        continue;
      }
      Page& pg = *order[j].second;
      if (pg.kept_encoded()) {
        // A leaf kept encoded is written from where it lies, and so is a branch over its image.
        if (auto at = pg.encoded_last()) last = static_cast<std::uint32_t>(*at);
        run.push_back(pg.seal_encoded(order[j].first));
      } else if (const std::uint8_t* image = pg.seal_over_image(order[j].first)) {
        run.push_back(image);
        bufs[j - i].over_copy = true;  // for the loop below; the buffer's bytes are left as they are
      } else {
        pg.encode_into(order[j].first, bufs[j - i]);
        // The entries of a leaf end where the encoding's bytes do.
        if (const LeafPage* leaf = std::as_const(pg).leaf(); leaf && !leaf->entries.empty())
          last = static_cast<std::uint32_t>(bufs[j - i].zeros_from - kFrameHeader - leaf_entry_len(leaf->entries.back()));
        run.push_back(bufs[j - i].bytes.data());
      }
      run_lasts.push_back(last);
      ++j;
    }
    if (auto r = store->disk->write_pages(order[i].first, run); !r) {
      broken = true;
      return fail(StoreError::io(r.error().message));
    }
    if (note_spilled)
      for (std::size_t k = i; k < j; ++k) spilled.insert(order[k].first);
    if (keep_written_branches)
      for (std::size_t k = i; k < j; ++k) {
        const std::uint64_t number = order[k].first;
        const Page* pg = order[k].second.get();  // null for a frame, which is no tree page
        const BranchPage* br = !pg || pg->is_leaf() ? nullptr : pg->branch();
        // A page written twice keeps its last content, which may be of another kind. A spill
        // writes each page once, so only what earlier spills kept can be this page.
        const auto branches_end = written_branches.begin() + static_cast<std::ptrdiff_t>(branches_before);
        auto same = std::find_if(written_branches.begin(), branches_end, [&](const auto& b) { return b.first == number; });
        if (same == branches_end) same = written_branches.end();
        if (same != written_branches.end() && !br) {
          written_branches.erase(same);
          --branches_before;
          same = written_branches.end();
        }
        const auto leaves_end = written_leaves.begin() + static_cast<std::ptrdiff_t>(leaves_before);
        auto same_leaf = std::find_if(written_leaves.begin(), leaves_end, [&](const auto& b) { return b.first == number; });
        if (same_leaf != leaves_end) {
          written_leaves.erase(same_leaf);
          --leaves_before;
        }
        if (pg && pg->kept_encoded()) {
          if (written_leaves.size() < kCachedBranches) written_leaves.emplace_back(number, order[k].second);
          continue;
        }
        if (!br) continue;
        if (same == written_branches.end() && written_branches.size() >= kCachedBranches) continue;
        // A branch encoded over the copy it holds keeps its keys there, the copy now as written.
        PageRef kept = bufs[k - i].over_copy ? PageRef(order[k].second) : branch_over_encoded(*br, run[k - i]);
        if (same != written_branches.end()) same->second = std::move(kept);
        else written_branches.emplace_back(number, std::move(kept));
      }
    if (!written_checksums_dropped) {
      for (std::size_t k = i; k < j; ++k) written_checksums[order[k].first] = {load_u32(run[k - i]), run_lasts[k - i]};
      if (written_checksums.size() > 4 * kMaxWrittenPages) {
        written_checksums_dropped = true;
        written_checksums = {};
      }
    }
    i = j;
  }
  return {};
}

Result<void> WriteState::free_page(std::uint64_t page) {
  if (allocated.contains(page)) {
    TARVIK_TRY(log_page_change(page, true));
    allocated.erase(page);
    dirty.erase(page);
    spilled.erase(page);
    free.insert(page);
  } else {
    freed.push_back(page);
  }
  return {};
}

void WriteState::give_back_roots() {
  // Nothing committed since this transaction began: the roots it found are still the newest.
  if (committed_roots.size() > StoreState::kKnownRoots) committed_roots.resize(StoreState::kKnownRoots);
  store->known_roots = std::move(committed_roots);
  store->known_roots_generation = header.generation;
}

namespace {
// Only what a small transaction fills is kept: a table is emptied slot by slot, which for a
// large one costs more than making it again, and a long list would be carried for nothing.
constexpr std::size_t kScratchSlots = 64;
constexpr std::size_t kScratchList = 4096;
constexpr std::size_t kScratchSavepoints = 8;
constexpr std::size_t kScratchPages = 64;  // pages a small commit writes, with room to spare

template <class T>
void keep_for_next(T& from, T& into, std::size_t size, std::size_t most) {
  if (size > most) return;
  from.clear();
  into = std::move(from);
}
}  // namespace

void WriteState::give_back_scratch() {
  auto& sc = store->write_scratch;
  if (!sc) sc = std::make_shared<WriteScratch>();
  sc->filled = true;
  keep_for_next(allocated, sc->allocated, allocated.slots(), kScratchSlots);
  keep_for_next(written_checksums, sc->written_checksums, written_checksums.slots(), kScratchSlots);
  keep_for_next(freed, sc->freed, freed.capacity(), kScratchList);
  keep_for_next(taken_from_free, sc->taken_from_free, taken_from_free.capacity(), kScratchList);
  keep_for_next(committed_roots, sc->roots, committed_roots.capacity(), StoreState::kKnownRoots);
  drop_savepoints(0);
  keep_for_next(savepoints, sc->savepoints, savepoints.capacity(), kScratchSavepoints);
  sc->spare_savepoints = std::move(spare_savepoints);
  spare_savepoints.clear();
  if (spare_node && spare_nodes.size() < kSpareNodes) spare_nodes.push_back(std::move(spare_node));
  sc->dirty_nodes = std::move(spare_nodes);
  spare_nodes.clear();
  if (dirty.empty() && dirty.bucket_count() <= kScratchSlots) sc->dirty = std::move(dirty);
  keep_for_next(written_branches, sc->written_branches, written_branches.capacity(), kScratchPages);
  keep_for_next(written_leaves, sc->written_leaves, written_leaves.capacity(), kScratchPages);
  keep_for_next(new_free_chain, sc->free_chain, new_free_chain.capacity(), kScratchList);
  while (!roots.empty() && spare_roots.size() < kSpareRoots) spare_roots.push_back(roots.extract(roots.begin()));
  sc->root_nodes = std::move(spare_roots);
  spare_roots.clear();
}

void WriteState::release_slot() {
  if (store->waiting.load(std::memory_order_relaxed) != 0) give_back_scratch();
  store->release_writer();
}

void WriteState::take_scratch() {
  auto& sc = store->write_scratch;
  if (!sc || !sc->filled) return;
  sc->filled = false;
  allocated = std::move(sc->allocated);
  written_checksums = std::move(sc->written_checksums);
  freed = std::move(sc->freed);
  taken_from_free = std::move(sc->taken_from_free);
  savepoints = std::move(sc->savepoints);
  spare_savepoints = std::move(sc->spare_savepoints);
  spare_nodes = std::move(sc->dirty_nodes);
  if (dirty.empty()) dirty = std::move(sc->dirty);
  sc->dirty.clear();
  written_branches = std::move(sc->written_branches);
  written_leaves = std::move(sc->written_leaves);
  new_free_chain = std::move(sc->free_chain);
  sc->free_chain.clear();
  spare_roots = std::move(sc->root_nodes);
  sc->root_nodes.clear();
  sc->savepoints.clear();
  sc->spare_savepoints.clear();
  sc->dirty_nodes.clear();
  sc->written_branches.clear();
  sc->written_leaves.clear();
  sc->allocated.clear();
  sc->written_checksums.clear();
  sc->freed.clear();
  sc->taken_from_free.clear();
}

namespace {
// Empties what an ended transaction left in a list or a table. Mostly it is empty already,
// handed to the store's scratch; the room of a small one is kept, a large one's let go of.
template <class T>
void empty_list(std::vector<T>& v, std::size_t most = kScratchList) {
  if (v.capacity() > most) v = std::vector<T>();
  else v.clear();
}
template <class V>
void empty_table(PageTable<V>& t) {
  if (t.slots() > kScratchSlots) t = PageTable<V>();
  else t.clear();
}
}  // namespace

void WriteState::reset() {
  store.reset();
  header = Header();
  free = FreeSet();
  empty_list(taken_from_free);
  next_page = 0;
  empty_table(allocated);
  empty_list(freed);
  if (!dirty.empty() || dirty.bucket_count() > kScratchSlots) dirty = decltype(dirty)();
  if (spare_node && spare_nodes.size() < kSpareNodes) spare_nodes.push_back(std::move(spare_node));
  if (spare_node) spare_node = decltype(spare_node)();
  if (spare_nodes.size() > kSpareNodes) spare_nodes.resize(kSpareNodes);
  empty_table(spilled);
  empty_table(written_checksums);
  written_checksums_dropped = false;
  while (!roots.empty() && spare_roots.size() < kSpareRoots) spare_roots.push_back(roots.extract(roots.begin()));
  roots.clear();
  if (spare_roots.size() > kSpareRoots) spare_roots.resize(kSpareRoots);
  empty_list(committed_roots);
  empty_list(new_free_chain);
  empty_list(final_pages);
  empty_list(savepoints, kScratchSavepoints);
  if (spare_savepoints.size() > kScratchSavepoints) spare_savepoints.resize(kScratchSavepoints);
  capture.reset();
  finished = false;
  committed_generation = 0;
  broken = false;
  peeked.reset();
  lookup_samples = LeafSamples();
  lookup_leaf_page = 0;
  lookup_leaf = nullptr;
  found_leaf = 0;
  found_at = 0;
  for (auto& l : placement.lane) l = Placement::Cursor();
  placement.at_file_end = false;
  placement.lowest_first = false;
  empty_list(placement.longest);
  write_ahead_armed = false;
  empty_table(put_since_write_ahead);
  keep_written_branches = false;
  empty_list(written_branches, kScratchPages);
  empty_list(written_leaves, kScratchPages);
  leaves_put = 0;
  leaves_written_early = 0;
  pages_read_back = 0;
}

void WriteState::give_back_free() {
  FreeSet back = free.below(header.page_count);
  std::vector<std::uint64_t> taken;
  for (auto p : taken_from_free)
    if (p < header.page_count) taken.push_back(p);
  std::sort(taken.begin(), taken.end());
  back.insert_sorted(taken);
  free.clear();
  taken_from_free.clear();
  std::lock_guard lk(store->state_mu);
  store->free.merge(back);
}

}  // namespace vellistor::detail
