// The SELECT that clients send most: plain columns of one table whose WHERE fixes the whole
// primary key by equalities with constants. It gives the rows, names, types and errors of
// the general path, which it leaves to every query of another form and to every case it
// cannot settle itself (row-level security in force, a constant that is not of the column's
// own kind, any error): that path then runs from the start, on the same snapshot.
//
// What it saves is what the general path builds for any query: the filter's facts in maps,
// compiled expressions for the select list and the scope's names for every column.

#include <algorithm>

#include "exec/rows/exact_key_lookup.hpp"
#include "point_plan.hpp"
#include "select_internal.hpp"
#include "exec/table/snapshot_tables.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/storage/data_keys.hpp"

namespace tarvik::core::select {

namespace {

// The shape alone, before anything is read.
bool plain_shape(const sql::Select& select, const sql::Query* order_limit) {
  if (select.distinct != sql::Select::Distinct::None && select.distinct != sql::Select::Distinct::All) return false;
  if (select.from.size() != 1 || !select.where || !select.group_by.empty() || select.group_by_distinct ||
      select.having || !select.windows.empty())
    return false;
  if (order_limit && (!order_limit->order_by.empty() || order_limit->limit || order_limit->offset ||
                      order_limit->fetch || order_limit->with_ties))
    return false;
  const auto* table = std::get_if<sql::TableName>(&select.from.front().node);
  if (!table || (table->alias && !table->alias->columns.empty())) return false;
  for (const auto& item : select.items) {
    const auto* c = item.expr.as<sql::ColumnRef>();
    if (!c || (c->star && !c->parts.empty())) return false;
  }
  return true;
}

// Everything the run needs that the tree and the table's definition decide; none for a query
// of another form, or a table the caller must not read through this path.
std::optional<PointPlan> plan_point_select(ExecContext& ctx, const sql::Select& select, const sql::Query* order_limit) {
  if (!plain_shape(select, order_limit)) return std::nullopt;
  const auto& table = std::get<sql::TableName>(select.from.front().node);
  if (table.name.parts.size() == 1 && !ctx.ctes.empty() && ctx.ctes.contains(ident_to_name(table.name.parts[0])))
    return std::nullopt;
  auto resolved = resolve_relation_name(table.name);
  if (!resolved) return std::nullopt;
  auto shared = require_shared_table(ctx, *resolved);
  if (!shared) return std::nullopt;
  const TableDef& def = **shared;
  if (def.materialized && !def.materialized->populated) return std::nullopt;
  std::string_view qualifier = *resolved;
  if (auto dot = qualifier.rfind('.'); dot != std::string_view::npos) qualifier.remove_prefix(dot + 1);
  std::string alias;
  if (table.alias) {
    alias = ident_to_name(table.alias->name);
    qualifier = alias;
  }

  // Every output and its column, before anything is read: a name the table lacks is the
  // general path's error to report.
  PointPlan plan;
  plan.columns.reserve(select.items.size());
  plan.positions.reserve(select.items.size());
  for (const auto& item : select.items) {
    const auto& ref = *item.expr.as<sql::ColumnRef>();
    if (ref.star) {
      for (std::size_t i = 0; i < def.columns.size(); ++i) {
        plan.columns.push_back(StatementColumn{def.columns[i].name, std::string(type_name(def.columns[i].type))});
        plan.positions.push_back(i);
      }
      continue;
    }
    auto pos = referenced_column(def, qualifier, ref);
    if (!pos) return std::nullopt;
    plan.columns.push_back(StatementColumn{item.alias ? ident_to_name(*item.alias) : ref.parts.back().value,
                                           std::string(type_name(def.columns[*pos].type))});
    plan.positions.push_back(*pos);
  }
  if (plan.columns.empty()) return std::nullopt;
  auto key = primary_key_constants(def, qualifier, *select.where);
  if (!key) return std::nullopt;
  plan.key = std::move(*key);
  plan.prefix = table_rows_prefix(def.id);
  plan.readers = privileged_roles(def.grants, Privilege::Select);
  plan.table = std::move(*resolved);
  plan.def = std::move(*shared);
  return plan;
}

// The rows of the answer, for a plan made from the table's definition as it is now; none
// when the general path must decide (a privilege missing, row-level security in force, a
// constant not of its column's kind, any error).
std::optional<std::vector<std::vector<Value>>> point_rows(ExecContext& ctx, const PointPlan& plan) {
  const TableDef& def = *plan.def;
  if (!plan.may_read(ctx.principal)) return std::nullopt;
  if (def.rls_enabled && !ctx.principal.admin) return std::nullopt;
  std::string key = plan.prefix;
  if (!append_primary_key(ctx, def, plan.key, key)) return std::nullopt;
  auto stored = read_row(ctx.tx, def.columns.size(), key);
  if (!stored) return std::nullopt;
  std::vector<std::vector<Value>> rows;
  if (auto& values = *stored) {
    std::vector<Value> out;
    out.reserve(plan.positions.size());
    const auto& ps = plan.positions;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      // A column named once more further on is copied; its last use takes the value.
      if (std::find(ps.begin() + static_cast<std::ptrdiff_t>(i) + 1, ps.end(), ps[i]) == ps.end())
        out.push_back(std::move((*values)[ps[i]]));
      else
        out.push_back((*values)[ps[i]]);
    }
    rows.reserve(1);
    rows.push_back(std::move(out));
  }
  return rows;
}

// The one SELECT of a statement, when it is a query with nothing around its SELECT that the
// query driver would run first.
const sql::Select* bare_select(const ParsedStatement& st, const sql::Query** query) {
  const sql::Statement* tree = statement_tree(st);
  const auto* q = tree ? tree->as<sql::Query>() : nullptr;
  if (!q || q->with || q->fetch || q->with_ties) return nullptr;
  const auto* s = std::get_if<sql::Select>(&q->body);
  if (!s || s->distinct == sql::Select::Distinct::On) return nullptr;
  *query = q;
  return s;
}

}  // namespace

SqlResult<std::optional<StatementResult>> try_key_lookup_select(ExecContext& ctx, const sql::Select& select,
                                                                const sql::Query* order_limit) {
  using Out = std::optional<StatementResult>;
  auto plan = plan_point_select(ctx, select, order_limit);
  if (!plan) return Out{};
  auto rows = point_rows(ctx, *plan);
  if (!rows) return Out{};
  return Out{select_result(std::move(plan->columns), std::move(*rows))};
}

SqlResult<std::optional<StatementResult>> run_kept_point_select(ExecContext& ctx, const ParsedStatement& st) {
  using Out = std::optional<StatementResult>;
  PointPlans* plans = statement_point_plans(st);
  // Common table expressions of an enclosing run could hide the table's name.
  if (!plans || plans->unsuitable() || !ctx.ctes.empty()) return Out{};
  const PointPlan* plan = plans->serving(
      [&](const PointPlan& p) {
        // The table this snapshot found under the name, when this thread's last snapshots of
        // the same state already looked it up; otherwise it is looked up and kept for the next
        // run.
        const TableDef* now = nullptr;
        if (auto id = ctx.tx.snapshot_identity()) now = SnapshotTables::here().peek(*id, p.table);
        if (!now) {
          auto shared = require_shared_table(ctx, p.table);
          if (shared) now = shared->get();
        }
        return now == p.def.get();
      },
      [&]() -> std::optional<PointPlan> {
        const sql::Query* query = nullptr;
        const sql::Select* select = bare_select(st, &query);
        return select ? plan_point_select(ctx, *select, query) : std::nullopt;
      });
  if (!plan) return Out{};
  auto rows = point_rows(ctx, *plan);
  if (!rows) return Out{};
  return Out{select_result(plan->columns, std::move(*rows))};
}

}  // namespace tarvik::core::select
