#pragma once

// SearchIndex: one database's full-text search store (layout in records.hpp), shared by every
// request and task that uses it. Besides the page store's handle it keeps the documents'
// lengths of the latest generation it has seen, which only shortens queries: every answer is
// what the store holds.
//
// Every write operation is one or more complete write transactions that wait for the store's
// writer slot without a deadline, so a reader never sees a document without its postings or
// the counters that count it. Reads run on one snapshot each and never wait.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarvik-search/records.hpp"
#include "vellistor/store.hpp"

namespace tarvik::search {

namespace detail {
class LengthCache;
}

// One change-feed entry as the indexes take it. `row` is the new row of an insert or update and
// the old row of a delete; `old_row` is an update's row before it, so that an update that
// changes the key can take the document off its old id.
struct IndexChange {
  std::string table;
  std::string op;  // "insert", "update" and "delete" are acted on; any other op is passed over
  std::uint64_t seq = 0;
  std::optional<json::JsonValue> row;
  std::optional<json::JsonValue> old_row;
};

struct IndexStatus {
  IndexConfig config;
  std::uint64_t documents = 0;
};

// What a batch of rows or changes did. Rows that could not be indexed are skipped rather than
// failing the batch, so that one row never stalls a build or the follower; `problem` tells the
// last of them.
struct IndexedBatch {
  std::uint64_t count = 0;
  std::optional<std::string> problem;
};

struct SearchHit {
  std::string table;
  std::vector<json::JsonValue> key;
  double score = 0;
  std::map<std::string, std::string> highlights;
  std::map<std::string, std::string> fields;
};

// Whether the caller may read the row a document was made from. A document it may not read is
// passed over as one of another tenant is, so that the hits still fill up to the limit with
// rows it may read; an error ends the query with it.
using HitVisibility = std::function<SearchResult<bool>(std::string_view table, const std::vector<json::JsonValue>& key)>;

// Hits are kept between these whatever the caller asks for.
inline constexpr std::uint64_t min_hits = 1;
inline constexpr std::uint64_t max_hits = 200;
// A query term collects at most this many postings, the first in key order.
inline constexpr std::size_t max_postings_per_term = 100000;
// Documents removed per write transaction when a table's documents are cleared.
inline constexpr std::size_t clear_batch = 500;
// A batch of changes to tables without an index is passed over without writing the store (its
// commit would cost a flush of the device and change nothing a query sees); the checkpoint is
// written at the latest once this many such changes were passed over since it last was, which
// bounds what a restart reads again.
inline constexpr std::uint64_t max_changes_passed_unstored = 10000;

inline constexpr std::string_view indexing_stopped_text = "indexing stopped";

class SearchIndex {
 public:
  explicit SearchIndex(vellistor::Store store);

  // Opens the store file at `path`, creating it (and an empty store) when it does not exist.
  static SearchResult<std::shared_ptr<SearchIndex>> open(const std::string& path);

  vellistor::Store& store() { return store_; }

  // ---- reads ----
  // The last change the indexes have taken in: the stored checkpoint, or the later position a
  // pass over changes to unindexed tables reached without storing it.
  SearchResult<std::uint64_t> checkpoint() const;
  SearchResult<std::optional<IndexConfig>> index_config(std::string_view table) const;
  // In byte order of table name.
  SearchResult<std::vector<IndexConfig>> indexes() const;
  SearchResult<std::vector<IndexStatus>> index_statuses() const;

  // ---- writes that own their transactions ----
  // Stores the value as is: callers that must never move it backwards compare first.
  SearchResult<void> set_checkpoint(std::uint64_t seq);
  // Stores or replaces the table's definition; its documents stay as they are. A position
  // passed without being stored is stored with it, so that after a restart no change that was
  // passed over while the table had no index is applied to it.
  SearchResult<void> create_index(const IndexConfig& config);
  // The table's documents, then its definition; the number of documents removed.
  SearchResult<std::uint64_t> drop_index(std::string_view table);
  // Every document of the table, at most `clear_batch` per transaction.
  SearchResult<std::uint64_t> clear_documents(std::string_view table);
  // Carries an index over a change of its table's definition: `after` is `before` with columns
  // renamed (`renamed`, old name to new), columns it no longer lists, or another table name.
  // Each stored document is turned back into the row it was made from and made again under
  // `after`, so the table is not read; at most `clear_batch` documents per transaction, and the
  // definition last, so that a run cut short is finished by running it again. A document that
  // does not read is left as it is and named in `problem`.
  SearchResult<IndexedBatch> redefine_index(const IndexConfig& before, const IndexConfig& after,
                                            const std::map<std::string, std::string, std::less<>>& renamed);
  // The table's documents whose ids `kept` does not hold, at most `clear_batch` per
  // transaction: after its rows were indexed again in place, those of rows that are gone.
  SearchResult<std::uint64_t> remove_documents_except(std::string_view table,
                                                      const std::unordered_set<std::string>& kept);
  // One transaction for the page; `count` is the number of rows given. When `stopped` says so
  // between two rows, nothing of the page is written and the answer is `indexing_stopped_text`:
  // a long page would otherwise hold a server's stop for its whole time.
  SearchResult<IndexedBatch> index_rows(const IndexConfig& config, const std::vector<json::JsonValue>& rows,
                                        const std::function<bool()>& stopped = {});
  // One transaction for the batch, which also moves the checkpoint to the last change's seq;
  // `count` is the number of inserts, updates and deletes done. An empty batch writes nothing,
  // and neither does one whose tables have no index (checked in the store as well as in
  // `configs`): it moves only the position checkpoint() tells, up to
  // `max_changes_passed_unstored` changes past the stored one. A restart takes the indexes
  // back to the stored checkpoint, and passes over those changes again.
  SearchResult<IndexedBatch> apply_change(const std::map<std::string, IndexConfig, std::less<>>& configs,
                                          const std::vector<IndexChange>& changes);

  // ---- definitions ----
  // Held by a pass that follows the change log, from its read of the definitions to its last
  // write, and by every change made to them beside such a pass (an index made, dropped or
  // built again). A pass acts on the definitions as it read them: one made meanwhile would be
  // taken away with a table the log drops before it, and one dropped meanwhile brought back.
  std::unique_lock<std::mutex> hold_definitions() { return std::unique_lock(definitions_mu_); }

  // ---- builds ----
  // A build stands in its table's stored definition ("building") until it ends, so that one
  // cut short by the end of the process is found and made again afterwards; the builds running
  // in this process are counted by table, which tells those marks apart from live ones.
  // Counts a build of the table as running here.
  void build_started(std::string_view table);
  // The same, unless a build of the table runs here already: false then, nothing counted.
  bool build_started_if_none(std::string_view table);
  // Sets the mark on the table's stored definition (nothing when it has none or has it).
  SearchResult<void> mark_building(std::string_view table);
  // Counts a build off; when it was the table's last one here and `finished`, the mark is
  // taken off the stored definition.
  SearchResult<void> build_ended(std::string_view table, bool finished);
  class CountedBuild;

  // ---- inside a write transaction the caller holds ----
  // Adds the signed delta to a "meta" counter, never storing less than 0.
  static SearchResult<void> add_to_counter(vellistor::WriteTxn& txn, std::string_view name, std::int64_t delta);
  // Writes the postings, the document and the counters; does not look for an earlier document,
  // so callers remove first. A posting whose key would pass the page store's key limit is left
  // out (the word still counts in the length) and named in `*skipped`.
  static SearchResult<void> add_document(vellistor::WriteTxn& txn, std::string_view id, const Doc& doc,
                                         std::optional<std::string>* skipped = nullptr);
  // Takes the stored document off with the postings of its stored text; false when none was.
  static SearchResult<bool> remove_document(vellistor::WriteTxn& txn, std::string_view id);

  // ---- query ----
  // Without `visible`, every document of the tenant (all of them without one) may be a hit.
  SearchResult<std::vector<SearchHit>> search(std::string_view query, const std::optional<std::string>& table,
                                              const std::optional<std::string>& tenant, std::uint64_t limit,
                                              const HitVisibility& visible = {}) const;

 private:
  SearchResult<vellistor::WriteTxn> begin_write();
  // Commits and tells the length cache which documents the transaction wrote or removed.
  SearchResult<void> commit(vellistor::WriteTxn& txn, const std::vector<std::string>& touched = {});

  mutable vellistor::Store store_;
  std::shared_ptr<detail::LengthCache> lengths_;
  // Held by every write of the checkpoint and by the look that passes a batch over, so that an
  // index created meanwhile is either seen by the look or stores the position before it.
  mutable std::mutex passed_mu_;
  // The position past the stored checkpoint, 0 when none; read without the lock.
  std::atomic<std::uint64_t> passed_{0};
  std::uint64_t passed_changes_ = 0;
  std::mutex definitions_mu_;
  // Builds running in this process, by table. Held across the write that takes a mark off, so
  // that a build starting meanwhile puts its own mark after it.
  mutable std::mutex builds_mu_;
  std::map<std::string, std::uint32_t, std::less<>> builds_;
};

// A build its caller counted as running (build_started, build_started_if_none) until end();
// one that unwinds is counted off and leaves its mark, which tells it was cut short.
class SearchIndex::CountedBuild {
 public:
  CountedBuild(SearchIndex& index, std::string table) : index_(index), table_(std::move(table)) {}
  CountedBuild(const CountedBuild&) = delete;
  CountedBuild& operator=(const CountedBuild&) = delete;
  ~CountedBuild() {
    if (open_) (void)index_.build_ended(table_, false);
  }
  SearchResult<void> end(bool finished) {
    open_ = false;
    return index_.build_ended(table_, finished);
  }

 private:
  SearchIndex& index_;
  std::string table_;
  bool open_ = true;
};

// The document of a row (a JSON object of column to value) under an index definition, and the
// row's key values alone (null for a key column the row lacks).
Doc build_document(const IndexConfig& config, const json::JsonValue& row);
std::vector<json::JsonValue> key_values(const IndexConfig& config, const json::JsonValue& row);

// The parsed query: terms scored (with their prefix flag), terms required, terms excluded.
struct QueryTerm {
  std::string text;
  bool prefix = false;
};
struct ParsedQuery {
  std::vector<QueryTerm> terms;
  std::vector<std::string> required;
  std::vector<std::string> excluded;
};
ParsedQuery parse_query(std::string_view query);

// HTML snippets of the search answer.
bool word_matches(const std::vector<std::string>& terms, std::string_view word);
std::string highlight_terms(std::string_view text, const std::vector<std::string>& terms);
std::string html_escape(std::string_view text);

}  // namespace tarvik::search
