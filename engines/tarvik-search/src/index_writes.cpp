// Putting a transaction's postings into the terms' blocks.

#include "index_writes.hpp"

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

// Below this many changes a term's first block to change is looked up; from it on, its blocks
// are read in one pass from the term's first, which costs less than a second descent when the
// changes are spread over most of them (as those of a batch of new documents are).
constexpr std::size_t few_changes = 8;

// The changes of one term, ascending id: each block of the term that they fall in is read,
// merged and written again; blocks they miss stay as they are.
SearchResult<void> write_term(vellistor::WriteTxn& txn, std::string_view term, const std::vector<Op>& ops,
                              std::vector<std::pair<std::string, std::string>>& writes) {
  const std::string prefix = join_key(term, {});
  ScanOptions opts;
  opts.prefix = prefix;
  std::string start = prefix;
  if (ops.size() < few_changes) {
    // The block that holds the first id: the last that starts at or before it.
    ScanOptions back = opts;
    back.reverse = true;
    SEARCH_STORE_TRY(txn.scan(postings_tree, KeyBound::included(prefix), KeyBound::included(prefix + std::string(ops.front().id)),
                              [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                start.assign(key);
                                return true;
                              },
                              back));
  }
  // A block's run ends where the next block starts, so each is kept until the next is seen;
  // changes before the first block go to it, and those past the last to the last.
  struct Run {
    Block block;
    const Op* from;
    const Op* to;
  };
  std::vector<Run> runs;
  std::optional<Block> held;
  const Op* op = ops.data();
  const Op* const end = op + ops.size();
  vellistor::WriteTxn* t = &txn;
  SEARCH_STORE_TRY(txn.scan(postings_tree, KeyBound::included(start), KeyBound::unbounded(),
                            [&](vellistor::BytesView key, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                              const std::string_view first = key.substr(prefix.size());
                              if (held) {
                                const Op* to = std::lower_bound(op, end, first, [](const Op& o, std::string_view id) {
                                  return o.id < id;
                                });
                                if (to != op) runs.push_back({std::move(*held), op, to});
                                op = to;
                                held.reset();
                                if (op == end) return true;
                              }
                              held = Block{std::string(key), TARVIK_TRY(t->read_value(v))};
                              return false;
                            },
                            opts));
  if (held && op != end) runs.push_back({std::move(*held), op, end});
  else if (!held && runs.empty()) {
    std::vector<BlockPosting> put;
    for (const auto& o : ops)
      if (o.frequency) put.push_back({std::string(o.id), o.frequency});
    cut_blocks(term, put, writes);
    return {};
  }
  for (auto& run : runs) {
    std::vector<BlockPosting> postings;
    if (!decode_postings_block(run.block.value, postings)) return std::unexpected(block_failure(term));
    const std::size_t before = writes.size();
    cut_blocks(term, merged(std::move(postings), run.from, run.to), writes);
    // A block whose first id changed (or that emptied) leaves its old key behind otherwise.
    if (writes.size() == before || writes[before].first != run.block.key)
      SEARCH_STORE_TRY(txn.erase(postings_tree, run.block.key));
  }
  return {};
}

}  // namespace

std::uint32_t IndexWrites::intern(std::deque<std::string>& names,
                                    std::unordered_map<std::string_view, std::uint32_t>& at, std::string_view name) {
  auto it = at.find(name);
  if (it != at.end()) return it->second;
  const auto n = static_cast<std::uint32_t>(names.size());
  names.emplace_back(name);
  at.emplace(names.back(), n);
  return n;
}

SearchResult<bool> IndexWrites::has_old_form(vellistor::WriteTxn& txn) {
  if (!old_form_) old_form_ = SEARCH_STORE_TRY(txn.root(terms_tree)) != 0;
  return *old_form_;
}

SearchResult<void> IndexWrites::write_counter(vellistor::WriteTxn& txn, std::string_view name, CounterSteps& steps) {
  if (!steps.any) return {};
  auto cur = SEARCH_STORE_TRY(txn.get(meta_tree, name));
  SEARCH_STORE_TRY(txn.insert(meta_tree, name, u64_be(steps.applied_to(cur ? read_u64_be(*cur) : 0))));
  steps = {};
  return {};
}

SearchResult<void> IndexWrites::flush(vellistor::WriteTxn& txn) {
  TARVIK_TRY(write_counter(txn, docs_counter, documents_));
  TARVIK_TRY(write_counter(txn, length_counter, length_));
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
