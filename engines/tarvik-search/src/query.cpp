// Queries: the words parsed into terms, their postings scored with BM25 over the store's
// totals, the documents filtered and cut to the best hits with their snippets.

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "length_cache.hpp"
#include "store_errors.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-text/tokenizer.hpp"
#include "tarvik-search/search_index.hpp"
#include "unicode_words.hpp"

namespace tarvik::search {

using vellistor::KeyBound;
using vellistor::ScanOptions;

namespace {

constexpr double k1 = 1.2;
constexpr double b = 0.75;

SearchResult<std::uint64_t> read_counter(const vellistor::ReadTxn& rd, std::string_view name) {
  auto v = rd.get(meta_tree, name);
  if (!v) return std::unexpected(store_failure(v.error()));
  return *v ? read_u64_be(**v) : 0;
}

struct Posting {
  std::string id;
  std::uint32_t frequency = 1;
};

// The postings of the earlier form, one entry each, with the term each was stored under.
SearchResult<std::vector<std::pair<std::string, Posting>>> old_postings_of(const vellistor::ReadTxn& rd,
                                                                         const std::string& prefix,
                                                                         const std::optional<std::string>& table_prefix) {
  std::vector<std::pair<std::string, Posting>> out;
  ScanOptions opts;
  opts.prefix = prefix;
  auto scanned = rd.scan(
      terms_tree, KeyBound::included(prefix), KeyBound::unbounded(),
      [&](vellistor::BytesView key, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
        const std::size_t zero = key.find('\0');
        if (zero == std::string_view::npos) return false;
        std::string_view id = key.substr(zero + 1);
        if (table_prefix && !id.starts_with(*table_prefix)) return false;
        Posting p{std::string(id), 1};
        if (v.is_inline() && v.bytes.size() == 4) {
          const auto* u = reinterpret_cast<const unsigned char*>(v.bytes.data());
          p.frequency = (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
        }
        out.emplace_back(std::string(key.substr(0, zero)), std::move(p));
        return out.size() >= max_postings_per_term;
      },
      opts);
  if (!scanned) return std::unexpected(store_failure(scanned.error()));
  return out;
}

// A term's postings in key order (stored term, then id), the first `max_postings_per_term`.
SearchResult<std::vector<Posting>> postings_of(const vellistor::ReadTxn& rd, const QueryTerm& term,
                                               const std::optional<std::string>& table_prefix) {
  const std::string prefix = term.prefix ? term.text : join_key(term.text, {});
  std::vector<Posting> out;
  const bool old_form = TARVIK_TRY([&]() -> SearchResult<bool> {
    auto root = rd.root(terms_tree);
    if (!root) return std::unexpected(store_failure(root.error()));
    return *root != 0;
  }());
  // Where each stored term's postings begin in `out`, kept only when the earlier form is merged.
  std::vector<std::pair<std::string, std::size_t>> term_starts;
  std::vector<BlockPosting> block;
  std::optional<std::string> unreadable;
  ScanOptions opts;
  opts.prefix = prefix;
  auto scanned = rd.scan(
      postings_tree, KeyBound::included(prefix), KeyBound::unbounded(),
      [&](vellistor::BytesView key, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
        const std::size_t zero = key.find('\0');
        if (zero == std::string_view::npos) return false;
        const std::string_view stored_term = key.substr(0, zero);
        if (old_form && (term_starts.empty() || term_starts.back().first != stored_term))
          term_starts.emplace_back(std::string(stored_term), out.size());
        block.clear();
        bool read;
        if (v.is_inline()) {
          read = decode_postings_block(v.bytes, block);
        } else {
          read = decode_postings_block(TARVIK_TRY(rd.read_value(v)), block);
        }
        if (!read) {
          unreadable = "search index: a block of postings of the word \"" + std::string(stored_term) + "\" does not read";
          return true;
        }
        for (auto& p : block) {
          if (table_prefix && !p.id.starts_with(*table_prefix)) continue;
          out.push_back({std::move(p.id), p.frequency});
          if (out.size() >= max_postings_per_term) return true;
        }
        return false;
      },
      opts);
  if (!scanned) return std::unexpected(store_failure(scanned.error()));
  if (unreadable) return std::unexpected(std::move(*unreadable));
  if (!old_form) return out;

  // A store written in the earlier form may hold a term's postings in both: they are merged in
  // key order, as one form would have given them.
  auto old = TARVIK_TRY(old_postings_of(rd, prefix, table_prefix));
  if (old.empty()) return out;
  std::vector<Posting> all;
  all.reserve(std::min(out.size() + old.size(), max_postings_per_term));
  std::size_t n = 0, o = 0, t = 0;
  while (all.size() < max_postings_per_term && (n < out.size() || o < old.size())) {
    bool take_new = o == old.size();
    if (!take_new && n < out.size()) {
      while (t + 1 < term_starts.size() && term_starts[t + 1].second <= n) ++t;
      const std::string& new_term = term_starts[t].first;
      take_new = new_term < old[o].first || (new_term == old[o].first && out[n].id < old[o].second.id);
    }
    if (take_new) all.push_back(std::move(out[n++]));
    else all.push_back(std::move(old[o++].second));
  }
  return all;
}

double round_to_thousandths(double score) { return std::round(score * 1000.0) / 1000.0; }

// The number of key values of a document, from the JSON array that ends its id.
std::size_t key_values_in_id(std::string_view id) {
  const std::size_t zero = id.find('\0');
  if (zero == std::string_view::npos) return 0;
  auto key = json::parse_json_value(id.substr(zero + 1));
  return key && key->is_array() ? key->as_array().size() : 0;
}

}  // namespace

ParsedQuery parse_query(std::string_view query) {
  ParsedQuery q;
  for (std::string_view word : split_white(query)) {
    bool excluded = false, required = false;
    if (word.front() == '-') excluded = true;
    else if (word.front() == '+') required = true;
    if (excluded || required) word.remove_prefix(1);
    const bool prefix = word.ends_with('*');
    while (word.ends_with('*')) word.remove_suffix(1);
    std::string term;
    if (prefix) {
      term = text::unicode_lower(word);
    } else {
      auto tokens = text::tokens_of(word);
      if (!tokens.empty()) term = std::move(tokens.front());
    }
    if (term.empty()) continue;
    if (excluded) {
      q.excluded.push_back(std::move(term));
      continue;
    }
    if (required) q.required.push_back(term);
    q.terms.push_back({std::move(term), prefix});
  }
  return q;
}

SearchResult<std::vector<SearchHit>> SearchIndex::search(std::string_view query,
                                                         const std::optional<std::string>& table,
                                                         const std::optional<std::string>& tenant,
                                                         std::uint64_t limit,
                                                         const HitVisibility& visible) const {
  const ParsedQuery q = parse_query(query);
  if (q.terms.empty()) return std::vector<SearchHit>{};

  auto rd = store_.begin_read();
  const std::uint64_t generation = rd.generation();
  const double n_docs = static_cast<double>(std::max<std::uint64_t>(TARVIK_TRY(read_counter(rd, docs_counter)), 1));
  const double avgdl = std::max(static_cast<double>(TARVIK_TRY(read_counter(rd, length_counter))) / n_docs, 1.0);
  const std::optional<std::string> table_prefix = table ? std::optional(join_key(*table, {})) : std::nullopt;

  // The distinct texts of the query terms; a document's matched terms are kept as their numbers.
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> text_of_term;
  for (const QueryTerm& term : q.terms) {
    auto it = std::find(texts.begin(), texts.end(), term.text);
    text_of_term.push_back(static_cast<std::uint32_t>(it - texts.begin()));
    if (it == texts.end()) texts.push_back(term.text);
  }

  // The scored documents in id order, each with the query texts it matched (`words` 64-bit
  // words of bits each, in `masks`). A term's postings come in id order (a prefix term's are
  // put in it), so each term is merged into them without looking documents up one by one.
  struct Scored {
    std::string_view id;  // into the postings, which live as long as the query
    double score = 0;
    double length = 0;
  };
  const std::size_t words = (texts.size() + 63) / 64;
  std::vector<Scored> scored, merged;
  std::vector<std::uint64_t> masks, merged_masks;
  std::vector<std::vector<Posting>> postings_by_term;
  postings_by_term.reserve(q.terms.size());

  const auto cached = lengths_->entries_for(generation);
  detail::LengthCache::Entries read;  // lengths the cache lacked, kept for later queries
  for (std::size_t t = 0; t < q.terms.size(); ++t) {
    std::vector<Posting>& postings = postings_by_term.emplace_back(TARVIK_TRY(postings_of(rd, q.terms[t], table_prefix)));
    const double df = static_cast<double>(std::max<std::size_t>(postings.size(), 1));
    const double idf = std::log((n_docs - df + 0.5) / (df + 0.5) + 1.0);
    // Stable, so that a document's postings under several stored terms add up in key order.
    if (q.terms[t].prefix)
      std::stable_sort(postings.begin(), postings.end(), [](const Posting& x, const Posting& y) { return x.id < y.id; });

    detail::LengthCursor cursor(cached.get());
    const std::size_t first_read = read.size();
    auto length_of = [&](std::string_view id) -> SearchResult<double> {
      detail::LengthCache::Length length;
      if (const auto* e = cursor.find(id)) {
        length = e->length;
      } else {
        auto v = rd.get(docs_tree, id);
        if (!v) return std::unexpected(store_failure(v.error()));
        if (*v)
          if (auto doc = decode_doc(**v)) length = doc->length;
        read.push_back({std::string(id), length});
      }
      return length ? static_cast<double>(*length) : avgdl;
    };

    merged.clear();
    merged_masks.clear();
    merged.reserve(scored.size() + postings.size());
    merged_masks.reserve(masks.size() + postings.size() * words);
    std::size_t i = 0, j = 0;
    while (i < scored.size() || j < postings.size()) {
      if (j == postings.size() || (i < scored.size() && scored[i].id < postings[j].id)) {
        merged.push_back(scored[i]);
        merged_masks.insert(merged_masks.end(), masks.begin() + static_cast<std::ptrdiff_t>(i * words),
                            masks.begin() + static_cast<std::ptrdiff_t>((i + 1) * words));
        ++i;
        continue;
      }
      Scored s;
      if (i < scored.size() && scored[i].id == postings[j].id) {
        s = scored[i];
        merged_masks.insert(merged_masks.end(), masks.begin() + static_cast<std::ptrdiff_t>(i * words),
                            masks.begin() + static_cast<std::ptrdiff_t>((i + 1) * words));
        ++i;
      } else {
        s.id = postings[j].id;
        s.length = TARVIK_TRY(length_of(s.id));
        merged_masks.insert(merged_masks.end(), words, 0);
      }
      for (; j < postings.size() && postings[j].id == s.id; ++j) {
        const double f = postings[j].frequency;
        s.score += idf * (f * (k1 + 1.0)) / (f + k1 * (1.0 - b + b * s.length / avgdl));
      }
      merged_masks[(merged.size() * words) + text_of_term[t] / 64] |= std::uint64_t{1} << (text_of_term[t] % 64);
      merged.push_back(s);
    }
    std::swap(scored, merged);
    std::swap(masks, merged_masks);
    // Each term's reads are in id order, and a document is read once per query; the runs of
    // the terms are put together in order before the cache takes them.
    if (first_read > 0 && read.size() > first_read)
      std::inplace_merge(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(first_read), read.end(),
                         [](const auto& x, const auto& y) { return x.id < y.id; });
  }
  lengths_->store(generation, read);

  // Candidates in answer order: score (as answered, rounded) descending, then fewer key values
  // first, then id, so that equal hits come out the same each time. Only as many are put in
  // order as the hits need, since documents are then read in that order until the limit fills.
  struct Candidate {
    double score;
    std::size_t key_values;
    std::uint32_t slot;
  };
  std::vector<Candidate> order;
  order.reserve(scored.size());
  // Every document of a table has as many key values as the table has key columns.
  std::unordered_map<std::string_view, std::size_t> key_values_of_table;
  for (std::uint32_t i = 0; i < scored.size(); ++i) {
    const std::string_view id = scored[i].id;
    std::string_view table_name = id.substr(0, id.find('\0'));
    auto [it, fresh] = key_values_of_table.emplace(table_name, 0);
    if (fresh) it->second = key_values_in_id(id);
    order.push_back({round_to_thousandths(scored[i].score), it->second, i});
  }
  auto before = [&](const Candidate& x, const Candidate& y) {
    // A score that does not compare (NaN) counts as equal.
    if (x.score > y.score) return true;
    if (x.score < y.score) return false;
    if (x.key_values != y.key_values) return x.key_values < y.key_values;
    return scored[x.slot].id < scored[y.slot].id;
  };

  const std::size_t wanted = std::clamp(limit, min_hits, max_hits);
  const bool filter_tokens = !q.required.empty() || !q.excluded.empty();
  std::vector<SearchHit> hits;
  std::vector<std::uint32_t> hit_slots;
  std::size_t ordered = 0;
  for (std::size_t at = 0; at < order.size() && hits.size() < wanted; ++at) {
    if (at == ordered) {
      // The next run of candidates, in order; a run stays short while few are passed over.
      const std::size_t run = std::min(order.size() - ordered, std::max<std::size_t>(2 * (wanted - hits.size()), 32));
      std::partial_sort(order.begin() + static_cast<std::ptrdiff_t>(ordered),
                        order.begin() + static_cast<std::ptrdiff_t>(ordered + run), order.end(), before);
      ordered += run;
    }
    const Candidate& c = order[at];
    auto v = rd.get(docs_tree, scored[c.slot].id);
    if (!v) return std::unexpected(store_failure(v.error()));
    if (!*v) continue;
    Doc doc = TARVIK_TRY(decode_doc(**v));
    if (tenant && doc.tenant != tenant) continue;
    if (filter_tokens) {
      std::unordered_set<std::string> tokens;
      for (const auto& [name, text] : doc.fields)
        for (auto& t : text::tokens_of(text)) tokens.insert(std::move(t));
      if (!std::all_of(q.required.begin(), q.required.end(), [&](const auto& t) { return tokens.contains(t); }))
        continue;
      if (std::any_of(q.excluded.begin(), q.excluded.end(), [&](const auto& t) { return tokens.contains(t); }))
        continue;
    }
    if (visible && !TARVIK_TRY(visible(doc.table, doc.key))) continue;
    SearchHit hit;
    hit.table = std::move(doc.table);
    hit.key = std::move(doc.key);
    hit.fields = std::move(doc.fields);
    hit.score = c.score;
    hits.push_back(std::move(hit));
    hit_slots.push_back(c.slot);
  }

  // The snippets mark the terms each hit matched.
  for (std::size_t h = 0; h < hits.size(); ++h) {
    std::vector<std::string> terms;
    for (std::size_t t = 0; t < texts.size(); ++t)
      if (masks[hit_slots[h] * words + t / 64] >> (t % 64) & 1) terms.emplace_back(texts[t]);
    std::sort(terms.begin(), terms.end());
    for (const auto& [name, text] : hits[h].fields) hits[h].highlights.emplace(name, highlight_terms(text, terms));
  }
  return hits;
}

}  // namespace tarvik::search
