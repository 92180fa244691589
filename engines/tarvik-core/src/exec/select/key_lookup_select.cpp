// The SELECT that clients send most: plain columns of one table whose WHERE fixes the whole
// primary key by equalities with constants. It gives the rows, names, types and errors of
// the general path, which it leaves to every query of another form and to every case it
// cannot settle itself (row-level security in force, a constant that is not of the column's
// own kind, any error): that path then runs from the start, on the same snapshot.
//
// What it saves is what the general path builds for any query: the filter's facts in maps,
// compiled expressions for the select list and the scope's names for every column.

#include "exec/rows/exact_key_lookup.hpp"
#include "select_internal.hpp"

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

}  // namespace

SqlResult<std::optional<StatementResult>> try_key_lookup_select(ExecContext& ctx, const sql::Select& select,
                                                                const sql::Query* order_limit) {
  using Out = std::optional<StatementResult>;
  if (!plain_shape(select, order_limit)) return Out{};
  const auto& table = std::get<sql::TableName>(select.from.front().node);
  if (table.name.parts.size() == 1 && !ctx.ctes.empty() && ctx.ctes.contains(ident_to_name(table.name.parts[0])))
    return Out{};
  auto resolved = resolve_relation_name(table.name);
  if (!resolved) return Out{};
  auto shared = require_shared_table(ctx, *resolved);
  if (!shared) return Out{};
  const TableDef& def = **shared;
  if (!require_table_privilege(ctx, def, Privilege::Select)) return Out{};
  if (def.materialized && !def.materialized->populated) return Out{};
  if (def.rls_enabled && !ctx.principal.admin) return Out{};
  std::string_view qualifier = *resolved;
  if (auto dot = qualifier.rfind('.'); dot != std::string_view::npos) qualifier.remove_prefix(dot + 1);
  std::string alias;
  if (table.alias) {
    alias = ident_to_name(table.alias->name);
    qualifier = alias;
  }

  // Every output and its column, before anything is read: a name the table lacks is the
  // general path's error to report.
  std::vector<StatementColumn> columns;
  std::vector<std::size_t> positions;
  for (const auto& item : select.items) {
    const auto& ref = *item.expr.as<sql::ColumnRef>();
    if (ref.star) {
      for (std::size_t i = 0; i < def.columns.size(); ++i) {
        columns.push_back(StatementColumn{def.columns[i].name, std::string(type_name(def.columns[i].type))});
        positions.push_back(i);
      }
      continue;
    }
    auto pos = referenced_column(def, qualifier, ref);
    if (!pos) return Out{};
    columns.push_back(StatementColumn{item.alias ? ident_to_name(*item.alias) : ref.parts.back().value,
                                      std::string(type_name(def.columns[*pos].type))});
    positions.push_back(*pos);
  }
  if (columns.empty()) return Out{};

  auto found = exact_primary_key_row(ctx, def, qualifier, *select.where);
  if (!found || !*found) return Out{};
  std::vector<std::vector<Value>> rows;
  if (auto& stored = (*found)->values) {
    std::vector<Value> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back((*stored)[p]);
    rows.push_back(std::move(out));
  }
  return Out{select_result(std::move(columns), std::move(rows))};
}

}  // namespace tarvik::core::select
