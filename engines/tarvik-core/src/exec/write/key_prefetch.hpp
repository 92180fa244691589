#pragma once

// The keys that the writes of a batch of rows will look up, gathered before the rows are
// written, so that a spread transaction reads them with one exchange per member instead of
// one call per row. The writes then run as they would without it, in order, finding the keys
// already read: gathering reads nothing twice and changes no answer. A key that cannot be made
// here (a value not cast to its column's type yet, an error that the write reports in its
// turn) is left for the write to read itself.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-core/exec/dml.hpp"

namespace tarvik::core::write {

class KeyPrefetch {
 public:
  // How many rows a statement hands over at a time, then writes.
  static constexpr std::size_t kBatch = 4096;

  KeyPrefetch(ExecContext& ctx, const TableDef& def);

  // Whether gathering can spare any call: the transaction is a spread one.
  bool active() const { return active_; }
  // Whether an update of these columns looks up anything: a key, unique, foreign key or
  // B-tree index column among them (or an entry of expressions or a partial one, which any
  // column may change).
  bool update_reads(std::span<const std::size_t> columns) const;

  // The keys insert_row looks up for a new row: its primary key, its unique entries and the
  // rows its foreign keys reference.
  void inserting(std::span<const Value> row);
  // What update_row looks up when the row stored under `key` becomes `new_row`: the new keys
  // it checks, and the old ones it deletes (a delete looks for what it deletes).
  void updating(const std::string& key, const std::vector<Value>& old_row, const std::vector<Value>& new_row);
  // What delete_row looks up: the row itself, then its unique and index entries as it
  // deletes them.
  void deleting(const std::string& key, const std::vector<Value>& row);

  // Reads the keys gathered since the last call.
  SqlResult<void> fetch();

 private:
  // The unique entries of `row`; with an old row, those that differ from the old row's, and
  // the old row's that go.
  void unique_entries(std::span<const Value> row, const std::vector<Value>* old_row);
  // The B-tree index entries of the old row that go when the row becomes `row` under
  // `new_key`; all of them without a new row.
  void index_entries(const std::vector<Value>& old_row, const std::string& key, const std::vector<Value>* row,
                     const std::string& new_key);
  void referenced_keys(std::span<const Value> row, const std::vector<Value>* old_row);
  // The table a foreign key references, loaded once; none when it cannot be.
  const TableDef* referenced(std::size_t fk);

  ExecContext& ctx_;
  const TableDef& def_;
  bool active_;
  std::vector<std::optional<std::optional<TableDef>>> referenced_;
  std::vector<std::string> keys_;
};

}  // namespace tarvik::core::write
