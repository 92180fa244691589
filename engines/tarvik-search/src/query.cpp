// Queries: the words parsed into terms, their postings scored with BM25 over the store's
// totals, the documents filtered and cut to the best hits with their snippets.

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "store_errors.hpp"
#include "tarvik-core/json/reader.hpp"
#include "tarvik-core/text_util.hpp"
#include "tarvik-core/tokenizer.hpp"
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

SearchResult<std::vector<Posting>> postings_of(const vellistor::ReadTxn& rd, const QueryTerm& term,
                                               const std::optional<std::string>& table_prefix) {
  const std::string prefix = term.prefix ? term.text : join_key(term.text, {});
  std::vector<Posting> out;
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
        out.push_back(std::move(p));
        return out.size() >= max_postings_per_term;
      },
      opts);
  if (!scanned) return std::unexpected(store_failure(scanned.error()));
  return out;
}

double round_to_thousandths(double score) { return std::round(score * 1000.0) / 1000.0; }

// The number of key values of a document, from the JSON array that ends its id.
std::size_t key_values_in_id(std::string_view id) {
  const std::size_t zero = id.find('\0');
  if (zero == std::string_view::npos) return 0;
  auto key = core::parse_json_value(id.substr(zero + 1));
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
      term = core::unicode_lower(word);
    } else {
      auto tokens = core::tokens_of(word);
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
                                                         std::uint64_t limit) const {
  const ParsedQuery q = parse_query(query);
  if (q.terms.empty()) return std::vector<SearchHit>{};

  auto rd = store_.begin_read();
  const double n_docs = static_cast<double>(std::max<std::uint64_t>(TARVIK_TRY(read_counter(rd, docs_counter)), 1));
  const double avgdl = std::max(static_cast<double>(TARVIK_TRY(read_counter(rd, length_counter))) / n_docs, 1.0);
  const std::optional<std::string> table_prefix = table ? std::optional(join_key(*table, {})) : std::nullopt;

  struct Scored {
    double score = 0;
    std::vector<std::string> matched;
  };
  std::unordered_map<std::string, Scored> scored;
  // A document's length is read once per query, however many of its postings are scored.
  std::unordered_map<std::string, double> lengths;
  auto length_of = [&](const std::string& id) -> SearchResult<double> {
    if (auto it = lengths.find(id); it != lengths.end()) return it->second;
    auto v = rd.get(docs_tree, id);
    if (!v) return std::unexpected(store_failure(v.error()));
    double dl = avgdl;
    if (*v)
      if (auto doc = decode_doc(**v)) dl = doc->length;
    lengths.emplace(id, dl);
    return dl;
  };

  for (const QueryTerm& term : q.terms) {
    auto postings = TARVIK_TRY(postings_of(rd, term, table_prefix));
    const double df = static_cast<double>(std::max<std::size_t>(postings.size(), 1));
    const double idf = std::log((n_docs - df + 0.5) / (df + 0.5) + 1.0);
    for (auto& p : postings) {
      const double dl = TARVIK_TRY(length_of(p.id));
      const double f = p.frequency;
      Scored& s = scored[std::move(p.id)];
      s.score += idf * (f * (k1 + 1.0)) / (f + k1 * (1.0 - b + b * dl / avgdl));
      s.matched.push_back(term.text);
    }
  }

  // Candidates in answer order: score (as answered, rounded) descending, then fewer key values
  // first, then id, so that equal hits come out the same each time. Documents are then read in
  // that order only until the limit is filled.
  struct Candidate {
    double score;
    std::size_t key_values;
    const std::string* id;
    Scored* scored;
  };
  std::vector<Candidate> order;
  order.reserve(scored.size());
  // Every document of a table has as many key values as the table has key columns.
  std::unordered_map<std::string_view, std::size_t> key_values_of_table;
  for (auto& [id, s] : scored) {
    std::string_view table_name = std::string_view(id).substr(0, id.find('\0'));
    auto [it, fresh] = key_values_of_table.emplace(table_name, 0);
    if (fresh) it->second = key_values_in_id(id);
    order.push_back({round_to_thousandths(s.score), it->second, &id, &s});
  }
  std::sort(order.begin(), order.end(), [](const Candidate& x, const Candidate& y) {
    // A score that does not compare (NaN) counts as equal.
    if (x.score > y.score) return true;
    if (x.score < y.score) return false;
    if (x.key_values != y.key_values) return x.key_values < y.key_values;
    return *x.id < *y.id;
  });

  const std::size_t wanted = std::clamp(limit, min_hits, max_hits);
  const bool filter_tokens = !q.required.empty() || !q.excluded.empty();
  std::vector<SearchHit> hits;
  for (const Candidate& c : order) {
    if (hits.size() >= wanted) break;
    auto v = rd.get(docs_tree, *c.id);
    if (!v) return std::unexpected(store_failure(v.error()));
    if (!*v) continue;
    Doc doc = TARVIK_TRY(decode_doc(**v));
    if (tenant && doc.tenant != tenant) continue;
    if (filter_tokens) {
      std::unordered_set<std::string> tokens;
      for (const auto& [name, text] : doc.fields)
        for (auto& t : core::tokens_of(text)) tokens.insert(std::move(t));
      if (!std::all_of(q.required.begin(), q.required.end(), [&](const auto& t) { return tokens.contains(t); }))
        continue;
      if (std::any_of(q.excluded.begin(), q.excluded.end(), [&](const auto& t) { return tokens.contains(t); }))
        continue;
    }
    std::vector<std::string>& terms = c.scored->matched;
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    SearchHit hit;
    for (const auto& [name, text] : doc.fields) hit.highlights.emplace(name, highlight_terms(text, terms));
    hit.table = std::move(doc.table);
    hit.key = std::move(doc.key);
    hit.fields = std::move(doc.fields);
    hit.score = c.score;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tarvik::search
