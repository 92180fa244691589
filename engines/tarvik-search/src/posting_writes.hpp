#pragma once

// The postings a write transaction puts and takes off, gathered and then written term by term
// into the term's blocks (layout in records.hpp), so that a batch of documents rewrites each
// block it touches once.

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

class PostingWrites {
 public:
  // Terms and documents are numbered as first met, for the calls below.
  std::uint32_t term(std::string_view text) { return intern(terms_, term_at_, text); }
  std::uint32_t document(std::string_view id) { return intern(docs_, doc_at_, id); }
  // The latest call for a (term, document) wins at flush.
  void put(std::uint32_t term, std::uint32_t doc, std::uint32_t frequency) {
    changes_.push_back({term, doc, frequency ? frequency : 1});
  }
  void remove(std::uint32_t term, std::uint32_t doc) { changes_.push_back({term, doc, 0}); }
  bool empty() const { return changes_.empty(); }

  // Whether the transaction's store still holds postings of the earlier form, asked once.
  SearchResult<bool> has_old_form(vellistor::WriteTxn& txn);

  // Writes what was gathered and forgets it.
  SearchResult<void> flush(vellistor::WriteTxn& txn);

 private:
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
};

}  // namespace tarvik::search::detail
