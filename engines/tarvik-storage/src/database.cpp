/*
 * Joins a store, an optional cipher and a statement runner into one database object. SQL work is
 * handed to the runner, which gets this object back by reference, while the schema, table and
 * change log readers open their own snapshot and work on the store directly. trim_changes and
 * freeze_and_copy take the store's write transaction themselves. Much of the direct work runs
 * inside contain_faults, with its transaction opened within the lambda so that it ends there on
 * each way out.
 */
#include "tarvik-storage/database.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tarvik-values/catalog/schema_description.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// Numbers start at 1 and differ between all Database objects of the process. Relaxed order is
// enough because only the uniqueness of the number matters, not the order of other memory.
std::uint64_t next_database_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The runner's slot starts out null and is filled in the body, as the runner is made by the
// statement engine stored in the same parts. A null engine is replaced by no_statement_engine(),
// so the calls through parts_.statements need no null check.
Database::Database(vellistor::Store store, std::shared_ptr<const ValueCipher> cipher,
                   std::shared_ptr<StatementEngine> statements)
    : parts_{std::move(store), std::make_shared<PendingAuditList>(), std::make_shared<NotifyHub>(), nullptr,
             std::move(cipher), statements ? std::move(statements) : no_statement_engine()},
      serial_(next_database_serial()) {
  parts_.runner = parts_.statements->make_runner();
}

std::shared_ptr<Database> Database::make(vellistor::Store store, std::shared_ptr<const ValueCipher> cipher,
                                         std::shared_ptr<StatementEngine> statements) {
  return std::shared_ptr<Database>(new Database(std::move(store), std::move(cipher), std::move(statements)));
}

// Running work holds a reference to this object, so the destructor must wait for it before the
// store and the other parts go away.
Database::~Database() { parts_.runner->wait_idle(); }

// The serial is put on the transaction so that code holding only the transaction can tell which
// Database it came from.
std::expected<StorageTx, SqlError> Database::begin_snapshot() {
  StorageTx tx = StorageTx::snapshot(parts_.store.begin_read(), parts_.cipher);
  tx.set_database_serial(serial_);
  return tx;
}

void Database::run_sql_transaction(const Principal& principal, const std::string& sql,
                                   const std::vector<Value>& params, ResultCallback callback) {
  parts_.runner->run_sql_transaction(*this, principal, sql, params, std::move(callback));
}

// Parses first, so a syntax error returns before the runner is involved. The original text goes
// along with the parsed statement, which must have come from that same text.
std::expected<StatementResult, SqlError> Database::run_sql(const Principal& principal, const std::string& sql,
                                                           const std::vector<Value>& params) {
  auto parsed = contain_faults([&] { return parts_.statements->parse_one_statement_shared(sql); });
  if (!parsed) return std::unexpected(parsed.error());
  return run_statement(principal, **parsed, sql, params);
}

std::expected<StatementResult, SqlError> Database::run_statement(const Principal& principal, const ParsedStatement& st,
                                                                 const std::string& sql,
                                                                 const std::vector<Value>& params) {
  return parts_.runner->run_statement(*this, principal, st, sql, params);
}

std::expected<std::vector<StatementResult>, SqlError> Database::apply_statements(
    const Principal& principal, const std::vector<StatementInput>& statements) {
  return parts_.runner->apply_statements(*this, principal, statements);
}

std::expected<std::optional<std::vector<StatementColumn>>, SqlError> Database::describe_columns(
    const Principal& principal, const ParsedStatement& st) {
  return parts_.runner->describe_columns(*this, principal, st);
}

std::expected<std::vector<std::string>, SqlError> Database::explain(const Principal& principal,
                                                                    const std::string& sql,
                                                                    const std::vector<Value>& params) {
  return parts_.runner->explain(*this, principal, sql, params);
}

std::expected<VerifyReport, SqlError> Database::verify() { return parts_.runner->verify(*this); }

std::expected<std::vector<TableDef>, SqlError> list_table_defs(StorageTx& tx) {
  auto pairs = TARVIK_TRY(tx.scan_tree("catalog"));
  std::vector<TableDef> out;
  out.reserve(pairs.size());
  for (auto& [k, v] : pairs) {
    auto t = decode_table_def(v);
    // One definition that cannot be decoded fails the whole listing instead of being left out.
    if (!t) return std::unexpected(SqlError::from_json(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// The names come from the catalog and not from the rows, so an empty table is listed too, with a
// count of 0. The result is sorted by name.
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> table_row_counts(StorageTx& tx) {
  auto defs = TARVIK_TRY(list_table_defs(tx));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& t : defs) out.emplace_back(t.name, TARVIK_TRY(tx.count_data_prefix(table_rows_prefix(t.id))));
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<JsonValue, SqlError> schema_listing(StorageTx& tx) {
  auto tables = TARVIK_TRY(list_table_defs(tx));
  std::sort(tables.begin(), tables.end(), [](const TableDef& a, const TableDef& b) { return a.name < b.name; });
  std::vector<ViewDef> views;
  std::vector<RoutineDef> routines;
  // The "meta" tree also holds entries of other kinds, such as the change log's marks, so keys
  // with neither prefix are skipped.
  for (auto& [k, v] : TARVIK_TRY(tx.scan_tree("meta"))) {
    if (k.starts_with("view/")) {
      auto d = decode_view_def(v);
      if (!d) return std::unexpected(SqlError::from_json(d.error()));
      views.push_back(std::move(*d));
    } else if (k.starts_with("routine/")) {
      auto d = decode_routine_def(v);
      if (!d) return std::unexpected(SqlError::from_json(d.error()));
      routines.push_back(std::move(*d));
    }
  }
  return describe_schema(std::move(tables), std::move(views), std::move(routines));
}

std::expected<JsonValue, SqlError> Database::describe_schema() {
  return contain_faults([&]() -> std::expected<JsonValue, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    return schema_listing(tx);
  });
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> Database::table_stats() {
  return contain_faults([&]() -> std::expected<std::vector<std::pair<std::string, std::uint64_t>>, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    return table_row_counts(tx);
  });
}

std::expected<std::uint64_t, SqlError> Database::latest_change_seq() {
  return contain_faults([&]() -> std::expected<std::uint64_t, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    return latest_change_seq_in(tx);
  });
}

// Returns records with sequences above after, oldest first, so a reader continues by passing the
// last sequence it received. The limit is held between 1 and 1000: 0 still asks for one record,
// and 5000 yields at most 1000.
std::expected<std::vector<Change>, SqlError> Database::read_changes(std::uint64_t after,
                                                                    std::size_t limit) {
  return contain_faults([&]() -> std::expected<std::vector<Change>, SqlError> {
    const std::size_t n = std::clamp<std::size_t>(limit, 1, 1000);
    // Adding one to the highest value would wrap to 0 and read the log again from its beginning.
    const std::uint64_t start = after == UINT64_MAX ? UINT64_MAX : after + 1;
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    auto pairs = TARVIK_TRY(tx.scan_changes_from(be64(start), n));
    std::vector<Change> out;
    out.reserve(pairs.size());
    for (auto& [k, v] : pairs) {
      if (k.size() == 8 && read_be64(k) <= after) continue;  // only when after is 2^64 - 1
      // The record's key doubles as the label it was sealed under in append_changes, so a record
      // opens only with the key it was stored at.
      std::string text = parts_.cipher ? TARVIK_TRY(parts_.cipher->open(v, k)) : std::move(v);
      out.push_back(TARVIK_TRY(Change::from_json(text)));
    }
    return out;
  });
}

// Deletes the oldest records so that about keep sequences remain, and returns how many went. With
// newest 1000 and keep 100 the cutoff is 900, and records 1 to 900 are deleted. The sequence mark
// in "meta" is left alone, so numbering goes on from 1000 even if keep is 0. Batches already
// committed stay deleted when a later one fails.
std::expected<std::uint64_t, SqlError> Database::trim_changes(std::uint64_t keep, std::chrono::milliseconds turn,
                                                              std::chrono::milliseconds budget,
                                                              const std::function<bool()>& stop) {
  return contain_faults([&]() -> std::expected<std::uint64_t, SqlError> {
    const std::uint64_t newest = TARVIK_TRY(latest_change_seq());
    // Besides saving work, this keeps the unsigned subtraction below from wrapping around.
    if (newest <= keep) return std::uint64_t{0};
    const std::uint64_t cutoff = newest - keep;
    // Batches keep each write short, so that writers wait for the trim no longer than for
    // one another; the trim in turn waits for its own turn rather than skipping it, or a busy
    // server would grow its change log for good.
    constexpr std::size_t kBatch = 10000;
    const auto until = std::chrono::steady_clock::now() + budget;
    std::uint64_t deleted = 0;
    for (;;) {
      auto w = parts_.store.begin_write_until(turn);
      if (!w) return std::unexpected(sql_error_from_store(w.error()));
      if (!*w) return deleted;  // the writer stayed busy: the rest next time
      StorageTx tx = StorageTx::direct(std::move(**w), parts_.cipher);
      // Starting from 1 each time is right because the batch before has committed its deletions,
      // so the scan meets the oldest remaining record.
      auto pairs = TARVIK_TRY(tx.scan_changes_from(be64(1), kBatch));
      std::size_t batch = 0;
      // A batch that is not full means the log has no further records, so no other round is
      // needed.
      bool reached = pairs.size() < kBatch;
      for (auto& [k, v] : pairs) {
        if (k.size() == 8 && read_be64(k) > cutoff) {
          reached = true;
          break;
        }
        TARVIK_TRY(tx.del("changes", k));
        ++batch;
      }
      TARVIK_TRY(std::move(tx).commit());
      // Counted only after the commit, so the total never includes deletions that did not last.
      deleted += batch;
      // The budget and stop are looked at only between batches, so even a budget of zero allows
      // one batch. An empty stop function is allowed.
      if (reached || batch == 0 || std::chrono::steady_clock::now() >= until || (stop && stop())) return deleted;
    }
  });
}

// The order matters: new writes are refused first, then the write transaction is taken and held
// during the copy, so that no other writer changes the store meanwhile. Nothing here lifts the
// refusal, not even after a failed copy, so callers must be ready for a database that no longer
// accepts writes.
std::expected<void, SqlError> Database::freeze_and_copy(const std::string& target) {
  return contain_faults([&]() -> std::expected<void, SqlError> {
    parts_.runner->refuse_writes();
    auto w = parts_.store.begin_write();
    if (!w) return std::unexpected(sql_error_from_store(w.error()));
    auto copied = from_store(parts_.store.copy_to_file(target));
    // Nothing was written through this transaction; it served to hold the writer's place, so it is
    // dropped whether or not the copy succeeded.
    w->abort();
    return copied;
  });
}

}  // namespace tarvik::storage
