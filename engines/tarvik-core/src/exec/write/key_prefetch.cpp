/*
 * Collects in keys_ the storage keys that a batch of inserts, updates or deletes is going to look
 * up, then reads them together in fetch. The caller describes each row through inserting, updating
 * or deleting, calls fetch, and only then writes the rows. The three share helpers for unique
 * entries, B-tree entries and referenced rows, which skip whatever key cannot be made instead of
 * reporting an error. Repeated keys are not filtered out here.
 */
#include "key_prefetch.hpp"

#include <algorithm>

#include "tarvik-storage/spread_overlay.hpp"

namespace tarvik::core::write {

// The context and the table definition are kept by reference and must outlive this object. One
// slot is made for each foreign key, by position, for referenced to fill.
KeyPrefetch::KeyPrefetch(ExecContext& ctx, const TableDef& def)
    : ctx_(ctx), def_(def), active_(ctx.tx.is_spread()), referenced_(def.foreign_keys.size()) {}

// Answers from the definition alone, without a row. With a unique on (a, b), updating b gives
// true; updating a column that no key, unique, foreign key or B-tree index uses gives false,
// unless some entry has expressions or a predicate.
bool KeyPrefetch::update_reads(std::span<const std::size_t> columns) const {
  auto among = [&](const std::vector<std::string>& names) {
    return std::ranges::any_of(names, [&](const std::string& name) {
      auto pos = def_.find_column(name);
      return pos && std::ranges::find(columns, *pos) != columns.end();
    });
  };
  if (among(def_.primary_key)) return true;
  for (const auto& u : def_.uniques)
    if (!u.exprs.empty() || u.predicate || among(u.columns)) return true;
  for (const auto& index : def_.indexes)
    if (index.method.kind == IndexMethod::Kind::Btree && (!index.exprs.empty() || index.predicate || among(index.columns)))
      return true;
  return std::ranges::any_of(def_.foreign_keys, [&](const ForeignKeyDef& fk) { return among(fk.columns); });
}

void KeyPrefetch::inserting(std::span<const Value> row) {
  if (!def_.primary_key.empty())
    if (auto key = row_key(def_, row)) keys_.push_back(std::move(*key));
  unique_entries(row, nullptr);
  referenced_keys(row, nullptr);
}

void KeyPrefetch::updating(const std::string& key, const std::vector<Value>& old_row,
                           const std::vector<Value>& new_row) {
  // Stays the old key when the table has no primary key, when the new key cannot be made or when
  // it is unchanged; the index entries below are then compared under one key.
  std::string new_key = key;
  if (!def_.primary_key.empty())
    if (auto made = row_key(def_, new_row); made && *made != key) {
      new_key = std::move(*made);
      keys_.push_back(new_key);
      keys_.push_back(key);
    }
  unique_entries(new_row, &old_row);
  referenced_keys(new_row, &old_row);
  index_entries(old_row, key, &new_row, new_key);
}

void KeyPrefetch::deleting(const std::string& key, const std::vector<Value>& row) {
  // The stored key is used as given, so this also works for a table without a primary key.
  keys_.push_back(key);
  unique_entries(row, nullptr);
  index_entries(row, key, nullptr, key);
}

void KeyPrefetch::unique_entries(std::span<const Value> row, const std::vector<Value>* old_row) {
  for (const auto& u : def_.uniques) {
    auto entry = unique_index_key(ctx_, def_, u, row);
    // Two levels of result: the outer one fails when the key cannot be made, the inner one is
    // empty when the row has no entry in this unique.
    if (!entry) continue;
    if (old_row) {
      auto old_entry = unique_index_key(ctx_, def_, u, *old_row);
      // Without the old entry there is no telling whether the new one differs, so both are left
      // for the write to read.
      if (!old_entry) continue;
      // An entry the row holds already stays; one it held and holds no more goes.
      if (*old_entry == *entry) continue;
      // For a value going from 1 to 2, both the entry of 1, to be deleted, and the entry of 2, to
      // be checked, are gathered.
      if (*old_entry) keys_.push_back(std::move(**old_entry));
    }
    if (*entry) keys_.push_back(std::move(**entry));
  }
}

void KeyPrefetch::index_entries(const std::vector<Value>& old_row, const std::string& key,
                                const std::vector<Value>* row, const std::string& new_key) {
  for (const auto& index : def_.indexes) {
    if (index.method.kind != IndexMethod::Kind::Btree) continue;
    auto old_entry = index_entry_key(ctx_, def_, index, old_row, key);
    if (!old_entry || !*old_entry) continue;
    if (row)
      if (auto entry = index_entry_key(ctx_, def_, index, *row, new_key); !entry || *entry == *old_entry) continue;
    // Just the old entry is gathered, because move_index_entries deletes that one but puts the new
    // one without looking it up first.
    keys_.push_back(std::move(**old_entry));
  }
}

void KeyPrefetch::referenced_keys(std::span<const Value> row, const std::vector<Value>* old_row) {
  for (std::size_t i = 0; i < def_.foreign_keys.size(); ++i) {
    const ForeignKeyDef& fk = def_.foreign_keys[i];
    // The old row goes along so that the values can be judged against it; when none come back
    // there is no referenced row to look up.
    auto values = foreign_key_values(def_, fk, row, old_row);
    if (!values || !*values) continue;
    const TableDef* ref = referenced(i);
    if (!ref) continue;
    if (auto key = referenced_row_key(*ref, fk.ref_columns, **values)) keys_.push_back(std::move(*key));
  }
}

const TableDef* KeyPrefetch::referenced(std::size_t fk) {
  const std::string& name = def_.foreign_keys[fk].ref_table;
  // A table that references itself is answered from the definition at hand, without loading.
  if (name == def_.name) return &def_;
  auto& slot = referenced_[fk];
  if (!slot) {
    auto loaded = load_table_def(ctx_.tx, name);
    // The outer optional tells that loading was tried, the inner one what it gave. A failed load
    // is kept as none too, so later rows do not try it again.
    slot.emplace(loaded ? std::move(*loaded) : std::nullopt);
  }
  return *slot ? &**slot : nullptr;
}

SqlResult<void> KeyPrefetch::fetch() {
  if (!active_) {
    // Cleared even when nothing is read, or the keys of every batch would pile up.
    keys_.clear();
    return {};
  }
  auto done = prefetch_spread_data(ctx_.tx, keys_);
  // Cleared whether or not the read succeeded, so the next batch starts empty.
  keys_.clear();
  return done;
}

}  // namespace tarvik::core::write
