// Opening the store, its counters and the definitions it keeps.

#include <filesystem>

#include "length_cache.hpp"
#include "store_errors.hpp"
#include "tarvik-search/search_index.hpp"

namespace tarvik::search {

using vellistor::KeyBound;
using vellistor::ScanOptions;

SearchIndex::SearchIndex(vellistor::Store store)
    : store_(std::move(store)), lengths_(std::make_shared<detail::LengthCache>()) {}

SearchResult<std::shared_ptr<SearchIndex>> SearchIndex::open(const std::string& path) {
  std::error_code ec;
  // The error_code overload answers false instead of throwing when the lookup fails.
  const bool exists = std::filesystem::exists(path, ec);
  auto store = exists ? vellistor::Store::open_path(path) : vellistor::Store::create_path(path);
  if (!store) return std::unexpected(store_failure(store.error()));
  return std::make_shared<SearchIndex>(std::move(*store));
}

SearchResult<vellistor::WriteTxn> SearchIndex::begin_write() {
  auto w = store_.begin_write();
  if (!w) return std::unexpected(store_failure(w.error()));
  return std::move(*w);
}

// The length cache moves on only after the commit has succeeded, from the generation the
// transaction held before it to the one it produced. A failed commit returns early and leaves the
// cache as it was.
SearchResult<void> SearchIndex::commit(vellistor::WriteTxn& txn, const std::vector<std::string>& touched) {
  const std::uint64_t from = txn.generation();
  SEARCH_STORE_TRY(txn.commit());
  lengths_->advance(from, txn.committed_generation(), touched);
  return {};
}

// A non-zero position in memory wins over the stored counter; 0 stands for none, and a store
// without the counter also answers 0.
SearchResult<std::uint64_t> SearchIndex::checkpoint() const {
  if (const std::uint64_t passed = passed_.load()) return passed;
  auto rd = store_.begin_read();
  auto v = rd.get(meta_tree, checkpoint_counter);
  if (!v) return std::unexpected(store_failure(v.error()));
  return *v ? read_u64_be(**v) : 0;
}

// The position in memory is cleared only once the new one is committed, so a failed write leaves
// checkpoint() answering as before.
SearchResult<void> SearchIndex::set_checkpoint(std::uint64_t seq) {
  std::lock_guard lk(passed_mu_);
  auto txn = TARVIK_TRY(begin_write());
  SEARCH_STORE_TRY(txn.insert(meta_tree, checkpoint_counter, u64_be(seq)));
  TARVIK_TRY(commit(txn));
  passed_ = 0;
  passed_changes_ = 0;
  return {};
}

// Works inside the caller's transaction and takes effect with its commit. The sum stops at 0 on
// each call, so the order of calls matters: from 2, adding -3 and then 3 leaves 3, not 2.
SearchResult<void> SearchIndex::add_to_counter(vellistor::WriteTxn& txn, std::string_view name, std::int64_t delta) {
  auto cur = SEARCH_STORE_TRY(txn.get(meta_tree, name));
  const auto current = static_cast<std::int64_t>(cur ? read_u64_be(*cur) : 0);
  const std::int64_t sum = current + delta;
  SEARCH_STORE_TRY(txn.insert(meta_tree, name, u64_be(sum > 0 ? static_cast<std::uint64_t>(sum) : 0)));
  return {};
}

// Builds of one table may overlap, so they are counted; each start needs its own build_ended.
void SearchIndex::build_started(std::string_view table) {
  std::lock_guard lk(builds_mu_);
  auto it = builds_.try_emplace(std::string(table), 0).first;
  ++it->second;
}

// Looking and claiming happen under one lock, so of two callers at once only one gets true. An
// existing count is left untouched.
bool SearchIndex::build_started_if_none(std::string_view table) {
  std::lock_guard lk(builds_mu_);
  return builds_.try_emplace(std::string(table), 1).second;
}

namespace {

// Rewrites the table's stored definition with the mark set or taken off; nothing when it has
// none or the mark is already so.
SearchResult<bool> put_building_mark(vellistor::WriteTxn& txn, std::string_view table, bool building) {
  auto stored = SEARCH_STORE_TRY(txn.get(configs_tree, table));
  if (!stored) return false;
  IndexConfig config = TARVIK_TRY(decode_index_config(*stored));
  if (config.building.value_or(false) == building) return false;
  // Taking the mark off empties the optional rather than storing false, so the definition equals
  // one that never had a mark.
  config.building = building ? std::optional(true) : std::nullopt;
  SEARCH_STORE_TRY(txn.insert(configs_tree, table, encode_index_config(config)));
  return true;
}

}  // namespace

SearchResult<void> SearchIndex::mark_building(std::string_view table) {
  auto txn = TARVIK_TRY(begin_write());
  // Without a change the transaction is dropped uncommitted, and the store gets no new generation.
  if (TARVIK_TRY(put_building_mark(txn, table, true))) TARVIK_TRY(commit(txn));
  return {};
}

// Only the last running build of a table gets past the count: with two started, the first end goes
// from 2 to 1 and returns. If that last one did not finish, the stored mark stays. The lock is
// held through the write, so a new build cannot register while the mark is being taken off.
SearchResult<void> SearchIndex::build_ended(std::string_view table, bool finished) {
  std::lock_guard lk(builds_mu_);
  auto it = builds_.find(table);
  if (it != builds_.end() && --it->second > 0) return {};
  // The entry must go at 0, or build_started_if_none would keep refusing the table.
  if (it != builds_.end()) builds_.erase(it);
  if (!finished) return {};
  auto txn = TARVIK_TRY(begin_write());
  if (TARVIK_TRY(put_building_mark(txn, table, false))) TARVIK_TRY(commit(txn));
  return {};
}

SearchResult<std::optional<IndexConfig>> SearchIndex::index_config(std::string_view table) const {
  auto rd = store_.begin_read();
  auto v = rd.get(configs_tree, table);
  if (!v) return std::unexpected(store_failure(v.error()));
  // An empty optional means the table has no definition, which is not an error.
  if (!*v) return std::optional<IndexConfig>();
  return TARVIK_TRY(decode_index_config(**v));
}

namespace {

// Values are gathered first and decoded after the scan, because the callback can only return the
// store's own error type, not the text of a decoding failure. One unreadable definition fails the
// whole list.
SearchResult<std::vector<IndexConfig>> read_configs(const vellistor::ReadTxn& rd) {
  std::vector<std::string> values;
  auto scanned = rd.scan(configs_tree, KeyBound::unbounded(), KeyBound::unbounded(),
                         [&](vellistor::BytesView, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                           values.push_back(TARVIK_TRY(rd.read_value(v)));
                           return false;
                         });
  if (!scanned) return std::unexpected(store_failure(scanned.error()));
  std::vector<IndexConfig> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(TARVIK_TRY(decode_index_config(v)));
  return out;
}

}  // namespace

SearchResult<std::uint64_t> count_with_prefix(const vellistor::ReadTxn& rd, std::string_view tree,
                                              const std::string& prefix) {
  std::uint64_t n = 0;
  ScanOptions opts;
  opts.prefix = prefix;
  auto scanned = rd.scan(tree, KeyBound::included(prefix), KeyBound::unbounded(),
                         [&](vellistor::BytesView, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                           ++n;
                           // False lets the scan go on to the next key.
                           return false;
                         },
                         opts);
  if (!scanned) return std::unexpected(store_failure(scanned.error()));
  return n;
}

SearchResult<std::vector<IndexConfig>> SearchIndex::indexes() const {
  auto rd = store_.begin_read();
  return read_configs(rd);
}

// Definitions and counts come from the same reader, so they describe one state of the store. Each
// count walks all of the table's document keys.
SearchResult<std::vector<IndexStatus>> SearchIndex::index_statuses() const {
  auto rd = store_.begin_read();
  auto configs = TARVIK_TRY(read_configs(rd));
  std::vector<IndexStatus> out;
  out.reserve(configs.size());
  for (auto& c : configs) {
    const std::uint64_t n = TARVIK_TRY(count_with_prefix(rd, docs_tree, join_key(c.table, {})));
    // The count is taken before this move, which gives away the table name it needs.
    out.push_back({std::move(c), n});
  }
  return out;
}

}  // namespace tarvik::search
