// The entries a row holds in its table's indexes, kept by the method of each index.

#include "index_entries.hpp"

#include <algorithm>

#include "vellistor/try.hpp"

namespace tarvik::core::write {

// A table without indexes also gives true.
bool only_btree_indexes(const TableDef& def) {
  return std::ranges::all_of(def.indexes, [](const IndexDef& i) { return i.method.kind == IndexMethod::Kind::Btree; });
}

// The first failure returns at once, so the entries already put for earlier indexes stay in the
// transaction.
SqlResult<void> add_index_entries(ExecContext& ctx, const TableDef& def, const std::vector<Value>& row,
                                  const std::string& key) {
  for (const auto& index : def.indexes) {
    switch (index.method.kind) {
      case IndexMethod::Kind::Btree: {
        auto entry = TARVIK_TRY(index_entry_key(ctx, def, index, row, key));
        // A row may have no entry in an index, and then nothing is put. The entry's value is the
        // row's key, which leads a lookup from the index back to the row.
        if (entry) TARVIK_TRY(ctx.tx.put_data(*entry, key));
        break;
      }
      case IndexMethod::Kind::Hnsw:
      case IndexMethod::Kind::Spatial: TARVIK_TRY(insert_vector_index_entry(ctx, def, index, key, row)); break;
    }
  }
  return {};
}

SqlResult<void> move_index_entries(ExecContext& ctx, const TableDef& def, const std::vector<Value>& old_row,
                                   const std::string& old_key, const std::vector<Value>& new_row,
                                   const std::string& new_key) {
  for (const auto& index : def.indexes) {
    switch (index.method.kind) {
      case IndexMethod::Kind::Btree: {
        auto old_entry = TARVIK_TRY(index_entry_key(ctx, def, index, old_row, old_key));
        auto new_entry = TARVIK_TRY(index_entry_key(ctx, def, index, new_row, new_key));
        // Either side may lack an entry. With only an old one it is deleted, with only a new one
        // it is put, with two that differ both happen, and with neither nothing does. Two equal
        // ones leave the index unwritten.
        if (old_entry && new_entry && *old_entry == *new_entry) break;
        if (old_entry) TARVIK_TRY(ctx.tx.delete_data(*old_entry));
        if (new_entry) TARVIK_TRY(ctx.tx.put_data(*new_entry, new_key));
        break;
      }
      case IndexMethod::Kind::Hnsw:
      case IndexMethod::Kind::Spatial:
        TARVIK_TRY(update_vector_index_entry(ctx, def, index, old_key, old_row, new_key, new_row));
        break;
    }
  }
  return {};
}

// The entry keys are made again from the row's values, so `row` must hold what the entries were
// made from. Other values would lead to other entries and leave the real ones behind.
SqlResult<void> remove_index_entries(ExecContext& ctx, const TableDef& def, const std::vector<Value>& row,
                                     const std::string& key) {
  for (const auto& index : def.indexes) {
    switch (index.method.kind) {
      case IndexMethod::Kind::Btree: {
        // No entry means the row was never in this index, so there is nothing to delete.
        if (auto entry = TARVIK_TRY(index_entry_key(ctx, def, index, row, key))) TARVIK_TRY(ctx.tx.delete_data(*entry));
        break;
      }
      case IndexMethod::Kind::Hnsw:
      case IndexMethod::Kind::Spatial: TARVIK_TRY(delete_vector_index_entry(ctx, def, index, key, row)); break;
    }
  }
  return {};
}

}  // namespace tarvik::core::write
