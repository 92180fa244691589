// The SELECT that clients send most: plain columns of one table whose WHERE fixes the whole
// primary key by equalities with constants. It gives the rows, names, types and errors of
// the general path, which it leaves to every query of another form and to every case it
// cannot settle itself (row-level security in force, a constant that is not of the column's
// own kind, any error): that path then runs from the start, on the same snapshot.
//
// What it saves is what the general path builds for any query: the filter's facts in maps,
// compiled expressions for the select list and the scope's names for every column.

#include <array>

#include "select_internal.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/storage/data_keys.hpp"

namespace tarvik::core::select {

namespace {

constexpr std::size_t kMaxKeyColumns = 8;

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The column of `def` that a reference names, `c` or `qualifier.c`; names other than plain
// ASCII are left to the general path, whose folding rules they would have to follow.
std::optional<std::size_t> named_column(const TableDef& def, std::string_view qualifier, const sql::ColumnRef& ref) {
  if (ref.star || ref.parts.empty() || ref.parts.size() > 2) return std::nullopt;
  if (ref.parts.size() == 2 && (!ascii(ref.parts[0].value) || ref.parts[0].value != qualifier)) return std::nullopt;
  const std::string& name = ref.parts.back().value;
  if (!ascii(name)) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < def.columns.size(); ++i) {
    if (def.columns[i].name != name) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

bool constant_side(const sql::Expr& e) {
  return e.is<sql::Literal>() || e.is<sql::Param>() || e.is<sql::TypedString>() || e.is<sql::Cast>();
}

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

// The stored row the filter fixes: none when the filter does not fix the whole primary key
// by exact equalities, the looked-up row (or its absence) otherwise.
struct KeyLookup {
  std::optional<std::vector<Value>> row;
};

SqlResult<std::optional<KeyLookup>> lookup_by_filter(ExecContext& ctx, const TableDef& def, std::string_view qualifier,
                                                     const sql::Expr& where) {
  using Out = std::optional<KeyLookup>;
  const std::size_t key_columns = def.primary_key.size();
  if (key_columns == 0 || key_columns > kMaxKeyColumns) return Out{};
  std::array<std::optional<Value>, kMaxKeyColumns> values;
  std::size_t fixed = 0;
  const auto conjuncts = split_conjuncts(where);
  if (conjuncts.size() != key_columns) return Out{};
  for (const sql::Expr* c : conjuncts) {
    const auto* op = c->as<sql::BinaryOp>();
    if (!op || op->op != "=" || !op->schema.empty()) return Out{};
    const sql::Expr* column = op->left.get();
    const sql::Expr* constant = op->right.get();
    if (!column->is<sql::ColumnRef>()) std::swap(column, constant);
    const auto* ref = column->as<sql::ColumnRef>();
    if (!ref || !constant_side(*constant)) return Out{};
    auto pos = named_column(def, qualifier, *ref);
    if (!pos) return Out{};
    std::size_t key_index = key_columns;
    for (std::size_t k = 0; k < key_columns; ++k)
      if (def.primary_key[k] == def.columns[*pos].name) key_index = k;
    if (key_index == key_columns || values[key_index]) return Out{};
    auto value = eval_const_expr(ctx, *constant);
    if (!value || value->is_null()) return Out{};
    // Equal key bytes must mean equal values: only an int for an int column and a text for a
    // text column, unchanged by the cast, are taken.
    const DataType type = def.columns[*pos].type;
    const bool own_kind = (type == DataType::Int && value->kind() == Value::Kind::Int) ||
                          (type == DataType::Text && value->kind() == Value::Kind::Text);
    if (!own_kind) return Out{};
    auto cast = value->cast(type);
    if (!cast || cast->is_null() || cast->kind() != value->kind() || cast->to_text() != value->to_text()) return Out{};
    values[key_index] = std::move(*cast);
    ++fixed;
  }
  if (fixed != key_columns) return Out{};
  std::string key = table_rows_prefix(def.id);
  for (std::size_t k = 0; k < key_columns; ++k) {
    auto encoded = encode_key_values(std::span<const Value>(&*values[k], 1), key);
    if (!encoded) return Out{};
  }
  return Out{KeyLookup{TARVIK_TRY(read_row(ctx.tx, def.columns.size(), key))}};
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
    auto pos = named_column(def, qualifier, ref);
    if (!pos) return Out{};
    columns.push_back(StatementColumn{item.alias ? ident_to_name(*item.alias) : ref.parts.back().value,
                                      std::string(type_name(def.columns[*pos].type))});
    positions.push_back(*pos);
  }
  if (columns.empty()) return Out{};

  auto found = lookup_by_filter(ctx, def, qualifier, *select.where);
  if (!found || !*found) return Out{};
  std::vector<std::vector<Value>> rows;
  if (auto& stored = (*found)->row) {
    std::vector<Value> out;
    out.reserve(positions.size());
    for (std::size_t p : positions) out.push_back((*stored)[p]);
    rows.push_back(std::move(out));
  }
  return Out{select_result(std::move(columns), std::move(rows))};
}

}  // namespace tarvik::core::select
