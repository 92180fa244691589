/*
 * Keeps a thread's recently written tables in a small fixed array searched linearly. An entry
 * matches only if generation, name and scope name all agree, so one table under two scope names
 * takes two entries.
 */
#include "writable_tables.hpp"

namespace tarvik::core {

WritableTable WritableTables::find(std::string_view generation, std::string_view name,
                                   std::string_view scope_name) const {
  for (const auto& e : entries_)
    if (e.table.def && e.generation == generation && e.name == name && e.scope_name == scope_name) return e.table;
  return {};
}

const TableDef* WritableTables::find_def(std::string_view generation, std::string_view name,
                                        std::string_view scope_name) const {
  for (const auto& e : entries_)
    if (e.table.def && e.generation == generation && e.name == name && e.scope_name == scope_name)
      return e.table.def.get();
  return nullptr;
}

void WritableTables::keep(std::string_view generation, std::string_view name, std::string_view scope_name,
                          WritableTable table) {
  // An entry of the same table under an older generation will not be asked for again once
  // the catalog moved on: it is the one to replace.
  Entry* slot = nullptr;
  for (auto& e : entries_)
    if (e.table.def && e.name == name && e.scope_name == scope_name) slot = &e;
  // Only a new name and scope pair advances the ring; a newer generation reuses its slot. With
  // eight entries, the ninth distinct pair overwrites the first.
  if (!slot) {
    slot = &entries_[next_];
    next_ = (next_ + 1) % kEntries;
  }
  slot->generation.assign(generation);
  slot->name.assign(name);
  slot->scope_name.assign(scope_name);
  slot->table = std::move(table);
}

WritableTables& WritableTables::here() {
  thread_local WritableTables tables;
  return tables;
}

// A single default, check or policy is enough for false, because its compiled form would carry one
// statement's time and caller into another.
bool compiles_alike_for_all(const TableDef& def) {
  if (!def.checks.empty() || !def.policies.empty()) return false;
  for (const auto& c : def.columns)
    if (c.default_sql) return false;
  return true;
}

}  // namespace tarvik::core
