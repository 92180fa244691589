// Putting a transaction's postings into the terms' blocks.

#include "posting_writes.hpp"

#include <algorithm>
#include <numeric>

#include "store_errors.hpp"

namespace tarvik::search::detail {

using vellistor::KeyBound;
using vellistor::ScanOptions;

namespace {

std::vector<std::uint32_t> ranks_of(const std::deque<std::string>& names) {
  std::vector<std::uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return names[x] < names[y]; });
  std::vector<std::uint32_t> rank(names.size());
  for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  return rank;
}

struct Op {
  std::string_view id;
  std::uint32_t frequency;  // 0: removed
};

struct Block {
  std::string key;
  std::string value;
  std::string_view first_id() const { return std::string_view(key).substr(key.find('\0') + 1); }
};

std::string block_failure(std::string_view term) {
  return "search index: a block of postings of the word \"" + std::string(term) + "\" does not read";
}

// The postings with the changes of one run put in; both in ascending id order.
std::vector<BlockPosting> merged(std::vector<BlockPosting> postings, const Op* op, const Op* end) {
  std::vector<BlockPosting> out;
  out.reserve(postings.size() + static_cast<std::size_t>(end - op));
  auto p = postings.begin();
  while (p != postings.end() || op != end) {
    if (op == end || (p != postings.end() && p->id < op->id)) {
      out.push_back(std::move(*p++));
      continue;
    }
    if (p != postings.end() && p->id == op->id) ++p;
    if (op->frequency) out.push_back({std::string(op->id), op->frequency});
    ++op;
  }
  return out;
}

// Cuts the postings into blocks of about equal size, none much past `block_bytes`.
void cut_blocks(std::string_view term, const std::vector<BlockPosting>& postings,
                std::vector<std::pair<std::string, std::string>>& writes) {
  if (postings.empty()) return;
  // Each posting's size within a run, the shared prefix aside; a cut starts it whole.
  std::size_t total = 0;
  for (const auto& p : postings) total += p.id.size() + 4;
  const std::size_t pieces = std::max<std::size_t>(1, (total + block_bytes - 1) / block_bytes);
  std::size_t from = 0, seen = 0, piece = 1;
  for (std::size_t i = 0; i < postings.size(); ++i) {
    seen += postings[i].id.size() + 4;
    const bool last = i + 1 == postings.size();
    if (!last && seen * pieces < total * piece) continue;
    std::vector<BlockPosting> run(postings.begin() + static_cast<std::ptrdiff_t>(from),
                                  postings.begin() + static_cast<std::ptrdiff_t>(i + 1));
    writes.emplace_back(join_key(term, run.front().id), encode_postings_block(run));
    from = i + 1;
    ++piece;
  }
}

// The changes of one term, ascending id: each run of the term's blocks that they fall in is
// read, merged and written again; blocks they miss stay as they are.
SearchResult<void> write_term(vellistor::WriteTxn& txn, std::string_view term, const std::vector<Op>& ops,
                              std::vector<std::pair<std::string, std::string>>& writes) {
  const std::string prefix = join_key(term, {});
  ScanOptions opts;
  opts.prefix = prefix;
  // The block that holds the first id: the last that starts at or before it.
  std::string start = prefix;
  {
    ScanOptions back = opts;
    back.reverse = true;
    SEARCH_STORE_TRY(txn.scan(postings_tree, KeyBound::included(prefix), KeyBound::included(prefix + std::string(ops.front().id)),
                              [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                start.assign(key);
                                return true;
                              },
                              back));
  }
  std::vector<Block> blocks;
  const std::string_view last_id = ops.back().id;
  vellistor::WriteTxn* t = &txn;
  SEARCH_STORE_TRY(txn.scan(postings_tree, KeyBound::included(start), KeyBound::unbounded(),
                            [&](vellistor::BytesView key, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                              if (!blocks.empty() && key.substr(prefix.size()) > last_id) return true;
                              blocks.push_back({std::string(key), TARVIK_TRY(t->read_value(v))});
                              return false;
                            },
                            opts));

  if (blocks.empty()) {
    std::vector<BlockPosting> put;
    for (const auto& op : ops)
      if (op.frequency) put.push_back({std::string(op.id), op.frequency});
    cut_blocks(term, put, writes);
    return {};
  }
  // Ids before the first block go to it, ids past the last to the last.
  const Op* op = ops.data();
  const Op* const end = op + ops.size();
  for (std::size_t b = 0; b < blocks.size() && op != end; ++b) {
    const Op* run_end = end;
    if (b + 1 < blocks.size()) {
      const std::string_view next = blocks[b + 1].first_id();
      run_end = std::lower_bound(op, end, next, [](const Op& o, std::string_view id) { return o.id < id; });
    }
    if (run_end == op) continue;
    std::vector<BlockPosting> postings;
    if (!decode_postings_block(blocks[b].value, postings)) return std::unexpected(block_failure(term));
    const std::size_t before = writes.size();
    cut_blocks(term, merged(std::move(postings), op, run_end), writes);
    // A block whose first id changed (or that emptied) leaves its old key behind otherwise.
    if (writes.size() == before || writes[before].first != blocks[b].key)
      SEARCH_STORE_TRY(txn.erase(postings_tree, blocks[b].key));
    op = run_end;
  }
  return {};
}

}  // namespace

std::uint32_t PostingWrites::intern(std::deque<std::string>& names,
                                    std::unordered_map<std::string_view, std::uint32_t>& at, std::string_view name) {
  auto it = at.find(name);
  if (it != at.end()) return it->second;
  const auto n = static_cast<std::uint32_t>(names.size());
  names.emplace_back(name);
  at.emplace(names.back(), n);
  return n;
}

SearchResult<bool> PostingWrites::has_old_form(vellistor::WriteTxn& txn) {
  if (!old_form_) old_form_ = SEARCH_STORE_TRY(txn.root(terms_tree)) != 0;
  return *old_form_;
}

SearchResult<void> PostingWrites::flush(vellistor::WriteTxn& txn) {
  if (changes_.empty()) return {};
  const auto term_rank = ranks_of(terms_);
  const auto doc_rank = ranks_of(docs_);
  // The changes in term order, then id order, each kept stable so that the latest change of a
  // (term, id) comes last among its equals: counted out by term, then each term's few put in
  // order by id.
  std::vector<std::uint32_t> starts(terms_.size() + 1, 0);
  for (const Change& c : changes_) ++starts[term_rank[c.term] + 1];
  for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
  std::vector<Change> sorted(changes_.size());
  {
    std::vector<std::uint32_t> at(starts.begin(), starts.end() - 1);
    for (const Change& c : changes_) sorted[at[term_rank[c.term]]++] = c;
  }
  auto by_id = [&](const Change& x, const Change& y) { return doc_rank[x.doc] < doc_rank[y.doc]; };
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<Op> ops;
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    const auto first = sorted.begin() + starts[r], last = sorted.begin() + starts[r + 1];
    if (first == last) continue;
    if (last - first > 16) {
      std::stable_sort(first, last, by_id);
    } else {
      for (auto it = first + 1; it < last; ++it)
        for (auto j = it; j > first && by_id(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
    }
    ops.clear();
    for (auto it = first; it != last; ++it) {
      if (it + 1 != last && (it + 1)->doc == it->doc) continue;
      ops.push_back({docs_[it->doc], it->frequency});
    }
    TARVIK_TRY(write_term(txn, terms_[first->term], ops, writes));
  }
  std::vector<std::pair<vellistor::BytesView, vellistor::BytesView>> items;
  items.reserve(writes.size());
  for (const auto& [k, v] : writes) items.emplace_back(k, v);
  SEARCH_STORE_TRY(txn.insert_many(postings_tree, items));
  changes_.clear();
  term_at_.clear();
  doc_at_.clear();
  terms_.clear();
  docs_.clear();
  return {};
}

}  // namespace tarvik::search::detail
