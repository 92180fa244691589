#include "exact_key_lookup.hpp"

#include <array>
#include <charconv>

#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/data_keys.hpp"

namespace tarvik::core {

namespace {

constexpr std::size_t kMaxKeyColumns = 8;

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool constant_side(const sql::Expr& e) {
  return e.is<sql::Literal>() || e.is<sql::Param>() || e.is<sql::TypedString>() || e.is<sql::Cast>();
}

}  // namespace

std::optional<std::size_t> referenced_column(const TableDef& def, std::string_view reference,
                                             const sql::ColumnRef& ref) {
  if (ref.star || ref.parts.empty() || ref.parts.size() > 2) return std::nullopt;
  if (ref.parts.size() == 2 && (!ascii(ref.parts[0].value) || ref.parts[0].value != reference)) return std::nullopt;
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

std::optional<std::vector<KeyConstant>> primary_key_constants(const TableDef& def, std::string_view reference,
                                                              const sql::Expr& where) {
  const std::size_t key_columns = def.primary_key.size();
  if (key_columns == 0 || key_columns > kMaxKeyColumns) return std::nullopt;
  // The usual filter is one equality: no list of conjuncts is built for it.
  const sql::Expr* single = &where;
  std::vector<const sql::Expr*> several;
  std::span<const sql::Expr* const> conjuncts(&single, 1);
  if (const auto* b = where.as<sql::BoolExpr>(); b && b->kind == sql::BoolExpr::Kind::And) {
    several = split_conjuncts(where);
    conjuncts = several;
  }
  if (conjuncts.size() != key_columns) return std::nullopt;
  std::vector<KeyConstant> out;
  out.reserve(key_columns);
  std::array<bool, kMaxKeyColumns> fixed{};
  for (const sql::Expr* c : conjuncts) {
    const auto* op = c->as<sql::BinaryOp>();
    if (!op || op->op != "=" || !op->schema.empty()) return std::nullopt;
    const sql::Expr* column = op->left.get();
    const sql::Expr* constant = op->right.get();
    if (!column->is<sql::ColumnRef>()) std::swap(column, constant);
    const auto* ref = column->as<sql::ColumnRef>();
    if (!ref || !constant_side(*constant)) return std::nullopt;
    auto pos = referenced_column(def, reference, *ref);
    if (!pos) return std::nullopt;
    std::size_t key_index = key_columns;
    for (std::size_t k = 0; k < key_columns; ++k)
      if (def.primary_key[k] == def.columns[*pos].name) key_index = k;
    // A column that is not a key column, or a key column fixed twice, is the general path's.
    if (key_index == key_columns || fixed[key_index]) return std::nullopt;
    fixed[key_index] = true;
    out.push_back(KeyConstant{constant, *pos, key_index});
  }
  // Every conjunct fixed a key column of its own and there are as many as key columns.
  return out;
}

namespace {

// The int that `text` spells the way the int itself is written: an optional minus and digits
// without leading zeros, in range. Whichever way an int column is compared with such a text
// (the text read as an int, or the int written as text), they are equal exactly for this int.
std::optional<std::int64_t> int_spelled_by(const std::string& text) {
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, n);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  if (std::to_string(n) != text) return std::nullopt;  // "+1", "007", "-0"
  return n;
}

// The value of one key column's constant, when it is of the column's own kind, or a text that
// spells an int for an int column (what a client binding its values as text sends). Such a
// value is stored as it is, so its key bytes are the stored row's; a value of another kind
// would need the column's cast and comparison rules.
std::optional<Value> key_value(ExecContext& ctx, const TableDef& def, const KeyConstant& k) {
  auto value = eval_const_expr(ctx, *k.constant);
  if (!value || value->is_null()) return std::nullopt;
  const DataType type = def.columns[k.column].type;
  if (type == DataType::Int && value->kind() == Value::Kind::Text) {
    auto n = int_spelled_by(value->as_text());
    if (!n) return std::nullopt;
    return Value::integer(*n);
  }
  const bool own_kind = (type == DataType::Int && value->kind() == Value::Kind::Int) ||
                        (type == DataType::Text && value->kind() == Value::Kind::Text);
  if (!own_kind) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool append_primary_key(ExecContext& ctx, const TableDef& def, std::span<const KeyConstant> constants,
                        std::string& key) {
  if (constants.size() == 1) {
    auto value = key_value(ctx, def, constants[0]);
    return value && encode_key_values(std::span<const Value>(&*value, 1), key);
  }
  if (constants.size() > kMaxKeyColumns) return false;
  // Evaluated in the order written, encoded in the key's order.
  std::array<std::optional<Value>, kMaxKeyColumns> values;
  for (const auto& k : constants) {
    auto value = key_value(ctx, def, k);
    if (!value) return false;
    values[k.key] = std::move(*value);
  }
  for (std::size_t k = 0; k < constants.size(); ++k)
    if (!values[k] || !encode_key_values(std::span<const Value>(&*values[k], 1), key)) return false;
  return true;
}

SqlResult<std::optional<ExactKeyRow>> exact_primary_key_row(ExecContext& ctx, const TableDef& def,
                                                           std::string_view reference, const sql::Expr& where) {
  using Out = std::optional<ExactKeyRow>;
  auto constants = primary_key_constants(def, reference, where);
  if (!constants) return Out{};
  ExactKeyRow out{table_rows_prefix(def.id), std::nullopt};
  if (!append_primary_key(ctx, def, *constants, out.key)) return Out{};
  out.values = TARVIK_TRY(read_row(ctx.tx, def.columns.size(), out.key));
  return Out{std::move(out)};
}

}  // namespace tarvik::core
