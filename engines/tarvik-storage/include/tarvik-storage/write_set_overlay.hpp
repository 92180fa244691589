#pragma once

// A write set laid over a snapshot reader, for running a transaction of a commit batch before
// the batch holds the writer slot. Reads go to the snapshot and are logged; writes stay in
// memory. The commit thread later compares the read log with what earlier transactions of the
// batch wrote: no overlap means the transaction saw exactly what a serial run would have seen.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/key_range.hpp"
#include "vellistor/store.hpp"

namespace tarvik::inline storage {

// A read of the snapshot: one key, or every key of a range of a tree.
struct ReadKey {
  std::string tree;
  std::string key;
};
struct ReadRange {
  std::string tree;
  Bound start;
  Bound end;
};
using ReadCheck = std::variant<ReadKey, ReadRange>;

// nullopt is a deletion marker (the key is deleted in this transaction).
using OverlayEntry = std::optional<std::string>;
using WriteSet = std::map<std::string, std::map<std::string, OverlayEntry>>;

// The writes of an overlay transaction with the undo log of its open savepoints; both overlays
// keep theirs in one of these.
class OverlayWrites {
 public:
  // The entry the transaction wrote for the key, or null when it never wrote it.
  const OverlayEntry* find(const std::string& tree, const std::string& key) const;
  void record(const std::string& tree, const std::string& key, OverlayEntry entry);
  // The written entries of the tree within the bounds, ascending (descending when reverse).
  std::vector<std::pair<const std::string*, const OverlayEntry*>> within(const std::string& tree,
                                                                       const Bound& start, const Bound& end,
                                                                       bool reverse) const;

  std::size_t mark();
  void release(std::size_t index);
  std::expected<void, SqlError> undo_to(std::size_t index);

  WriteSet& entries() { return writes_; }
  const WriteSet& entries() const { return writes_; }
  // Ends the undo log; the entries are left to be moved out.
  void drop_undo() {
    undo_.clear();
    marks_.clear();
  }

 private:
  struct Undo {
    std::string tree;
    std::string key;
    std::optional<OverlayEntry> prior;  // nullopt: the key was not in the write set
  };

  WriteSet writes_;
  std::vector<Undo> undo_;
  std::vector<std::size_t> marks_;
};

class PreExecOverlay {
 public:
  explicit PreExecOverlay(vellistor::ReadTxn reader) : reader_(std::move(reader)) {}

  // Value, absent (also for a deletion marker) or the converted store error.
  std::expected<std::optional<std::string>, SqlError> lookup(const std::string& tree,
                                                             const std::string& key);
  void record(const std::string& tree, const std::string& key, OverlayEntry entry);
  // The merged live entries of the tree within the bounds; the visitor returns false to stop.
  std::expected<void, SqlError> visit(
      const std::string& tree, const Bound& start, const Bound& end, bool reverse,
      const std::function<bool(const std::string&, const std::string&)>& fn);
  std::expected<std::uint64_t, SqlError> count(const std::string& tree, const Bound& start,
                                               const Bound& end);

  std::size_t mark() { return writes_.mark(); }
  void release(std::size_t index) { writes_.release(index); }
  std::expected<void, SqlError> undo_to(std::size_t index) { return writes_.undo_to(index); }

  // Highest value each sequence was raised to in this transaction.
  std::map<std::string, std::int64_t>& sequence_raises() { return raises_; }
  const std::vector<ReadCheck>& read_log() const { return read_log_; }
  WriteSet& write_set() { return writes_.entries(); }
  // A deletion marker in the write set, as opposed to a key the transaction never touched.
  bool has_tombstone(const std::string& tree, const std::string& key) const;

 private:
  vellistor::ReadTxn reader_;
  OverlayWrites writes_;
  std::vector<ReadCheck> read_log_;
  std::map<std::string, std::int64_t> raises_;
};

}  // namespace tarvik::storage
