// The SELECT that clients send most: plain columns of one table whose WHERE fixes the whole
// primary key by equalities with constants. It gives the rows, names, types and errors of
// the general path, which it leaves to every query of another form and to every case it
// cannot settle itself (row-level security in force, a constant that is not of the column's
// own kind, any error): that path then runs from the start, on the same snapshot.
//
// What it saves is what the general path builds for any query: the filter's facts in maps,
// compiled expressions for the select list and the scope's names for every column. Through
// a simple view it saves the view's query besides: its context, its filter moved in from the
// caller's WHERE, and the caller's own pass over the view's rows.

#include <algorithm>
#include <cctype>

#include "exec/rows/exact_key_lookup.hpp"
#include "point_plan.hpp"
#include "select_internal.hpp"
#include "exec/table/snapshot_tables.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-storage/data_keys.hpp"

namespace tarvik::core::select {

namespace {

// A SELECT of plain columns of one table, as any WHERE, ORDER BY or LIMIT leaves its
// columns: names and types are the table's own.
bool plain_columns_shape(const sql::Select& select) {
  if (select.distinct != sql::Select::Distinct::None && select.distinct != sql::Select::Distinct::All) return false;
  if (select.from.size() != 1 || !select.group_by.empty() || select.group_by_distinct || select.having ||
      !select.windows.empty())
    return false;
  const auto* table = std::get_if<sql::TableName>(&select.from.front().node);
  if (!table || (table->alias && !table->alias->columns.empty())) return false;
  for (const auto& item : select.items) {
    const auto* c = item.expr.as<sql::ColumnRef>();
    if (!c || (c->star && !c->parts.empty())) return false;
  }
  return true;
}

// An integer column declared 64 bits wide: the wire types of its answers depend on whether
// the values sent fit 32 bits.
bool wide_integer(const ColumnDef& c) {
  if (c.type != DataType::Int || !c.declared) return false;
  std::string d = *c.declared;
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return d.find("bigint") != std::string::npos || d.find("int8") != std::string::npos ||
         d.find("bigserial") != std::string::npos || d.find("serial8") != std::string::npos;
}

// The point form: the whole primary key fixed by the WHERE, and nothing that orders or cuts.
bool plain_shape(const sql::Select& select, const sql::Query* order_limit) {
  if (!plain_columns_shape(select) || !select.where) return false;
  return !order_limit || (order_limit->order_by.empty() && !order_limit->limit && !order_limit->offset &&
                          !order_limit->fetch && !order_limit->with_ties);
}

// The name the columns of the SELECT's one relation are qualified by: its alias, else the
// last part of its name.
std::string reference_name(const sql::TableName& table, const std::string& resolved) {
  if (table.alias) return ident_to_name(table.alias->name);
  std::string name = resolved;
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
  return name;
}

// The table of a plain-columns SELECT and its outputs, from the tree and the table's
// definition; none for a name that is not a readable table's (a CTE, a view, a materialized
// view not filled yet) or an output the table lacks, whose error is the general path's.
std::optional<PointPlan> plan_plain_columns(ExecContext& ctx, const sql::Select& select, std::string& qualifier) {
  const auto& table = std::get<sql::TableName>(select.from.front().node);
  if (table.name.parts.size() == 1 && !ctx.ctes.empty() && ctx.ctes.contains(ident_to_name(table.name.parts[0])))
    return std::nullopt;
  auto resolved = resolve_relation_name(table.name);
  if (!resolved) return std::nullopt;
  auto shared = require_shared_table(ctx, *resolved);
  if (!shared) return std::nullopt;
  const TableDef& def = **shared;
  if (def.materialized && !def.materialized->populated) return std::nullopt;
  qualifier = reference_name(table, *resolved);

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
  plan.readers = privileged_roles(def.grants, Privilege::Select);
  plan.table = std::move(*resolved);
  plan.def = std::move(*shared);
  return plan;
}

// The SELECT of a view whose rows are its table's own: plain columns of one table, with
// nothing that filters, groups, orders or cuts; null for a view of any other form.
const sql::Select* simple_view_select(const ReadView& view) {
  if (!view.query) return nullptr;
  const sql::Query& q = *view.query;
  if (q.with || !q.order_by.empty() || q.limit || q.offset || q.fetch || q.with_ties) return nullptr;
  const auto* s = std::get_if<sql::Select>(&q.body);
  if (!s || s->where || !plain_columns_shape(*s)) return nullptr;
  return s;
}

// A point SELECT over a simple view, planned down to the view's table: the caller's names
// are the view's columns, each of which is a column of the table. None for a name that is
// not such a view's, or anything the general path must answer (a view that now gives fewer
// columns than it was made with, a name the view lacks or shows twice, a key column the view
// hides, views nested too deeply).
std::optional<PointPlan> plan_view_point_select(ExecContext& ctx, const sql::Select& select) {
  if (!view_may_nest()) return std::nullopt;
  const auto& item = std::get<sql::TableName>(select.from.front().node);
  auto resolved = resolve_relation_name(item.name);
  if (!resolved) return std::nullopt;
  auto found = find_view(ctx.tx, *resolved);
  if (!found || !*found) return std::nullopt;
  std::shared_ptr<const ReadView> view = std::move(*found);
  const sql::Select* inner = simple_view_select(*view);
  if (!inner) return std::nullopt;
  std::string inner_qualifier;
  auto base = plan_plain_columns(ctx, *inner, inner_qualifier);
  if (!base) return std::nullopt;
  const TableDef& def = *base->def;
  const std::vector<std::string>& names = view->def.columns;
  const std::size_t k = names.size();
  // Columns the query gained since the view was made are not the view's.
  if (k == 0 || base->positions.size() < k) return std::nullopt;

  // The view's columns as a table of their own, so that the caller's names and its WHERE
  // resolve against them exactly as they would against a table.
  TableDef shaped;
  shaped.columns.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i))
      return std::nullopt;
    ColumnDef c = def.columns[base->positions[i]];
    c.name = names[i];
    shaped.columns.push_back(std::move(c));
  }
  for (const auto& key_column : def.primary_key) {
    std::optional<std::size_t> shown;
    for (std::size_t i = 0; i < k; ++i) {
      if (def.columns[base->positions[i]].name != key_column) continue;
      if (shown) return std::nullopt;
      shown = i;
    }
    if (!shown) return std::nullopt;
    shaped.primary_key.push_back(names[*shown]);
  }

  const std::string qualifier = reference_name(item, *resolved);
  PointPlan plan;
  for (const auto& out : select.items) {
    const auto& ref = *out.expr.as<sql::ColumnRef>();
    if (ref.star) {
      for (std::size_t i = 0; i < k; ++i) {
        plan.columns.push_back(StatementColumn{names[i], std::string(type_name(shaped.columns[i].type))});
        plan.positions.push_back(base->positions[i]);
      }
      continue;
    }
    auto pos = referenced_column(shaped, qualifier, ref);
    if (!pos) return std::nullopt;
    plan.columns.push_back(StatementColumn{out.alias ? ident_to_name(*out.alias) : ref.parts.back().value,
                                           std::string(type_name(shaped.columns[*pos].type))});
    plan.positions.push_back(base->positions[*pos]);
  }
  auto key = primary_key_constants(shaped, qualifier, *select.where);
  if (!key) return std::nullopt;
  for (auto& c : *key) c.column = base->positions[c.column];
  plan.key = std::move(*key);
  plan.readers = privileged_roles(view->def.grants, Privilege::Select);
  plan.prefix = table_rows_prefix(def.id);
  plan.table = std::move(base->table);
  plan.def = std::move(base->def);
  plan.view = std::move(view);
  plan.view_name = std::move(*resolved);
  return plan;
}

// Everything the run needs that the tree and the table's definition decide; none for a query
// of another form, or a table the caller must not read through this path. `through_views`
// lets a simple view's name be planned down to its table.
std::optional<PointPlan> plan_point_select(ExecContext& ctx, const sql::Select& select, const sql::Query* order_limit,
                                           bool through_views = false) {
  if (!plain_shape(select, order_limit)) return std::nullopt;
  std::string qualifier;
  auto plan = plan_plain_columns(ctx, select, qualifier);
  if (!plan) return through_views ? plan_view_point_select(ctx, select) : std::nullopt;
  auto key = primary_key_constants(*plan->def, qualifier, *select.where);
  if (!key) return std::nullopt;
  plan->key = std::move(*key);
  plan->prefix = table_rows_prefix(plan->def->id);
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

// Whether the table `ctx` finds under the plan's name is the very definition the plan was
// made from. The table this snapshot found under the name, when this thread's last snapshots
// of the same state already looked it up; otherwise it is looked up and kept for the next run.
bool plan_holds(ExecContext& ctx, const PointPlan& p) {
  if (p.view) {
    // The view's record unchanged, which find_view tells by the very ReadView it keeps.
    auto view = find_view(ctx.tx, p.view_name);
    if (!view || view->get() != p.view.get() || !view_may_nest()) return false;
  }
  const TableDef* now = nullptr;
  if (auto id = ctx.tx.snapshot_identity()) now = SnapshotTables::here().peek(*id, p.table);
  if (!now) {
    auto shared = require_shared_table(ctx, p.table);
    if (shared) now = shared->get();
  }
  return now == p.def.get();
}

// The columns a plan made from the table's definition announces to this caller; none when a
// run must tell.
std::optional<std::vector<StatementColumn>> announced_columns(ExecContext& ctx, const PointPlan& plan) {
  // A caller who may not read the table hears so from the run, not from a description.
  if (!plan.may_read(ctx.principal)) return std::nullopt;
  // A wide integer column is announced by its values, which only the run has.
  for (std::size_t p : plan.positions)
    if (wide_integer(plan.def->columns[p])) return std::nullopt;
  return plan.columns;
}

}  // namespace

const sql::Select* statement_select(const ParsedStatement& st, const sql::Query** query) {
  const sql::Statement* tree = statement_tree(st);
  const auto* q = tree ? tree->as<sql::Query>() : nullptr;
  if (!q || q->with || q->fetch || q->with_ties) return nullptr;
  const auto* s = std::get_if<sql::Select>(&q->body);
  if (!s || s->distinct == sql::Select::Distinct::On) return nullptr;
  *query = q;
  return s;
}

SqlResult<std::optional<StatementResult>> run_point_select(ExecContext& ctx, const sql::Select& select,
                                                           const sql::Query* order_limit, PointPlans* kept) {
  using Out = std::optional<StatementResult>;
  if (!kept) {
    auto plan = plan_point_select(ctx, select, order_limit);
    if (!plan) return Out{};
    auto rows = point_rows(ctx, *plan);
    if (!rows) return Out{};
    return Out{select_result(std::move(plan->columns), std::move(*rows))};
  }
  // Common table expressions of an enclosing run could hide the table's name.
  if (kept->unsuitable() || !ctx.ctes.empty()) return Out{};
  const PointPlan* plan = kept->serving([&](const PointPlan& p) { return plan_holds(ctx, p); },
                                        [&] { return plan_point_select(ctx, select, order_limit, true); });
  if (!plan) return Out{};
  auto rows = point_rows(ctx, *plan);
  if (!rows) return Out{};
  return Out{select_result(plan->columns, std::move(*rows))};
}

std::optional<std::vector<StatementColumn>> plain_select_columns(ExecContext& ctx, const ParsedStatement& st) {
  const sql::Query* query = nullptr;
  const sql::Select* select = statement_select(st, &query);
  if (!select || !plain_columns_shape(*select)) return std::nullopt;
  // The plan the statement's runs keep, while the table is the one it was made from. A view
  // is described by the general path, as on a statement's first run.
  if (PointPlans* kept = statement_point_plans(st); kept && ctx.ctes.empty())
    if (const PointPlan* plan = kept->current(); plan && !plan->view && plan_holds(ctx, *plan))
      return announced_columns(ctx, *plan);
  std::string qualifier;
  auto plan = plan_plain_columns(ctx, *select, qualifier);
  if (!plan) return std::nullopt;
  return announced_columns(ctx, *plan);
}

}  // namespace tarvik::core::select
