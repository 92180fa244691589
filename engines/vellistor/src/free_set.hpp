#pragma once

// A set of page numbers kept as ascending runs of consecutive pages.
//
// The free pages of a store are few runs of many pages or many runs of few, and every commit
// walks them whole to write the free list, so they are kept as runs in one vector: a walk is
// over runs, not pages, and taking a page touches no node of its own. Runs never touch or
// overlap (neighbours are merged). The runs before `head_` are used up: taking the lowest page
// again and again, as the writer does when no run stands out, moves no other run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ranges>
#include <span>
#include <vector>

namespace vellistor::detail {

// Kept trivial (no member initialisers), so that the vectors of runs copy and move them as
// plain bytes: every commit copies and merges the whole free set.
struct PageRun {
  std::uint64_t first;
  std::uint64_t len;
  std::uint64_t end() const { return first + len; }
  bool operator==(const PageRun&) const = default;
};

// Ascending pages seen as runs of one page each, for unions with a set's runs.
inline auto single_runs(std::span<const std::uint64_t> pages) {
  return pages | std::views::transform([](std::uint64_t q) { return PageRun{q, 1}; });
}

class FreeSet {
 public:
  FreeSet() = default;
  // A copy takes the live runs only.
  FreeSet(const FreeSet& o) : runs_(o.runs().begin(), o.runs().end()), count_(o.count_) {}
  FreeSet& operator=(const FreeSet& o) {
    if (this != &o) {
      runs_.assign(o.runs().begin(), o.runs().end());
      head_ = 0;
      count_ = o.count_;
      long_from_ = 0;
    }
    return *this;
  }
  FreeSet(FreeSet&&) noexcept = default;
  FreeSet& operator=(FreeSet&&) noexcept = default;

  bool empty() const { return count_ == 0; }
  std::uint64_t size() const { return count_; }
  std::span<const PageRun> runs() const { return {runs_.data() + head_, runs_.size() - head_}; }

  void clear() {
    runs_.clear();
    head_ = 0;
    count_ = 0;
    long_from_ = 0;
  }

  // Adds pages none of which lies below the first page of the highest run held.
  void push_back_run(std::uint64_t first, std::uint64_t len) {
    if (len == 0) return;
    if (head_ < runs_.size() && runs_.back().end() >= first) {
      PageRun& b = runs_.back();
      const std::uint64_t end = std::max(b.end(), first + len);
      count_ += end - b.end();
      b.len = end - b.first;
      lengthened(b);
      return;
    }
    runs_.push_back({first, len});
    count_ += len;
    lengthened(runs_.back());
  }

  bool contains(std::uint64_t page) const {
    auto it = run_at_or_before(page);
    return it != runs_.end() && page < it->end();
  }

  bool operator==(const FreeSet& o) const { return std::ranges::equal(runs(), o.runs()); }

  // The index among runs() of the first run at or after index `i` that holds two pages or
  // more; runs().size() when there is none. A free set worked over for long is mostly single
  // pages, and a writer looks for a longer run several times a commit: the single runs are
  // passed four at a time with one branch for the four, and a look from the start begins
  // where the last one found the first longer run, as taking pages never lengthens a run.
  std::size_t next_long_run(std::size_t i) {
    const auto r = runs();
    const std::size_t n = r.size();
    const bool from_start = i == 0;
    if (from_start && long_from_ > 0)
      i = static_cast<std::size_t>(std::lower_bound(r.begin(), r.end(), long_from_,
                                                    [](const PageRun& a, std::uint64_t p) { return a.first < p; }) -
                                   r.begin());
    for (; i + 4 <= n; i += 4)
      if ((r[i].len > 1) | (r[i + 1].len > 1) | (r[i + 2].len > 1) | (r[i + 3].len > 1)) break;
    while (i < n && r[i].len < 2) ++i;
    if (from_start) long_from_ = i < n ? r[i].first : std::numeric_limits<std::uint64_t>::max();
    return i;
  }
  // No run below this page holds two pages or more.
  std::uint64_t long_runs_from() const { return long_from_; }

  std::uint64_t lowest() const { return runs_[head_].first; }

  std::uint64_t take_lowest() {
    PageRun& r = runs_[head_];
    const std::uint64_t page = r.first++;
    if (--r.len == 0) ++head_;
    --count_;
    if (head_ == runs_.size()) clear_storage();
    return page;
  }

  // Removes one page; false when it was not in the set.
  bool erase(std::uint64_t page) {
    auto it = run_at_or_before(page);
    if (it == runs_.end() || page >= it->end()) return false;
    --count_;
    if (it->len == 1) {
      if (it == runs_.begin() + static_cast<std::ptrdiff_t>(head_))
        ++head_;
      else
        runs_.erase(it);
      if (head_ == runs_.size()) clear_storage();
    } else if (page == it->first) {
      ++it->first;
      --it->len;
    } else if (page == it->end() - 1) {
      --it->len;
    } else {
      const PageRun after{page + 1, it->end() - page - 1};
      it->len = page - it->first;
      runs_.insert(it + 1, after);
    }
    return true;
  }

  // The same, with `hint` in place of the set's own guess of where the page's run lies: for
  // a caller that takes pages from one run while others take from elsewhere.
  bool erase(std::uint64_t page, std::size_t& hint) {
    std::swap(hint_, hint);
    const bool erased = erase(page);
    std::swap(hint_, hint);
    return erased;
  }

  // Adds one page; false when it was there already.
  bool insert(std::uint64_t page) {
    // Used-up runs are let go of once they outnumber the live ones, so that moving the runs
    // above an added page costs what the live runs do.
    if (head_ > 16 && head_ * 2 > runs_.size()) {
      runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    auto it = run_at_or_before(page);
    if (it != runs_.end() && page < it->end()) return false;
    ++count_;
    // `it` is the run below the page, or none; `next` the run above it.
    auto next = it == runs_.end() ? runs_.begin() + static_cast<std::ptrdiff_t>(head_) : it + 1;
    const bool joins_below = it != runs_.end() && it->end() == page;
    const bool joins_above = next != runs_.end() && next->first == page + 1;
    if (joins_below && joins_above) {
      it->len += 1 + next->len;
      runs_.erase(next);
      lengthened(*it);
    } else if (joins_below) {
      ++it->len;
      lengthened(*it);
    } else if (joins_above) {
      --next->first;
      ++next->len;
      lengthened(*next);
    } else if (it == runs_.end() && head_ > 0) {
      runs_[--head_] = {page, 1};  // below every run: the used-up slot before them serves
    } else {
      runs_.insert(next, {page, 1});
    }
    return true;
  }

  // Adds pages given in ascending order (repeats allowed). Each page inserted alone would move
  // the runs above it, so two or more are merged with the runs in one pass into a vector the
  // set keeps for this, which then becomes its runs: every run moves once, and nothing is
  // allocated once the spare has grown to the set's size.
  void insert_sorted(std::span<const std::uint64_t> pages) {
    if (pages.empty()) return;
    if (pages.size() == 1) {
      insert(pages[0]);
      return;
    }
    spare_.clear();
    std::uint64_t long_from = long_from_;
    count_ = union_runs_into(spare_, runs(), single_runs(pages), count_ + pages.size(), long_from);
    runs_.swap(spare_);
    spare_.clear();
    head_ = 0;
    hint_ = 0;
    long_from_ = long_from;
  }

  // Adds every page of `o`; a page in both is held once.
  void merge(const FreeSet& o) {
    if (o.empty()) return;
    if (few_beside(o.size())) {
      for (auto q : o) insert(q);
      return;
    }
    if (empty()) {
      runs_.assign(o.runs().begin(), o.runs().end());
      head_ = 0;
      count_ = o.count_;
      long_from_ = 0;
      return;
    }
    *this = union_of(*this, o);
  }
  // The pages of both, built in one pass over their runs: cheaper than a copy of one that the
  // other's pages are then inserted into, each of which moves the runs above it. The commit
  // joins a few freed pages to many free runs, so the runs of the larger set between two runs
  // of the smaller go over in one block.
  static FreeSet union_of(const FreeSet& x, const FreeSet& y) {
    const bool x_larger = x.runs().size() >= y.runs().size();
    return union_runs(x_larger ? x.runs() : y.runs(), x_larger ? y.runs() : x.runs(), x.count_ + y.count_);
  }
  // Becomes the pages of `x` and the ascending `pages` (repeats allowed), built in one pass
  // into the vector this set holds: a commit's freed pages join the free runs without a set of
  // their own first, and a set kept for this allocates nothing once it has grown to the size
  // of the union. Where `x` knows its long runs to begin holds for the union as well, lowered
  // to any run the union made or lengthened, so the next look for a long run skips as much.
  void assign_union(const FreeSet& x, std::span<const std::uint64_t> pages) {
    runs_.clear();
    head_ = 0;
    hint_ = 0;
    std::uint64_t long_from = x.long_from_;
    count_ = union_runs_into(runs_, x.runs(), single_runs(pages), x.count_ + pages.size(), long_from);
    long_from_ = long_from;
  }

  // The pages below `limit`.
  FreeSet below(std::uint64_t limit) const {
    FreeSet out;
    for (const auto& r : runs()) {
      if (r.first >= limit) break;
      out.push_back_run(r.first, std::min(r.end(), limit) - r.first);
    }
    return out;
  }

  // Page by page, ascending.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint64_t*;
    using reference = std::uint64_t;
    const_iterator() = default;
    const_iterator(const PageRun* r, std::uint64_t off) : r_(r), off_(off) {}
    std::uint64_t operator*() const { return r_->first + off_; }
    const_iterator& operator++() {
      if (++off_ == r_->len) {
        ++r_;
        off_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const PageRun* r_ = nullptr;
    std::uint64_t off_ = 0;
  };
  const_iterator begin() const { return {runs().data(), 0}; }
  const_iterator end() const { return {runs().data() + runs().size(), 0}; }

 private:
  // The index of the live run with the greatest first page not above `page`; runs_.size()
  // when there is none. Pages are mostly taken and given back in ascending order near one
  // another, so the run found last and the one after it are tried before a search.
  std::size_t run_index_at_or_before(std::uint64_t page) const {
    const std::size_t n = runs_.size();
    for (std::size_t h = std::max(hint_, head_); h < hint_ + 2 && h < n; ++h)
      if (runs_[h].first <= page && (h + 1 == n || runs_[h + 1].first > page)) return h;
    auto from = runs_.begin() + static_cast<std::ptrdiff_t>(head_);
    auto it = std::upper_bound(from, runs_.end(), page, [](std::uint64_t v, const PageRun& r) { return v < r.first; });
    return it == from ? n : static_cast<std::size_t>(it - runs_.begin()) - 1;
  }
  std::vector<PageRun>::iterator run_at_or_before(std::uint64_t page) {
    const std::size_t i = run_index_at_or_before(page);
    if (i < runs_.size()) hint_ = i;
    return runs_.begin() + static_cast<std::ptrdiff_t>(i);
  }
  std::vector<PageRun>::const_iterator run_at_or_before(std::uint64_t page) const {
    return runs_.begin() + static_cast<std::ptrdiff_t>(run_index_at_or_before(page));
  }
  // The union of `big`'s runs and the ascending runs of `small` (which may touch, overlap or
  // repeat one another), holding `count` pages when no page is counted twice.
  template <class Small>
  static FreeSet union_runs(std::span<const PageRun> big, Small&& small, std::uint64_t count) {
    FreeSet res;
    std::uint64_t long_from = 0;
    res.count_ = union_runs_into(res.runs_, big, std::forward<Small>(small), count, long_from);
    return res;
  }
  // The same into `out` (empty), answering the count. `long_from` is lowered to the first page
  // of any run of two pages or more that the union made or lengthened; the runs of `big` it
  // copies as they are keep their lengths.
  template <class Small>
  static std::uint64_t union_runs_into(std::vector<PageRun>& out, std::span<const PageRun> big, Small&& small,
                                       std::uint64_t count, std::uint64_t& long_from) {
    out.reserve(big.size() + std::ranges::size(small));
    // Every page of either set, less those a run shares with the runs out before it: a page
    // of both is met twice and taken off once.
    auto add = [&](const PageRun& r) {
      if (!out.empty() && out.back().end() >= r.first) {
        const std::uint64_t end = std::max(out.back().end(), r.end());
        count -= std::min(out.back().end(), r.end()) - r.first;
        out.back().len = end - out.back().first;
      } else {
        out.push_back(r);
      }
      if (out.back().len > 1 && out.back().first < long_from) long_from = out.back().first;
    };
    std::size_t i = 0;
    // The runs of `big` before index j: those the last run out reaches are joined to it, the
    // rest touch nothing and are copied as they are.
    auto take_big = [&](std::size_t j) {
      while (i < j && !out.empty() && big[i].first <= out.back().end()) add(big[i++]);
      out.insert(out.end(), big.begin() + static_cast<std::ptrdiff_t>(i), big.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    };
    for (const PageRun r : small) {
      // The pages a commit frees mostly come a few together, with few runs between them: the
      // next runs are passed one by one before a search over all the rest.
      std::size_t at = i;
      const std::size_t probed = std::min(big.size(), i + 4);
      while (at < probed && big[at].first < r.first) ++at;
      if (at == probed && at < big.size() && big[at].first < r.first)
        at = static_cast<std::size_t>(std::lower_bound(big.begin() + static_cast<std::ptrdiff_t>(at), big.end(), r.first,
                                                       [](const PageRun& a, std::uint64_t first) { return a.first < first; }) -
                                      big.begin());
      take_big(at);
      add(r);
    }
    take_big(big.size());
    return count;
  }
  // A few pages go in one by one, each moving the runs above it; more are merged in one pass.
  bool few_beside(std::uint64_t pages) const { return pages * 16 <= runs_.size() - head_; }
  void clear_storage() {
    runs_.clear();
    head_ = 0;
    long_from_ = 0;
  }
  // A run that just grew may be the first longer one.
  void lengthened(const PageRun& r) {
    if (r.len > 1 && r.first < long_from_) long_from_ = r.first;
  }

  std::vector<PageRun> runs_;
  std::vector<PageRun> spare_;  // what a merge of sorted pages builds into; empty between merges
  std::size_t head_ = 0;
  std::size_t hint_ = 0;  // where the last run was found; only a guess, checked before use
  std::uint64_t count_ = 0;
  std::uint64_t long_from_ = 0;
};

}  // namespace vellistor::detail
