#pragma once

// The postings a write transaction puts and takes off, gathered and then written term by term
// into the term's blocks (layout in records.hpp), so that a batch of documents rewrites each
// block it touches once; and the changes of the "docs" and "length" counters, written once.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvik-search/records.hpp"
#include "vellistor/store.hpp"

namespace tarvik::search::detail {

// A block is cut once its postings pass this many bytes: a few fill a leaf, and one stays well
// inside the store's inline values.
inline constexpr std::size_t block_bytes = 1024;

class IndexWrites {
 public:
  // Terms and documents are numbered as first met, for the calls below.
  std::uint32_t term(std::string_view text) { return intern(terms_, term_at_, text); }
  std::uint32_t document(std::string_view id) { return intern(docs_, doc_at_, id); }
  // The latest call for a (term, document) wins at flush.
  void put(std::uint32_t term, std::uint32_t doc, std::uint32_t frequency) {
    changes_.push_back({term, doc, frequency ? frequency : 1});
  }
  void remove(std::uint32_t term, std::uint32_t doc) { changes_.push_back({term, doc, 0}); }
  // A document put (+1 and its length) or taken off (-1 and minus its length).
  void count_document(std::int64_t documents, std::int64_t length) {
    documents_.add(documents);
    length_.add(length);
  }

  // Whether the transaction's store still holds postings of the earlier form, asked once.
  SearchResult<bool> has_old_form(vellistor::WriteTxn& txn);

  // Writes what was gathered and forgets it.
  SearchResult<void> flush(vellistor::WriteTxn& txn);

 private:
  // Signed steps to a counter that never goes below 0, as if each were added in turn.
  struct CounterSteps {
    std::int64_t sum = 0;
    std::int64_t lowest = 0;  // the lowest the running sum reached, 0 at the start
    bool any = false;
    void add(std::int64_t d) {
      any = true;
      sum += d;
      lowest = std::min(lowest, sum);
    }
    // Where the steps take `from`: stopping at 0 each time it would pass below, the walk ends
    // at whichever is higher, `from` plus the sum or the rise since the lowest point.
    std::uint64_t applied_to(std::uint64_t from) const {
      const std::int64_t straight = static_cast<std::int64_t>(from) + sum;
      return static_cast<std::uint64_t>(std::max(straight, sum - lowest));
    }
  };
  SearchResult<void> write_counter(vellistor::WriteTxn& txn, std::string_view name, CounterSteps& steps);

  struct Change {
    std::uint32_t term;
    std::uint32_t doc;
    std::uint32_t frequency;  // 0: removed
  };
  std::uint32_t intern(std::deque<std::string>& names, std::unordered_map<std::string_view, std::uint32_t>& at,
                       std::string_view name);

  std::deque<std::string> terms_, docs_;  // a deque keeps the views of the maps valid
  std::unordered_map<std::string_view, std::uint32_t> term_at_, doc_at_;
  std::vector<Change> changes_;
  std::optional<bool> old_form_;
  CounterSteps documents_, length_;
};

}  // namespace tarvik::search::detail
