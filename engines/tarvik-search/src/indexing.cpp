// Writing and removing documents, definitions and batches of rows and changes.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "document_tokens.hpp"
#include "index_writes.hpp"
#include "store_errors.hpp"
#include "tarvik-text/tokenizer.hpp"
#include "tarvik-search/search_index.hpp"

namespace tarvik::search {

using vellistor::KeyBound;
using vellistor::ScanOptions;

namespace {

// A stored document that does not read leaves its postings unknown: the row it belongs to is
// skipped and reported, and nothing of it has been written when that is found.
struct Removal {
  bool removed = false;
  std::optional<std::string> unreadable;
};

SearchResult<Removal> remove_stored(vellistor::WriteTxn& txn, std::string_view id, detail::IndexWrites& writes) {
  auto stored = SEARCH_STORE_TRY(txn.get(docs_tree, id));
  if (!stored) return Removal{};
  auto doc = decode_doc(*stored);
  if (!doc) return Removal{false, std::move(doc.error())};
  const bool old_form = TARVIK_TRY(writes.has_old_form(txn));
  const std::uint32_t doc_number = writes.document(id);
  std::unordered_set<std::string> seen;
  for (const auto& [name, text] : doc->fields)
    for (auto& token : text::tokens_of(text)) {
      // A posting too long for the store was never written.
      if (token.size() + 1 + id.size() > vellistor::kMaxKey) continue;
      if (!seen.insert(token).second) continue;
      if (old_form) SEARCH_STORE_TRY(txn.erase(terms_tree, join_key(token, id)));
      writes.remove(writes.term(token), doc_number);
    }
  SEARCH_STORE_TRY(txn.erase(docs_tree, id));
  writes.count_document(-1, -static_cast<std::int64_t>(doc->length));
  return Removal{true, std::nullopt};
}

std::string row_label(const Doc& doc) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& v : doc.key) w.value(v);
  w.end_array();
  return "the row " + std::move(w).take() + " of table \"" + doc.table + "\"";
}

}  // namespace

SearchResult<bool> SearchIndex::remove_document(vellistor::WriteTxn& txn, std::string_view id) {
  detail::IndexWrites writes;
  auto r = TARVIK_TRY(remove_stored(txn, id, writes));
  if (r.unreadable) return std::unexpected(std::move(*r.unreadable));
  TARVIK_TRY(writes.flush(txn));
  return r.removed;
}

namespace {

// Gathers a document's postings from its tokens; a posting whose key would pass the page
// store's limit is left out and named in `*skipped`.
void put_postings(std::string_view id, const Doc& doc, const std::vector<std::string>& tokens,
                  detail::IndexWrites& writes, std::optional<std::string>* skipped) {
  const std::uint32_t doc_number = writes.document(id);
  std::vector<std::uint32_t> terms;
  terms.reserve(tokens.size());
  for (const auto& token : tokens) {
    if (token.size() + 1 + id.size() > vellistor::kMaxKey) {
      if (skipped)
        *skipped = "a word of " + std::to_string(token.size()) + " bytes in " + row_label(doc) +
                   " is too long to index; the row is indexed without it";
      continue;
    }
    terms.push_back(writes.term(token));
  }
  std::sort(terms.begin(), terms.end());
  for (std::size_t i = 0; i < terms.size();) {
    std::size_t j = i + 1;
    while (j < terms.size() && terms[j] == terms[i]) ++j;
    writes.put(terms[i], doc_number, static_cast<std::uint32_t>(j - i));
    i = j;
  }
}

SearchResult<void> write_document(vellistor::WriteTxn& txn, std::string_view id, const Doc& doc,
                                  detail::IndexWrites& writes) {
  SEARCH_STORE_TRY(txn.insert(docs_tree, id, encode_doc(doc)));
  writes.count_document(1, static_cast<std::int64_t>(doc.length));
  return {};
}

// Takes the row's earlier document off and puts the new one in, its postings gathered in
// `writes`. A row that cannot be stored (its id passes the key limit, or its earlier document
// does not read) is skipped and named in `problem`; false then.
SearchResult<bool> replace_document(vellistor::WriteTxn& txn, const std::string& id, const detail::TokenizedDoc& d,
                                    std::optional<std::string>& problem, detail::IndexWrites& writes) {
  const Doc& doc = d.doc;
  if (id.size() > vellistor::kMaxKey) {
    problem = row_label(doc) + " has a key of " + std::to_string(id.size()) + " bytes, over the " +
              std::to_string(vellistor::kMaxKey) + "-byte limit; it is not indexed";
    return false;
  }
  auto removal = TARVIK_TRY(remove_stored(txn, id, writes));
  if (removal.unreadable) {
    problem = *removal.unreadable + " (" + row_label(doc) + " is not indexed)";
    return false;
  }
  put_postings(id, doc, d.tokens, writes, &problem);
  TARVIK_TRY(write_document(txn, id, doc, writes));
  return true;
}

// Whether any table of the changes has an index, in `configs` or, created since they were
// read, in the store.
SearchResult<bool> indexes_any_table(const vellistor::Store& store,
                                     const std::map<std::string, IndexConfig, std::less<>>& configs,
                                     const std::vector<IndexChange>& changes) {
  std::unordered_set<std::string_view> tables;
  for (const auto& c : changes) {
    if (configs.contains(c.table)) return true;
    tables.insert(c.table);
  }
  auto rd = store.begin_read();
  for (auto table : tables) {
    auto v = rd.get(configs_tree, table);
    if (!v) return std::unexpected(store_failure(v.error()));
    if (*v) return true;
  }
  return false;
}

}  // namespace

SearchResult<void> SearchIndex::add_document(vellistor::WriteTxn& txn, std::string_view id, const Doc& doc,
                                             std::optional<std::string>* skipped) {
  detail::IndexWrites writes;
  std::vector<std::string> tokens;
  for (const auto& [name, text] : doc.fields)
    for (auto& token : text::tokens_of(text)) tokens.push_back(std::move(token));
  put_postings(id, doc, tokens, writes, skipped);
  TARVIK_TRY(write_document(txn, id, doc, writes));
  return writes.flush(txn);
}

SearchResult<void> SearchIndex::create_index(const IndexConfig& config) {
  if (config.fields.empty() || config.key_columns.empty())
    return std::unexpected(std::string("an index needs fields to search and the table's key columns"));
  std::lock_guard lk(passed_mu_);
  auto txn = TARVIK_TRY(begin_write());
  SEARCH_STORE_TRY(txn.insert(configs_tree, config.table, encode_index_config(config)));
  if (passed_) SEARCH_STORE_TRY(txn.insert(meta_tree, checkpoint_counter, u64_be(passed_.load())));
  TARVIK_TRY(commit(txn));
  passed_ = 0;
  passed_changes_ = 0;
  return {};
}

SearchResult<std::uint64_t> SearchIndex::drop_index(std::string_view table) {
  // Its documents go in several transactions before the definition does: marked as being
  // built meanwhile, an index whose drop is cut short is built whole again afterwards rather
  // than left with part of its rows.
  build_started(table);
  const CountedBuild counted(*this, std::string(table));
  TARVIK_TRY(mark_building(table));
  const std::uint64_t removed = TARVIK_TRY(clear_documents(table));
  auto txn = TARVIK_TRY(begin_write());
  SEARCH_STORE_TRY(txn.erase(configs_tree, table));
  TARVIK_TRY(commit(txn));
  return removed;
}

namespace {

SearchResult<std::vector<std::string>> table_document_ids(const vellistor::Store& store, std::string_view table) {
  std::vector<std::string> ids;
  auto rd = store.begin_read();
  const std::string prefix = join_key(table, {});
  ScanOptions opts;
  opts.prefix = prefix;
  auto scanned = rd.scan(docs_tree, KeyBound::included(prefix), KeyBound::unbounded(),
                         [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                           ids.emplace_back(key);
                           return false;
                         },
                         opts);
  if (!scanned) return std::unexpected(store_failure(scanned.error()));
  return ids;
}

// The row a document was made from, as far as the document holds it, under the names the
// columns have now. Keys are set last: a key column that is also a field keeps its value's
// type rather than the field's text.
json::JsonValue row_of_document(const Doc& doc, const IndexConfig& before,
                                const std::map<std::string, std::string, std::less<>>& renamed) {
  auto now = [&](const std::string& name) -> const std::string& {
    auto it = renamed.find(name);
    return it == renamed.end() ? name : it->second;
  };
  json::JsonObject row;
  for (const auto& [name, text] : doc.fields) row.set(now(name), json::JsonValue(text));
  if (before.tenant_column && doc.tenant) row.set(now(*before.tenant_column), json::JsonValue(*doc.tenant));
  for (std::size_t i = 0; i < before.key_columns.size() && i < doc.key.size(); ++i)
    row.set(now(before.key_columns[i]), doc.key[i]);
  return json::JsonValue(std::move(row));
}

std::vector<std::string_view> sorted_texts(const Doc& doc) {
  std::vector<std::string_view> out;
  for (const auto& [name, text] : doc.fields) out.push_back(text);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SearchResult<IndexedBatch> SearchIndex::redefine_index(const IndexConfig& before, const IndexConfig& after,
                                                       const std::map<std::string, std::string, std::less<>>& renamed) {
  if (after.fields.empty() || after.key_columns.empty())
    return std::unexpected(std::string("an index needs fields to search and the table's key columns"));
  IndexedBatch out;
  const auto ids = TARVIK_TRY(table_document_ids(store_, before.table));
  for (std::size_t from = 0; from < ids.size(); from += clear_batch) {
    const std::size_t to = std::min(ids.size(), from + clear_batch);
    std::vector<std::string> touched;
    detail::IndexWrites writes;
    auto txn = TARVIK_TRY(begin_write());
    for (std::size_t i = from; i < to; ++i) {
      const std::string& id = ids[i];
      auto stored = SEARCH_STORE_TRY(txn.get(docs_tree, id));
      if (!stored) continue;
      auto doc = decode_doc(*stored);
      if (!doc) {
        out.problem = doc.error();
        continue;
      }
      const auto made = detail::build_tokenized_document(after, row_of_document(*doc, before, renamed));
      std::string next_id = document_id(after.table, made.doc.key);
      touched.push_back(id);
      ++out.count;
      // Columns that only took new names leave every word where it was: the record alone changes.
      if (next_id == id && made.doc.length == doc->length && sorted_texts(made.doc) == sorted_texts(*doc)) {
        SEARCH_STORE_TRY(txn.insert(docs_tree, id, encode_doc(made.doc)));
        continue;
      }
      if (next_id != id) {
        auto removal = TARVIK_TRY(remove_stored(txn, id, writes));
        if (removal.unreadable) out.problem = *removal.unreadable;
        touched.push_back(next_id);
      }
      TARVIK_TRY(replace_document(txn, next_id, made, out.problem, writes));
    }
    TARVIK_TRY(writes.flush(txn));
    TARVIK_TRY(commit(txn, touched));
  }
  auto txn = TARVIK_TRY(begin_write());
  if (after.table != before.table) SEARCH_STORE_TRY(txn.erase(configs_tree, before.table));
  SEARCH_STORE_TRY(txn.insert(configs_tree, after.table, encode_index_config(after)));
  TARVIK_TRY(commit(txn));
  return out;
}

SearchResult<std::uint64_t> SearchIndex::clear_documents(std::string_view table) {
  return remove_documents_except(table, {});
}

SearchResult<std::uint64_t> SearchIndex::remove_documents_except(std::string_view table,
                                                                 const std::unordered_set<std::string>& kept) {
  auto ids = TARVIK_TRY(table_document_ids(store_, table));
  if (!kept.empty()) std::erase_if(ids, [&](const std::string& id) { return kept.contains(id); });
  for (std::size_t from = 0; from < ids.size(); from += clear_batch) {
    auto txn = TARVIK_TRY(begin_write());
    const std::size_t to = std::min(ids.size(), from + clear_batch);
    detail::IndexWrites writes;
    for (std::size_t i = from; i < to; ++i) {
      auto r = TARVIK_TRY(remove_stored(txn, ids[i], writes));
      if (r.unreadable) return std::unexpected(std::move(*r.unreadable));
    }
    TARVIK_TRY(writes.flush(txn));
    TARVIK_TRY(commit(txn, {ids.begin() + static_cast<std::ptrdiff_t>(from), ids.begin() + static_cast<std::ptrdiff_t>(to)}));
  }
  return ids.size();
}

SearchResult<IndexedBatch> SearchIndex::index_rows(const IndexConfig& config, const std::vector<json::JsonValue>& rows,
                                                   const std::function<bool()>& stopped) {
  IndexedBatch out;
  out.count = rows.size();
  std::vector<std::string> touched;
  touched.reserve(rows.size());
  // The batch's postings go in together, term by term: the rows share the terms' blocks, and
  // put one row at a time, each block would be rewritten again and again. A row whose id comes
  // twice is taken off and put again in the gathered postings, the later put winning.
  detail::IndexWrites writes;
  auto txn = TARVIK_TRY(begin_write());
  for (const auto& row : rows) {
    if (stopped && stopped()) return std::unexpected(std::string(indexing_stopped_text));
    const auto doc = detail::build_tokenized_document(config, row);
    std::string id = document_id(config.table, doc.doc.key);
    TARVIK_TRY(replace_document(txn, id, doc, out.problem, writes));
    touched.push_back(std::move(id));
  }
  TARVIK_TRY(writes.flush(txn));
  TARVIK_TRY(commit(txn, touched));
  return out;
}

SearchResult<IndexedBatch> SearchIndex::apply_change(const std::map<std::string, IndexConfig, std::less<>>& configs,
                                                     const std::vector<IndexChange>& changes) {
  IndexedBatch out;
  if (changes.empty()) return out;
  std::lock_guard lk(passed_mu_);
  if (passed_changes_ + changes.size() < max_changes_passed_unstored &&
      !TARVIK_TRY(indexes_any_table(store_, configs, changes))) {
    passed_ = changes.back().seq;
    passed_changes_ += changes.size();
    return out;
  }
  std::vector<std::string> touched;
  detail::IndexWrites writes;
  auto txn = TARVIK_TRY(begin_write());
  for (const auto& c : changes) {
    auto cfg = configs.find(c.table);
    if (cfg == configs.end() || !c.row) continue;
    const bool put = c.op == "insert" || c.op == "update";
    if (!put && c.op != "delete") continue;
    const auto doc = detail::build_tokenized_document(cfg->second, *c.row);
    const std::string id = document_id(c.table, doc.doc.key);
    touched.push_back(id);
    if (!put) {
      auto removal = TARVIK_TRY(remove_stored(txn, id, writes));
      if (removal.unreadable) out.problem = *removal.unreadable;
      ++out.count;
      continue;
    }
    // An update that moves the row to another key leaves no document behind under the old one.
    if (c.op == "update" && c.old_row) {
      const std::string old_id = document_id(c.table, key_values(cfg->second, *c.old_row));
      if (old_id != id) {
        touched.push_back(old_id);
        auto removal = TARVIK_TRY(remove_stored(txn, old_id, writes));
        if (removal.unreadable) out.problem = *removal.unreadable;
      }
    }
    if (TARVIK_TRY(replace_document(txn, id, doc, out.problem, writes))) ++out.count;
  }
  TARVIK_TRY(writes.flush(txn));
  SEARCH_STORE_TRY(txn.insert(meta_tree, checkpoint_counter, u64_be(changes.back().seq)));
  TARVIK_TRY(commit(txn, touched));
  passed_ = 0;
  passed_changes_ = 0;
  return out;
}

}  // namespace tarvik::search
