#pragma once

// The tables a thread's recent snapshots found, by the snapshot's identity and the name. A
// snapshot never changes, so what it found under a name stays right for as long as another
// reader of the same committed state asks: a point query skips the catalog walk, and any
// commit (DDL, grants, policies) is a new generation that is looked up afresh. Per thread and
// small, so that neither a lock nor a bound on memory is needed; the oldest entry goes first.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {

class SnapshotTables {
 public:
  static constexpr std::size_t kEntries = 8;

  std::shared_ptr<const TableDef> find(const StorageTx::SnapshotIdentity& id, std::string_view name) const;
  // The same without taking a share of it, for a caller that only compares it with one it
  // holds: every thread's reads of one table would otherwise count on the same counter.
  const TableDef* peek(const StorageTx::SnapshotIdentity& id, std::string_view name) const;
  void keep(const StorageTx::SnapshotIdentity& id, std::string_view name, std::shared_ptr<const TableDef> def);

  // The calling thread's own.
  static SnapshotTables& here();

 private:
  struct Entry {
    StorageTx::SnapshotIdentity id;
    std::string name;
    std::shared_ptr<const TableDef> def;  // null: a free entry
  };
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

}  // namespace tarvik::core
