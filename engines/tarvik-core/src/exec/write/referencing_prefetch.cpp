#include "referencing_prefetch.hpp"

#include <map>

#include "key_prefetch.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/spread_overlay.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core::write {

namespace {

// Cascades are read ahead this many levels below the statement's own rows; deeper ones read
// row by row.
constexpr int kLevels = 4;

// How many pairs one range read of a batch keeps, for each row of the batch: a range that
// holds much more than the batch's referencing rows (parents far apart in a large child
// table) is read up to there, and the rest row by row.
constexpr std::size_t kPairsPerRow = 16;

// The ranges of one key or index that the batch's lookups fall in.
struct Span {
  std::string start;
  Bound end;
  bool index = false;  // pairs are index entries, whose values are row keys
};

void widen(Span& span, const KeyRange& range) {
  if (range.start.key < span.start) span.start = range.start.key;
  if (span.end.kind == Bound::Kind::Unbounded) return;
  if (range.end.kind == Bound::Kind::Unbounded || range.end.key > span.end.key) span.end = range.end;
}

// The parent's values the foreign key references, in the key's order.
std::vector<Value> referenced_values(const TableDef& parent, const ForeignKeyDef& fk, const std::vector<Value>& row) {
  std::vector<Value> values;
  for (const auto& name : fk.ref_columns)
    if (auto p = parent.find_column(name)) values.push_back(row[*p]);
  return values;
}

// Whether the row's search for referencing rows reads anything: its referenced key goes
// and holds no null.
bool searched(const TableDef& parent, const ForeignKeyDef& fk, const GoingRow& row) {
  for (const auto& name : fk.ref_columns)
    if (auto p = parent.find_column(name); !p || (*row.old_row)[*p].is_null()) return false;
  if (!row.new_row) return true;
  for (const auto& name : fk.ref_columns)
    if (auto p = parent.find_column(name); p && value_key_text((*row.old_row)[*p]) != value_key_text((*row.new_row)[*p]))
      return true;
  return false;
}

SqlResult<void> read_ahead(ExecContext& ctx, SpreadOverlay& overlay, const TableDef& parent,
                           std::span<const GoingRow> rows, int level) {
  for (const auto& [child, fk] : TARVIK_TRY(referencing_foreign_keys(ctx, parent.name))) {
    std::vector<std::size_t> going;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (searched(parent, fk, rows[i])) going.push_back(i);
    if (going.empty()) continue;

    // The keys and ranges each row's search reads, as plan_access chooses them for it.
    std::vector<std::string> points, entries;
    std::map<std::string, Span> spans;
    bool whole = false;
    std::vector<std::vector<Value>> referenced;
    referenced.reserve(going.size());
    for (std::size_t i : going) referenced.push_back(referenced_values(parent, fk, *rows[i].old_row));
    for (const auto& parent_values : referenced) {
      auto values = referencing_search_values(child, fk.columns, parent_values);
      if (!values) {
        whole = true;
        continue;
      }
      FilterFacts facts;
      for (std::size_t c = 0; c < fk.columns.size(); ++c) facts.column_values.emplace(fk.columns[c], (*values)[c]);
      auto plan = plan_access(child, facts);
      if (!plan) {
        whole = true;
        continue;
      }
      if (plan->bounds.lower || plan->bounds.upper) continue;
      std::string key;
      bool index = false;
      switch (plan->kind) {
        case AccessPlan::Kind::PrimaryKey: key = table_rows_prefix(child.id); break;
        case AccessPlan::Kind::Unique: key = unique_index_prefix(child.id, child.uniques[plan->position].id); break;
        case AccessPlan::Kind::PrimaryKeyRange: key = table_rows_prefix(child.id); break;
        case AccessPlan::Kind::Index:
          key = index_prefix(child.id, child.indexes[plan->position].id);
          index = true;
          break;
        case AccessPlan::Kind::Spatial:
        case AccessPlan::Kind::PrimaryKeyList:
        case AccessPlan::Kind::IndexList: continue;
      }
      const std::string prefix = key;
      if (!encode_key_values(plan->values, key)) continue;
      if (plan->kind == AccessPlan::Kind::PrimaryKey) {
        points.push_back(std::move(key));
      } else if (plan->kind == AccessPlan::Kind::Unique) {
        entries.push_back(std::move(key));
      } else {
        KeyRange range = prefix_range(key);
        auto [it, fresh] = spans.try_emplace(prefix, Span{range.start.key, range.end, index});
        if (!fresh) widen(it->second, range);
      }
    }
    if (whole) {
      KeyRange range = prefix_range(table_rows_prefix(child.id));
      auto [it, fresh] = spans.try_emplace(table_rows_prefix(child.id), Span{range.start.key, range.end, false});
      if (!fresh) widen(it->second, range);
    }

    // One range read a span, then the rows the index entries in it point at, the unique
    // entries and the rows they point at.
    const std::size_t limit = kPairsPerRow * going.size() + SpreadOverlay::page_size;
    for (const auto& [prefix, span] : spans) {
      Bound kept = TARVIK_TRY(overlay.cover("data", Bound::included(span.start), span.end, limit));
      if (!span.index) continue;
      TARVIK_TRY(ctx.tx.visit_data_range(Bound::included(span.start), kept,
                                         [&](std::string_view, std::string_view target) -> SqlResult<bool> {
                                           points.emplace_back(target);
                                           return true;
                                         }));
    }
    TARVIK_TRY(prefetch_spread_data(ctx.tx, entries));
    for (const auto& entry : entries)
      if (auto target = TARVIK_TRY(ctx.tx.get_data(entry))) points.push_back(std::move(*target));
    TARVIK_TRY(prefetch_spread_data(ctx.tx, points));

    const FkAction action = rows[going.front()].new_row ? fk.on_update : fk.on_delete;
    if (action != FkAction::Cascade && action != FkAction::SetNull) continue;

    // The rows found, and what their action looks up as it writes them. A search that fails
    // here fails again when its row is written, in its turn.
    std::vector<KeyedRow> found;
    std::vector<std::vector<Value>> changed;
    KeyPrefetch keys(ctx, child);
    for (std::size_t n = 0; n < going.size(); ++n) {
      const std::size_t i = going[n];
      auto referencing = find_referencing_rows(ctx, child, fk.columns, referenced[n]);
      if (!referencing) break;
      for (auto& r : *referencing) {
        if (action == FkAction::Cascade && !rows[i].new_row) {
          keys.deleting(r.key, r.values);
          found.push_back(std::move(r));
          continue;
        }
        std::vector<Value> row = r.values;
        for (std::size_t c = 0; c < fk.columns.size(); ++c) {
          auto pos = child.find_column(fk.columns[c]);
          if (!pos) continue;
          if (action == FkAction::SetNull) {
            row[*pos] = Value::null();
          } else if (auto p = parent.find_column(fk.ref_columns[c])) {
            auto cast = (*rows[i].new_row)[*p].cast(child.columns[*pos].type);
            if (cast) row[*pos] = std::move(*cast);
          }
        }
        keys.updating(r.key, r.values, row);
      }
    }
    TARVIK_TRY(keys.fetch());
    if (found.empty() || level + 1 >= kLevels) continue;
    std::vector<GoingRow> next;
    next.reserve(found.size());
    for (const auto& r : found) next.push_back(GoingRow{&r.values, nullptr});
    TARVIK_TRY(read_ahead(ctx, overlay, child, next, level + 1));
  }
  return {};
}

}  // namespace

SqlResult<void> prefetch_referencing(ExecContext& ctx, const TableDef& parent, std::span<const GoingRow> rows) {
  SpreadOverlay* overlay = ctx.tx.spread_overlay();
  if (!overlay || rows.empty()) return {};
  return read_ahead(ctx, *overlay, parent, rows, 0);
}

}  // namespace tarvik::core::write
