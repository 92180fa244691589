#include "snapshot_tables.hpp"

namespace tarvik::core {

std::shared_ptr<const TableDef> SnapshotTables::find(const StorageTx::SnapshotIdentity& id,
                                                     std::string_view name) const {
  for (const auto& e : entries_)
    if (e.def && e.id == id && e.name == name) return e.def;
  return nullptr;
}

const TableDef* SnapshotTables::peek(const StorageTx::SnapshotIdentity& id, std::string_view name) const {
  for (const auto& e : entries_)
    if (e.def && e.id == id && e.name == name) return e.def.get();
  return nullptr;
}

void SnapshotTables::keep(const StorageTx::SnapshotIdentity& id, std::string_view name,
                          std::shared_ptr<const TableDef> def) {
  // An entry of the same table from an older state is the one to replace: it will not be
  // asked for again once newer snapshots are read.
  Entry* slot = nullptr;
  for (auto& e : entries_)
    if (e.def && e.id.database == id.database && e.name == name) slot = &e;
  if (!slot) {
    slot = &entries_[next_];
    next_ = (next_ + 1) % kEntries;
  }
  slot->id = id;
  slot->name.assign(name);
  slot->def = std::move(def);
}

SnapshotTables& SnapshotTables::here() {
  thread_local SnapshotTables tables;
  return tables;
}

}  // namespace tarvik::core
