// Upkeep of a table's HNSW and spatial indexes by the row writers, in the statement's
// storage transaction. B-tree entries are kept beside the rows by the writers themselves.

#include <cmath>

#include "index_entries.hpp"
#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core::write {

namespace {

// Equal lengths and components equal as floats: a NaN component is never equal, so a row
// holding one is always indexed again.
bool same_vector(const std::optional<std::vector<float>>& a, const std::optional<std::vector<float>>& b) {
  // Two missing vectors count as the same, so a row that had none and still has none needs no
  // index work. One missing and one present count as a change.
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!((*a)[i] == (*b)[i])) return false;
  return true;
}

bool same_box(const std::optional<BoxArray>& a, const std::optional<BoxArray>& b) {
  if (!a || !b) return !a && !b;
  for (std::size_t i = 0; i < 4; ++i)
    if (!((*a)[i] == (*b)[i])) return false;
  return true;
}

}  // namespace

// An index that opens as neither kind is left alone and the call succeeds. A row that yields no
// vector or box gets no entry.
SqlResult<void> insert_vector_index_entry(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                          const std::string& key, std::span<const Value> row) {
  if (auto hnsw = HnswIndex::open(ctx.tx, def.id, index)) {
    if (auto v = TARVIK_TRY(indexed_vector_of_row(def, index.columns, row))) TARVIK_TRY(hnsw->insert(key, *v));
  } else if (auto spatial = SpatialIndex::open(ctx.tx, def.id, index)) {
    if (auto box = TARVIK_TRY(indexed_geometry_bbox(def, index.columns, row))) TARVIK_TRY(spatial->insert(key, *box));
  }
  return {};
}

// An entry is filed under the row's storage key, so it is replaced when either the key or the
// indexed value changes.
SqlResult<void> update_vector_index_entry(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                          const std::string& old_key, std::span<const Value> old_row,
                                          const std::string& new_key, std::span<const Value> new_row) {
  if (auto hnsw = HnswIndex::open(ctx.tx, def.id, index)) {
    auto before = TARVIK_TRY(indexed_vector_of_row(def, index.columns, old_row));
    auto after = TARVIK_TRY(indexed_vector_of_row(def, index.columns, new_row));
    // The value alone is not enough to skip: a row that moved to a new key would leave its entry
    // pointing at the old one.
    if (old_key == new_key && same_vector(before, after)) return {};
    // Removal goes by key alone, so it needs no old vector and also runs when the old row had
    // none.
    TARVIK_TRY(hnsw->remove(old_key));
    if (after) TARVIK_TRY(hnsw->insert(new_key, *after));
  } else if (auto spatial = SpatialIndex::open(ctx.tx, def.id, index)) {
    auto before = TARVIK_TRY(indexed_geometry_bbox(def, index.columns, old_row));
    auto after = TARVIK_TRY(indexed_geometry_bbox(def, index.columns, new_row));
    if (old_key == new_key && same_box(before, after)) return {};
    // The spatial index needs the old box as well as the key to remove an entry, so old_row must
    // hold the values the entry was made from.
    if (before) TARVIK_TRY(spatial->remove(old_key, *before));
    // When the new row yields no box, the old entry is just removed.
    if (after) TARVIK_TRY(spatial->insert(new_key, *after));
  }
  return {};
}

SqlResult<void> delete_vector_index_entry(ExecContext& ctx, const TableDef& def, const IndexDef& index,
                                          const std::string& key, std::span<const Value> row) {
  if (auto hnsw = HnswIndex::open(ctx.tx, def.id, index)) {
    TARVIK_TRY(hnsw->remove(key));
  } else if (auto spatial = SpatialIndex::open(ctx.tx, def.id, index)) {
    // The box is worked out again from the row, so the caller passes the row as it was indexed,
    // not a changed copy.
    if (auto box = TARVIK_TRY(indexed_geometry_bbox(def, index.columns, row))) TARVIK_TRY(spatial->remove(key, *box));
  }
  return {};
}

}  // namespace tarvik::core::write
