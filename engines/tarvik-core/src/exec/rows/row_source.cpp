// Row sources: the stored rows of a table that may satisfy a filter, read by key lookup when
// the filter fixes a key and by a full scan otherwise. Rows are padded with nulls (columns
// added after they were written) or cut to the table's column count.

#include <algorithm>

#include "exact_key_lookup.hpp"
#include "statement_access_plans.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/storage/data_keys.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

SqlResult<std::vector<Value>> decode_stored_row(std::string_view bytes, std::size_t columns) {
  auto row = decode_row(bytes, columns);
  if (!row) return std::unexpected(SqlError::make(sqlstate::internal_error, row.error().to_string()));
  row->resize(columns);
  return std::move(*row);
}

// A data visitor that decodes each row straight from its page into `out`.
StorageTx::DataVisitor keep_rows(const TableDef& def, std::vector<KeyedRow>& out) {
  return [&def, &out](std::string_view key, std::string_view value) -> SqlResult<bool> {
    out.push_back(KeyedRow{std::string(key), TARVIK_TRY(decode_stored_row(value, def.columns.size()))});
    return true;
  };
}

SqlResult<std::vector<KeyedRow>> lookup_one(StorageTx& tx, const TableDef& def, std::string key) {
  std::vector<KeyedRow> out;
  if (auto row = TARVIK_TRY(read_row(tx, def.columns.size(), key)))
    out.push_back(KeyedRow{std::move(key), std::move(*row)});
  return out;
}

// The keys under `prefix` (the fixed leading values) whose next key value lies within the
// bounds; none when the bounds hold nothing. Values are self-delimiting, so every key holding
// value v at that position lies inside prefix_range(prefix + v): an excluded bound skips that
// whole range, an included one takes it.
SqlResult<std::optional<KeyRange>> bounded_range(const std::string& prefix, const ColumnBounds& bounds) {
  KeyRange range = prefix_range(prefix);
  if (const auto& lower = bounds.lower) {
    std::string key = prefix;
    TARVIK_TRY(encode_key_values(std::span<const Value>(&*lower, 1), key));
    if (bounds.lower_inclusive) {
      range.start = Bound::included(std::move(key));
    } else {
      Bound past = prefix_range(key).end;
      if (past.kind == Bound::Kind::Unbounded) return std::optional<KeyRange>{};
      range.start = Bound::included(std::move(past.key));
    }
  }
  if (const auto& upper = bounds.upper) {
    std::string key = prefix;
    TARVIK_TRY(encode_key_values(std::span<const Value>(&*upper, 1), key));
    range.end = bounds.upper_inclusive ? prefix_range(key).end : Bound::excluded(std::move(key));
  }
  // Bounds that cross (id > 5 AND id < 3) hold nothing; the store is not asked for them.
  if (range.end.kind != Bound::Kind::Unbounded && range.start.key >= range.end.key) return std::optional<KeyRange>{};
  return std::optional<KeyRange>{std::move(range)};
}

SqlResult<std::vector<KeyedRow>> scan_key_range(StorageTx& tx, const TableDef& def, const AccessPlan& plan) {
  std::vector<KeyedRow> out;
  std::string prefix = table_rows_prefix(def.id);
  TARVIK_TRY(encode_key_values(plan.values, prefix));
  auto range = TARVIK_TRY(bounded_range(prefix, plan.bounds));
  if (range) TARVIK_TRY(tx.visit_data_range(range->start, range->end, keep_rows(def, out)));
  return out;
}

// The rows an index's entries point at, in index-key order: the entries under the known
// leading values, narrowed by the bounds on the next key part.
SqlResult<std::vector<KeyedRow>> scan_index(StorageTx& tx, const TableDef& def, const AccessPlan& plan) {
  const IndexDef& index = def.indexes[plan.position];
  std::string prefix = index_prefix(def.id, index.id);
  TARVIK_TRY(encode_key_values(plan.values, prefix));
  std::vector<KeyedRow> out;
  auto range = TARVIK_TRY(bounded_range(prefix, plan.bounds));
  if (!range) return out;
  std::vector<std::string> targets;
  TARVIK_TRY(tx.visit_data_range(range->start, range->end, [&](std::string_view, std::string_view target) -> SqlResult<bool> {
    targets.emplace_back(target);
    return true;
  }));
  out.reserve(targets.size());
  for (auto& target : targets) {
    // An entry whose row is gone is passed over.
    if (auto row = TARVIK_TRY(read_row(tx, def.columns.size(), target)))
      out.push_back(KeyedRow{std::move(target), std::move(*row)});
  }
  return out;
}

}  // namespace

SqlResult<std::optional<std::vector<Value>>> read_row(StorageTx& tx, std::size_t columns, const std::string& key) {
  auto bytes = TARVIK_TRY(tx.get_data(key));
  if (!bytes) return std::optional<std::vector<Value>>{};
  return std::optional<std::vector<Value>>{TARVIK_TRY(decode_stored_row(*bytes, columns))};
}

SqlResult<std::vector<KeyedRow>> scan_table_rows(StorageTx& tx, const TableDef& def) {
  std::vector<KeyedRow> out;
  TARVIK_TRY(tx.visit_data_prefix(table_rows_prefix(def.id), keep_rows(def, out)));
  return out;
}

SqlResult<void> scan_table_values(StorageTx& tx, const TableDef& def, std::vector<std::vector<Value>>& out) {
  return tx.visit_data_prefix(table_rows_prefix(def.id), [&def, &out](std::string_view, std::string_view value) -> SqlResult<bool> {
    out.push_back(TARVIK_TRY(decode_stored_row(value, def.columns.size())));
    return true;
  });
}

namespace {

// The rows the plan reads.
SqlResult<std::vector<KeyedRow>> planned_rows(ExecContext& ctx, const TableDef& def, const AccessPlan& plan) {
  switch (plan.kind) {
    case AccessPlan::Kind::PrimaryKey: {
      std::string key = table_rows_prefix(def.id);
      TARVIK_TRY(encode_key_values(plan.values, key));
      return lookup_one(ctx.tx, def, std::move(key));
    }
    case AccessPlan::Kind::Unique: {
      const UniqueDef& u = def.uniques[plan.position];
      std::string key = unique_index_prefix(def.id, u.id);
      TARVIK_TRY(encode_key_values(plan.values, key));
      auto target = TARVIK_TRY(ctx.tx.get_data(key));
      if (!target) return std::vector<KeyedRow>{};
      return lookup_one(ctx.tx, def, std::move(*target));
    }
    case AccessPlan::Kind::Index: return scan_index(ctx.tx, def, plan);
    case AccessPlan::Kind::PrimaryKeyRange: return scan_key_range(ctx.tx, def, plan);
    case AccessPlan::Kind::Spatial: {
      const SpatialBox& b = plan.box;
      BoxArray query{std::min(b.min_x, b.max_x), std::min(b.min_y, b.max_y), std::max(b.min_x, b.max_x),
                     std::max(b.min_y, b.max_y)};
      return spatial_index_scan(ctx.tx, def.columns.size(), def.id, def.indexes[plan.position], query);
    }
  }
  return std::vector<KeyedRow>{};
}

}  // namespace

SqlResult<std::optional<std::vector<KeyedRow>>> choose_key_lookup(ExecContext& ctx, const TableDef& def,
                                                                  const FilterFacts& facts) {
  using Rows = std::optional<std::vector<KeyedRow>>;
  auto plan = plan_access(def, facts);
  if (!plan) return Rows{};
  return Rows{TARVIK_TRY(planned_rows(ctx, def, *plan))};
}

SqlResult<std::vector<KeyedRow>> rows_for_facts(ExecContext& ctx, const TableDef& def, const FilterFacts& facts) {
  if (auto rows = TARVIK_TRY(choose_key_lookup(ctx, def, facts))) return std::move(*rows);
  return scan_table_rows(ctx.tx, def);
}

bool key_lookup_satisfies_filter(const TableDef& def, const FilterFacts& facts) {
  if (!facts.only_exact_equalities || def.primary_key.empty() ||
      facts.column_values.size() != def.primary_key.size())
    return false;
  for (const auto& name : def.primary_key)
    if (!facts.column_values.contains(name)) return false;
  return true;
}

SqlResult<std::vector<KeyedRow>> open_row_source(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                                 std::string_view scope_name, const sql::Expr* where, bool* satisfied) {
  const TableDef& def = *shared;
  if (satisfied) *satisfied = false;
  if (!where) return scan_table_rows(ctx.tx, def);
  if (auto exact = TARVIK_TRY(exact_primary_key_row(ctx, def, scope_name, *where))) {
    if (satisfied) *satisfied = true;
    std::vector<KeyedRow> out;
    if (exact->values) out.push_back(KeyedRow{std::move(exact->key), std::move(*exact->values)});
    return out;
  }
  TableAccess access = table_access(ctx, shared, scope_name, *where);
  if (satisfied) *satisfied = key_lookup_satisfies_filter(def, access.facts);
  if (!access.plan) return scan_table_rows(ctx.tx, def);
  return planned_rows(ctx, def, *access.plan);
}

SqlResult<std::optional<std::string>> describe_table_access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def,
                                                            std::string_view label, const sql::Expr* where) {
  if (!where) return std::optional<std::string>{};
  auto plan = table_access(ctx, def, label, *where).plan;
  if (!plan) return std::optional<std::string>{};
  return std::optional<std::string>{describe_access_plan(*def, *plan)};
}

}  // namespace tarvik::core
