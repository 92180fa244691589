#include "tarvik-core/exec/routine_hooks.hpp"
#include "../table/table_def_cache.hpp"
#include <atomic>
#include <set>

#include "action_writes.hpp"
#include "index_entries.hpp"
#include "referencing_cache.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::core {

namespace {

SqlError nested_too_deeply() { return SqlError::make(sqlstate::program_limit_exceeded, "foreign key cascades are nested too deeply"); }

// Row keys whose deletion is under way on this thread, outermost first. A row that refers
// to itself, or rows that refer to each other in a ring, are found again by the actions of
// the rows they reference; they are going away already, so the actions pass them by
// instead of recursing until the depth limit.
thread_local std::set<std::string> deleting_rows;

std::atomic<std::uint64_t> whole_table_searches{0};

struct DeletingMark {
  std::string key;
  bool marked = false;
  explicit DeletingMark(const std::string& k) : key(k) { marked = deleting_rows.insert(key).second; }
  ~DeletingMark() {
    if (marked) deleting_rows.erase(key);
  }
};

SqlResult<std::vector<std::size_t>> positions(const TableDef& def, const std::vector<std::string>& names) {
  std::vector<std::size_t> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(TARVIK_TRY(def.column_index(n)));
  return out;
}

// Referencing values cast to the referencing columns' types, in the order of `names`.
std::optional<std::vector<Value>> cast_to(const TableDef& def, const std::vector<std::size_t>& pos,
                                          std::span<const Value> values) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    auto c = values[i].cast(def.columns[pos[i]].type);
    if (!c || c->is_null()) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

// Candidate rows for the search, read through the path a WHERE of equalities on the
// referencing columns would take: the primary key, a plain unique constraint, or the leading
// parts of the primary key or of a plain B-tree index (a composite key whose first column is
// the referencing one serves). Only a table with none of them is read whole.
SqlResult<std::vector<KeyedRow>> candidate_rows(ExecContext& ctx, const TableDef& def,
                                                const std::vector<std::string>& names,
                                                const std::vector<Value>& typed) {
  FilterFacts facts;
  for (std::size_t i = 0; i < names.size() && i < typed.size(); ++i) facts.column_values.emplace(names[i], typed[i]);
  if (auto plan = plan_access(def, facts)) return run_access_plan(ctx, def, *plan);
  whole_table_searches.fetch_add(1, std::memory_order_relaxed);
  return scan_table_rows(ctx.tx, def);
}

}  // namespace

std::optional<std::vector<Value>> referencing_search_values(const TableDef& def, const std::vector<std::string>& columns,
                                                            std::span<const Value> values) {
  auto pos = positions(def, columns);
  if (!pos || pos->size() > values.size()) return std::nullopt;
  return cast_to(def, *pos, values);
}

std::uint64_t referencing_table_scans() { return whole_table_searches.load(std::memory_order_relaxed); }

SqlResult<std::vector<KeyedRow>> find_referencing_rows(ExecContext& ctx, const TableDef& def,
                                                       const std::vector<std::string>& columns,
                                                       std::span<const Value> values) {
  auto pos = TARVIK_TRY(positions(def, columns));
  std::vector<KeyedRow> candidates;
  if (auto typed = cast_to(def, pos, values))
    candidates = TARVIK_TRY(candidate_rows(ctx, def, columns, *typed));
  else
    candidates = TARVIK_TRY(candidate_rows(ctx, def, {}, {}));
  std::vector<KeyedRow> out;
  for (auto& row : candidates) {
    bool all = true;
    for (std::size_t i = 0; i < pos.size() && i < values.size() && all; ++i) {
      auto cmp = TARVIK_TRY(row.values[pos[i]].compare(values[i]));
      all = cmp && *cmp == std::strong_ordering::equal;
    }
    if (all) out.push_back(std::move(row));
  }
  return out;
}

SqlResult<std::vector<std::pair<TableDef, ForeignKeyDef>>> referencing_foreign_keys(ExecContext& ctx,
                                                                                    std::string_view table) {
  if (auto* cached = write::ReferencingCache::find(table)) return *cached;
  std::vector<std::pair<TableDef, ForeignKeyDef>> out;
  // The catalog lists the stored definitions themselves, in table-name order.
  for (const auto& bytes : TARVIK_TRY(ctx.tx.list_catalog())) {
    auto def = TARVIK_TRY(TableDefCache::shared().decode(bytes));
    for (const auto& fk : def->foreign_keys)
      if (fk.ref_table == table) out.emplace_back(*def, fk);
  }
  write::ReferencingCache::store(table, out);
  return out;
}

SqlResult<bool> delete_row(ExecContext& ctx, const TableDef& def, const std::string& key,
                           const std::vector<Value>& old_row, int depth) {
  if (depth > kMaxCascadeDepth) return std::unexpected(nested_too_deeply());
  // The rows to delete are all read before the first goes: the deletes look at the
  // statement's interrupt as the reads do.
  TARVIK_TRY(check_interrupt());
  auto stored = TARVIK_TRY(ctx.tx.get_data(key));
  if (!stored) return false;
  // A row that an action of this statement changed since it was read goes as it is now: the
  // entries it holds and the rows its own actions look for are those of its current values.
  std::vector<Value> current;
  const bool changed = write::ActionWrites::touched(key);
  if (changed) current = TARVIK_TRY(write::decode_stored_row(def, *stored));
  const std::vector<Value>& row = changed ? current : old_row;
  // DELETE triggers fire for every deleted row, foreign-key cascades included.
  if (!def.triggers.empty() &&
      !TARVIK_TRY(routine_hooks().fire_before_row_triggers(ctx, def, TriggerEvent::Delete, &row, std::nullopt, nullptr)))
    return false;
  if (!def.triggers.empty()) TARVIK_TRY(write::refuse_row_changed_by_triggers(ctx, def, key, row, "deleted"));
  DeletingMark mark(key);

  for (const auto& [child, fk] : TARVIK_TRY(referencing_foreign_keys(ctx, def.name))) {
    auto parent_pos = TARVIK_TRY(positions(def, fk.ref_columns));
    std::vector<Value> parent_values;
    bool has_null = false;
    for (auto p : parent_pos) {
      has_null = has_null || row[p].is_null();
      parent_values.push_back(row[p]);
    }
    if (has_null) continue;
    auto found = TARVIK_TRY(find_referencing_rows(ctx, child, fk.columns, parent_values));
    std::erase_if(found, [](const KeyedRow& r) { return deleting_rows.contains(r.key); });
    if (found.empty()) continue;
    switch (fk.on_delete) {
      case FkAction::Cascade:
        for (const auto& r : found) TARVIK_TRY(delete_row(ctx, child, r.key, r.values, depth + 1));
        break;
      case FkAction::SetNull: {
        auto child_pos = TARVIK_TRY(positions(child, fk.columns));
        for (auto p : child_pos)
          if (child.columns[p].not_null) return std::unexpected(not_null_violation(child.columns[p].name, child.name));
        for (const auto& r : found) {
          std::vector<Value> changed = r.values;
          for (auto p : child_pos) changed[p] = Value::null();
          TARVIK_TRY(update_row_with_triggers(ctx, child, r.key, r.values, std::move(changed), fk.columns, depth));
        }
        break;
      }
      case FkAction::NoAction:
      case FkAction::Restrict:
        // The source's own deletes of those rows follow in its change stream.
        if (ctx.principal.applies_source_changes) break;
        return std::unexpected(foreign_key_violation(def.name, fk.name, child.name));
    }
  }

  for (const auto& u : def.uniques)
    if (auto entry = TARVIK_TRY(unique_index_key(ctx, def, u, row))) TARVIK_TRY(ctx.tx.delete_data(*entry));
  TARVIK_TRY(write::remove_index_entries(ctx, def, row, key));
  TARVIK_TRY(ctx.tx.delete_data(key));
  if (depth > 0) write::ActionWrites::taken(def.name, key);
  write::ActionWrites::written_inside(key, key);
  record_row_change(ctx, def, "delete", &row, nullptr);
  if (!def.triggers.empty())
    routine_hooks().queue_after_row_triggers(ctx, def, TriggerEvent::Delete, &row, nullptr, nullptr);
  return true;
}

SqlResult<void> apply_on_update_actions(ExecContext& ctx, const TableDef& parent, const std::vector<Value>& old_row,
                                        const std::vector<Value>& new_row, int depth) {
  // Foreign keys reference a primary key or a unique constraint, so a change that leaves
  // every key column alone has nothing to carry out.
  auto key_changed = [&](const std::vector<std::string>& cols) {
    for (const auto& c : cols)
      if (auto p = parent.find_column(c); p && !write::same_key_value(old_row[*p], new_row[*p])) return true;
    return false;
  };
  bool any = key_changed(parent.primary_key);
  for (const auto& u : parent.uniques) any = any || key_changed(u.columns);
  if (!any) return {};

  for (const auto& [child, fk] : TARVIK_TRY(referencing_foreign_keys(ctx, parent.name))) {
    auto parent_pos = TARVIK_TRY(positions(parent, fk.ref_columns));
    bool changed = false;
    std::vector<Value> old_values, new_values;
    for (auto p : parent_pos) {
      changed = changed || value_key_text(old_row[p]) != value_key_text(new_row[p]);
      old_values.push_back(old_row[p]);
      new_values.push_back(new_row[p]);
    }
    if (!changed) continue;
    auto found = TARVIK_TRY(find_referencing_rows(ctx, child, fk.columns, old_values));
    if (found.empty()) continue;
    auto child_pos = TARVIK_TRY(positions(child, fk.columns));
    if (fk.on_update == FkAction::NoAction || fk.on_update == FkAction::Restrict) {
      if (ctx.principal.applies_source_changes) continue;
      return std::unexpected(foreign_key_violation(parent.name, fk.name, child.name));
    }
    for (auto& r : found) {
      const std::vector<Value>& current = r.values;
      std::vector<Value> changed_row = current;
      for (std::size_t i = 0; i < child_pos.size(); ++i) {
        changed_row[child_pos[i]] = fk.on_update == FkAction::Cascade ? new_values[i] : Value::null();
        if (changed_row[child_pos[i]].is_null() && child.columns[child_pos[i]].not_null)
          return std::unexpected(not_null_violation(child.columns[child_pos[i]].name, child.name));
      }
      TARVIK_TRY(update_row_with_triggers(ctx, child, r.key, current, std::move(changed_row), fk.columns, depth));
    }
  }
  return {};
}

}  // namespace tarvik::core
