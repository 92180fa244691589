#pragma once

// StorageTx: the SQL engine's one way into a database's page store.
//
// Every statement, catalog lookup, sequence, audit entry and change record reads and writes
// through it, over the named trees "data" (rows and index entries), "catalog", "meta" and
// "changes". It holds the store in one of these modes, fixed at construction:
//   Direct    the store's single write transaction (and so its writer slot);
//   Snapshot  a snapshot reader; every write answers 25006;
//   PreExec   a write set over a snapshot, for the commit batch's parallel pre-execution;
//   Spread    a write set over the members of a spread database, committed by the
//             distributed commit from its read log and writes.
// It carries the database's optional cipher (which seals 'r' and 'v' values of "data"), the
// commit batch's shared sequence counters, and, in the batch transaction only, a log of the
// keys written, from which the batch finds conflicts between its transactions.
//
// A StorageTx belongs to one thread at a time; it is moved, never shared.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-storage/shard.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/key_range.hpp"
#include "tarvik-storage/written_keys.hpp"
#include "vellistor/error.hpp"
#include "vellistor/try.hpp"
#include "vellistor/store.hpp"

namespace tarvik::inline storage {

using KeyValue = std::pair<std::string, std::string>;

// Page-store failures as the SQL engine reports them.
SqlError sql_error_from_store(const vellistor::StoreError& e);

template <class T>
SqlResult<T> from_store(vellistor::Result<T> r) {
  if (!r) return std::unexpected(sql_error_from_store(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The highest value of each sequence handed out by the transactions of one commit batch, so
// that transactions running at once on snapshots never draw the same value.
struct SequenceCounters {
  std::mutex mutex;
  std::map<std::string, std::int64_t> values;
};

class PreExecOverlay;
class SpreadOverlay;
struct SequenceBlockCache;

class StorageTx {
 public:
  static StorageTx direct(vellistor::WriteTxn txn, std::shared_ptr<const ValueCipher> cipher,
                          std::shared_ptr<SequenceCounters> counters = nullptr,
                          bool capture_keys = false);
  static StorageTx snapshot(vellistor::ReadTxn reader, std::shared_ptr<const ValueCipher> cipher);
  static StorageTx pre_exec(vellistor::ReadTxn reader, std::shared_ptr<const ValueCipher> cipher,
                            std::shared_ptr<SequenceCounters> counters);
  static StorageTx over_reader(std::shared_ptr<const ShardReader> reader,
                               std::shared_ptr<const ValueCipher> cipher,
                               std::shared_ptr<SequenceBlockCache> sequences);

  StorageTx(StorageTx&&) noexcept;
  StorageTx& operator=(StorageTx&&) noexcept;
  ~StorageTx();

  // A snapshot of a database's store names one committed state, which never changes: the
  // database's serial (see Database) and the generation read. None for the other modes, and
  // for a snapshot whose database was not given.
  struct SnapshotIdentity {
    std::uint64_t database = 0;
    std::uint64_t generation = 0;
    bool operator==(const SnapshotIdentity&) const = default;
  };
  std::optional<SnapshotIdentity> snapshot_identity() const;
  void set_database_serial(std::uint64_t serial) { database_serial_ = serial; }

  bool is_snapshot() const;
  bool is_direct() const;
  bool is_pre_exec() const;
  bool is_spread() const;
  // A snapshot of a read-only replica's store; false for every other mode.
  bool on_replica() const;
  const std::shared_ptr<const ValueCipher>& cipher() const { return cipher_; }

  // A transaction begun READ ONLY: while on, every write answers 25006 as a snapshot's does,
  // whichever statement, routine or trigger makes it; savepoints still open and roll back.
  // Its owner lifts it for the bookkeeping it writes itself at commit.
  void set_read_only(bool on) { read_only_ = on; }
  bool read_only() const { return read_only_; }

  // Reading.
  SqlResult<std::optional<std::string>> get(const std::string& tree, const std::string& key);
  SqlResult<std::vector<KeyValue>> scan_tree(const std::string& tree);
  SqlResult<std::vector<KeyValue>> last_entries(const std::string& tree, std::size_t n);
  SqlResult<std::optional<KeyValue>> last_entry(const std::string& tree);
  SqlResult<std::vector<KeyValue>> scan_changes_from(const std::string& start_key, std::size_t n);
  SqlResult<std::vector<KeyValue>> scan_data_prefix(const std::string& prefix);
  SqlResult<std::vector<KeyValue>> collect_data_prefix(const std::string& prefix);
  // The pairs of "data" between the bounds in key order, sealed values opened.
  SqlResult<std::vector<KeyValue>> collect_data_range(const Bound& start, const Bound& end);
  SqlResult<std::uint64_t> count_data_prefix(const std::string& prefix);
  // Visits the pairs of "data" under the prefix, or between the bounds, in key order, sealed
  // values opened; key and value point into pages held only for the call. The visitor
  // returns false to stop, or an error that ends the visit.
  using DataVisitor = std::function<SqlResult<bool>(std::string_view key, std::string_view value)>;
  SqlResult<void> visit_data_prefix(const std::string& prefix, const DataVisitor& fn);
  SqlResult<void> visit_data_range(const Bound& start, const Bound& end, const DataVisitor& fn);
  // The same pairs from the last to the first.
  SqlResult<void> visit_data_range_backward(const Bound& start, const Bound& end, const DataVisitor& fn);
  SqlResult<std::optional<std::string>> get_data(const std::string& key);
  // Visits the pairs of `tree` between the bounds in key order (descending when reverse);
  // the visitor returns false to stop.
  SqlResult<void> visit(const std::string& tree, const Bound& start, const Bound& end,
                        bool reverse,
                        const std::function<bool(const std::string&, const std::string&)>& fn);

  // Writing (Snapshot and a read-only transaction answer 25006).
  // The value is borrowed for the call: a record written in a reused buffer goes in as it is.
  SqlResult<void> put(const std::string& tree, const std::string& key, std::string_view value);
  // put() of each key and value of one tree in turn, the keys in ascending order: a direct
  // transaction puts those sharing a leaf in one descent.
  SqlResult<void> put_sorted(const std::string& tree,
                             std::span<const std::pair<std::string_view, std::string_view>> items);
  SqlResult<bool> del(const std::string& tree, const std::string& key);
  SqlResult<void> put_data(const std::string& key, std::string_view value);
  // put_data() of each pair in turn, the keys ascending (a back-fill of index entries).
  SqlResult<void> put_data_sorted(std::span<const std::pair<std::string, std::string>> items);
  // put_data() of a key "data" does not hold yet: false, with nothing written, when it holds
  // the key already. A direct transaction looks for the key and puts it in one descent.
  SqlResult<bool> put_data_new(const std::string& key, std::string_view value);
  SqlResult<void> delete_data_prefix(const std::string& prefix);
  SqlResult<void> append(const std::string& tree, const std::string& value);

  SqlResult<std::vector<std::string>> list_catalog();
  SqlResult<std::optional<std::string>> get_catalog(const std::string& name) { return get("catalog", name); }
  SqlResult<void> put_catalog(const std::string& name, const std::string& v) { return put("catalog", name, v); }
  SqlResult<void> delete_catalog(const std::string& name);
  SqlResult<std::optional<std::string>> get_meta(const std::string& key) { return get("meta", key); }
  // get_meta for a key read by every statement, such as the catalog's generation: a direct
  // transaction reads it once and keeps the value until it writes that key or rolls back to
  // a savepoint, so the jobs of one commit read it once between them. One key is kept.
  SqlResult<std::optional<std::string>> get_meta_kept(const std::string& key);
  struct KeptMeta {
    std::string key;
    std::optional<std::string> value;
  };
  // Hands over the kept value, valid for the transaction's state as it is (after a commit,
  // for the state committed), or none.
  std::optional<KeptMeta> take_kept_meta() { return std::exchange(kept_meta_, std::nullopt); }
  // Seeds the kept value with one known for the state this transaction began on.
  void keep_meta(KeptMeta kept) { kept_meta_ = std::move(kept); }
  SqlResult<void> put_meta(const std::string& key, const std::string& v) { return put("meta", key, v); }
  SqlResult<void> delete_meta(const std::string& key);
  SqlResult<void> delete_data(const std::string& key);

  // Sequences, stored in "meta" as decimal text.
  SqlResult<std::int64_t> next_sequence_value(const std::string& name);
  // On a spread database, makes the next `count` values of the sequence draws without a call
  // (see spread_reserve_sequence_values); elsewhere a draw is local anyway and this does nothing.
  SqlResult<void> reserve_sequence_values(const std::string& name, std::uint64_t count);
  SqlResult<void> raise_sequence(const std::string& name, std::int64_t value);
  SqlResult<void> set_sequence(const std::string& name, std::int64_t value);
  SqlResult<std::int64_t> read_sequence(const std::string& name);
  SqlResult<void> raise_stored_sequence(const std::string& name, std::int64_t value);

  // Savepoints are positions in a stack; rolling back to k keeps k open.
  SqlResult<std::size_t> savepoint();
  SqlResult<void> release_savepoint(std::size_t index);
  SqlResult<void> rollback_to_savepoint(std::size_t index);

  // Direct hands the disk the pages its write transaction has left alone for a while (see
  // vellistor::WriteTxn::write_ahead); nothing in the other modes.
  SqlResult<void> write_ahead();

  // Direct commits its write transaction; the other modes end without effect.
  SqlResult<void> commit() &&;
  // After Direct's commit succeeded, the store generation it left (see
  // vellistor::WriteTxn::committed_generation); 0 otherwise.
  std::uint64_t committed_generation() const { return committed_generation_; }
  // Direct gives back its pages and the writer slot. Always succeeds.
  void abort() &&;

  // The log of written (tree, key) pairs of the batch transaction, or null.
  WrittenKeys* captured_keys() { return captured_; }
  // Logs the keys written from now on into `log`, which outlives the transaction, instead of
  // a log of its own: a commit queue hands each batch one whose room the batches before made.
  void capture_keys_into(WrittenKeys* log) { captured_ = log; }

  // Only in PreExec: the overlay with its write set and read log.
  PreExecOverlay* overlay();
  // Only in Spread: the overlay over the members.
  SpreadOverlay* spread_overlay();

  struct SpreadWrites {
    std::vector<SpreadRead> reads;
    SpreadWriteSet writes;
    // The server's sequence blocks, which a committed restart of a sequence makes stale
    // (see forget_restarted_sequences).
    std::shared_ptr<SequenceBlockCache> sequences;
  };
  // Ends a Spread transaction and hands over what the distributed commit needs; nothing for
  // the other modes (the transaction just ends).
  std::optional<SpreadWrites> take_spread_writes() &&;

 private:
  struct Direct {
    vellistor::WriteTxn txn;
  };
  struct Snapshot {
    vellistor::ReadTxn reader;
  };
  struct PreExec {
    std::unique_ptr<PreExecOverlay> overlay;
  };
  struct Spread {
    std::unique_ptr<SpreadOverlay> overlay;
  };
  using Mode = std::variant<std::monostate, Direct, Snapshot, PreExec, Spread>;

  // The pairs of "data" through visit(), sealed values opened.
  SqlResult<void> visit_data_pairs(const Bound& start, const Bound& end, bool reverse, const DataVisitor& fn);

  StorageTx(Mode mode, std::shared_ptr<const ValueCipher> cipher,
            std::shared_ptr<SequenceCounters> counters, bool capture);
  SqlResult<void> refuse_if_read_only() const;
  SqlResult<void> refuse_if_snapshot() const;

  std::unique_ptr<WrittenKeys> own_captured_;
  WrittenKeys* captured_ = nullptr;
  std::optional<KeptMeta> kept_meta_;
  Mode mode_;
  std::shared_ptr<const ValueCipher> cipher_;
  std::shared_ptr<SequenceCounters> counters_;
  std::uint64_t database_serial_ = 0;
  std::uint64_t committed_generation_ = 0;
  bool read_only_ = false;
};

// Whether a value under this "data" key is sealed in an encrypted database: rows ('r') and
// vector and spatial index data ('v'); index entries hold only row keys and stay plain.
inline bool data_key_is_sealed(std::string_view key) {
  return !key.empty() && (key[0] == 'r' || key[0] == 'v');
}

SqlError read_only_transaction_error();

}  // namespace tarvik::storage
