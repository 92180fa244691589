// What a WHERE condition fixes about one table: columns and expressions equal to constants,
// columns bounded by constants, geometry columns confined to boxes, and the texts of its conjuncts (for partial indexes). Nothing here fails: a fact that cannot
// be established is left out, and the caller evaluates the whole filter on every row anyway.

#include <cmath>
#include <numbers>

#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/geometry_box.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/walk.hpp"

namespace tarvik::core {

namespace {

bool plain_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void normalise_ident(sql::Ident& id) {
  if (!id.quoted) {
    for (char& c : id.value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else if (plain_word(id.value)) {
    id.quoted = false;
  }
}

// The name an identifier stands for: unquoted ones fold to lower case.
std::string folded(const sql::Ident& id) {
  sql::Ident copy = id;
  normalise_ident(copy);
  return copy.value;
}

// The column a name refers to when it names a column of the reference: `c` or `ref.c`.
std::optional<std::string> reference_column(const sql::Expr& e, std::string_view reference) {
  auto* c = e.as<sql::ColumnRef>();
  if (!c || c->star) return std::nullopt;
  if (c->parts.size() == 1) return folded(c->parts[0]);
  if (c->parts.size() == 2 && folded(c->parts[0]) == reference) return folded(c->parts[1]);
  return std::nullopt;
}

bool is_constant_side(const sql::Expr& e) {
  return e.is<sql::Literal>() || e.is<sql::Param>() || e.is<sql::TypedString>() || e.is<sql::Cast>();
}

bool table_has_predicates(const TableDef& def) {
  for (const auto& u : def.uniques)
    if (u.predicate) return true;
  for (const auto& i : def.indexes)
    if (i.predicate) return true;
  return false;
}

// Whether a column of this type holding a key equal in bytes to this constant's key equals
// the constant: the constant is of the column's own kind, whose key bytes are its value.
bool exact_key_constant(DataType column, const Value& constant) {
  using K = Value::Kind;
  return (column == DataType::Int && constant.kind() == K::Int) ||
         (column == DataType::Text && constant.kind() == K::Text);
}

// Returns the column the equality fixes exactly, if it does.
std::optional<std::string> record_equality(ExecContext& ctx, const TableDef& def, std::string_view reference,
                                           const sql::Expr& column_side, const sql::Expr& constant_side,
                                           FilterFacts& facts) {
  if (!is_constant_side(constant_side)) return std::nullopt;
  auto value = eval_const_expr(ctx, constant_side);
  if (!value || value->is_null()) return std::nullopt;
  if (column_side.is<sql::ColumnRef>()) {
    const auto& ref = *column_side.as<sql::ColumnRef>();
    if (!ref.star && ref.parts.size() <= 2) {
      auto name = reference_column(column_side, reference);
      if (!name) return std::nullopt;
      auto pos = def.find_column(*name);
      if (!pos) return std::nullopt;
      auto cast = value->cast(def.columns[*pos].type);
      if (!cast || cast->is_null()) return std::nullopt;
      const bool exact = exact_key_constant(def.columns[*pos].type, *value) && cast->kind() == value->kind() &&
                         cast->to_text() == value->to_text();
      facts.column_values.insert_or_assign(*name, std::move(*cast));
      if (!exact) return std::nullopt;
      return name;
    }
  }
  facts.expr_values.insert_or_assign(canonical_expr_text(column_side, reference), std::move(*value));
  return std::nullopt;
}

// Whether a range of key bytes is a range of values for the column: the key order must be
// the order in which the filter compares the column with the constant. Ints, dates,
// timestamps and texts encode in their comparison order; floats do not (-0 and 0 compare
// equal, NaN), nor do numerics past 18 fractional digits. The constant must compare with the
// column by the column's own rules: a text constant against a non-text column is read as
// the column's type, which is the cast below; a number against a text column is not.
bool bound_usable(DataType column, const Value& constant) {
  using K = Value::Kind;
  switch (column) {
    case DataType::Int: return constant.kind() == K::Int || constant.kind() == K::Numeric || constant.kind() == K::Text;
    case DataType::Date: return constant.kind() == K::Date || constant.kind() == K::Text;
    case DataType::Timestamp: return constant.kind() == K::Timestamp || constant.kind() == K::Text;
    case DataType::Text: return constant.kind() == K::Text;
    default: return false;
  }
}

enum class Side : std::uint8_t { Lower, Upper };

// `column op constant`, with the constant cast exactly to the column's type (2.5 against an
// int column gives no bound: 3 would wrongly exclude or include its neighbours).
void record_bound(ExecContext& ctx, const TableDef& def, std::string_view reference, const sql::Expr& column_side,
                  const sql::Expr& constant_side, Side side, bool inclusive, FilterFacts& facts) {
  if (!is_constant_side(constant_side)) return;
  auto name = reference_column(column_side, reference);
  if (!name) return;
  auto pos = def.find_column(*name);
  if (!pos) return;
  DataType type = def.columns[*pos].type;
  auto value = eval_const_expr(ctx, constant_side);
  if (!value || value->is_null() || !bound_usable(type, *value)) return;
  auto cast = value->cast(type);
  if (!cast || cast->is_null()) return;
  auto same = value->compare(*cast);
  if (!same || !*same || **same != std::strong_ordering::equal) return;
  ColumnBounds& b = facts.column_bounds[*name];
  std::optional<Value>& current = side == Side::Lower ? b.lower : b.upper;
  bool& current_inclusive = side == Side::Lower ? b.lower_inclusive : b.upper_inclusive;
  if (current) {
    auto order = cast->compare(*current);
    if (!order || !*order) return;
    // Keep the tighter bound: the greater lower bound, the smaller upper one, and of two
    // equal ones the exclusive.
    bool tighter = side == Side::Lower ? **order > 0 : **order < 0;
    if (!tighter && !(**order == 0 && !inclusive)) return;
  }
  current = std::move(*cast);
  current_inclusive = inclusive;
}

void record_comparison(ExecContext& ctx, const TableDef& def, std::string_view reference, const sql::BinaryOp& op,
                       FilterFacts& facts) {
  // column < constant is an upper bound; constant < column a lower one.
  Side side;
  bool inclusive;
  if (op.op == "<" || op.op == "<=") {
    side = Side::Upper;
    inclusive = op.op == "<=";
  } else if (op.op == ">" || op.op == ">=") {
    side = Side::Lower;
    inclusive = op.op == ">=";
  } else {
    return;
  }
  record_bound(ctx, def, reference, *op.left, *op.right, side, inclusive, facts);
  record_bound(ctx, def, reference, *op.right, *op.left, side == Side::Lower ? Side::Upper : Side::Lower, inclusive,
               facts);
}

std::optional<Value> known_part_value(const TableDef& def, const KeyParts& parts, const FilterFacts& facts,
                                      std::size_t i) {
  const std::string& part = parts.part(i);
  if (parts.exprs.empty() || def.find_column(part)) {
    auto it = facts.column_values.find(part);
    if (it == facts.column_values.end()) return std::nullopt;
    return it->second;
  }
  if (i >= parts.expr_types.size() || !parts.expr_types[i]) return std::nullopt;
  auto it = facts.expr_values.find(part);
  if (it == facts.expr_values.end()) return std::nullopt;
  auto cast = it->second.cast(*parts.expr_types[i]);
  if (!cast || cast->is_null()) return std::nullopt;
  return promote_to_numeric(std::move(*cast));
}

constexpr double kMetresPerDegree = 110574;

// The box a spatial predicate confines a geometry column to: `a` or `b` is the column, the
// other a constant whose bounding box is taken. `distance` widens it (st_dwithin): by d on
// both axes for a geometry column, by d metres in degrees at the box's latitude for a
// geography one.
void record_spatial(ExecContext& ctx, const TableDef& def, std::string_view reference, const sql::Expr& a,
                    const sql::Expr& b, const sql::Expr* distance, FilterFacts& facts) {
  auto spatial_column = [&](const sql::Expr& e) -> std::optional<std::size_t> {
    auto name = reference_column(e, reference);
    if (!name) return std::nullopt;
    auto pos = def.find_column(*name);
    if (!pos) return std::nullopt;
    DataType t = def.columns[*pos].type;
    if (t != DataType::Geometry && t != DataType::Geography) return std::nullopt;
    return pos;
  };
  auto left = spatial_column(a), right = spatial_column(b);
  if (left.has_value() == right.has_value()) return;
  const std::size_t column = left ? *left : *right;
  auto value = eval_const_expr(ctx, left ? b : a);
  if (!value) return;
  auto box = geometry_box(*value);
  if (!box || !*box) return;
  auto [min_x, min_y, max_x, max_y] = **box;
  if (distance) {
    auto dv = eval_const_expr(ctx, *distance);
    if (!dv) return;
    auto d = dv->cast(DataType::Float);
    if (!d || d->kind() != Value::Kind::Float) return;
    double wx = d->as_float(), wy = wx;
    if (def.columns[column].type == DataType::Geography) {
      double lat = std::isnan(std::fabs(min_y)) ? std::fabs(max_y) : std::max(std::fabs(min_y), std::fabs(max_y));
      lat = std::min(lat, 89.9) * std::numbers::pi / 180;
      wx = d->as_float() / std::max(std::cos(lat) * kMetresPerDegree, 1.0);
      wy = d->as_float() / kMetresPerDegree;
    }
    min_x -= wx, min_y -= wy, max_x += wx, max_y += wy;
    if (min_x > max_x) std::swap(min_x, max_x);
    if (min_y > max_y) std::swap(min_y, max_y);
  }
  facts.boxes.push_back(SpatialBox{def.columns[column].name, min_x, min_y, max_x, max_y});
}

bool unnamed_arguments(const sql::FunctionCall& f) {
  for (const auto& n : f.arg_names)
    if (n) return false;
  return !f.star;
}

void record_spatial_call(ExecContext& ctx, const TableDef& def, std::string_view reference, const sql::FunctionCall& f,
                         FilterFacts& facts) {
  static const std::set<std::string, std::less<>> box_predicates = {
      "st_intersects", "st_contains", "st_within", "st_covers", "st_coveredby",
      "st_touches",    "st_crosses",  "st_overlaps", "st_equals"};
  auto name = resolve_relation_name(f.name);
  if (!name || !unnamed_arguments(f)) return;
  if (box_predicates.contains(*name) && f.args.size() == 2)
    record_spatial(ctx, def, reference, f.args[0], f.args[1], nullptr, facts);
  else if (*name == "st_dwithin" && f.args.size() >= 3)
    record_spatial(ctx, def, reference, f.args[0], f.args[1], &f.args[2], facts);
}

}  // namespace


std::vector<const sql::Expr*> split_conjuncts(const sql::Expr& expr) {
  std::vector<const sql::Expr*> out;
  auto walk = [&](auto& self, const sql::Expr& e) -> void {
    if (auto* b = e.as<sql::BoolExpr>(); b && b->kind == sql::BoolExpr::Kind::And) {
      for (const auto& a : b->args) self(self, a);
      return;
    }
    out.push_back(&e);
  };
  walk(walk, expr);
  return out;
}

std::string canonical_expr_text(const sql::Expr& expr, std::string_view reference) {
  sql::Expr copy = expr;
  sql::rewrite(copy, [&](sql::Expr& e) {
    if (auto* c = e.as<sql::ColumnRef>()) {
      if (!c->star && c->parts.size() == 2 && !reference.empty() && folded(c->parts[0]) == reference)
        c->parts.erase(c->parts.begin());
      for (auto& p : c->parts) normalise_ident(p);
    } else if (auto* f = e.as<sql::FunctionCall>()) {
      for (auto& p : f->name.parts) normalise_ident(p);
    }
    return sql::Walk::Continue;
  });
  return sql::to_sql(copy);
}

FilterFacts analyse_filter(ExecContext& ctx, const TableDef& def, std::string_view reference,
                           const sql::Expr* where) {
  FilterFacts facts;
  if (!where) return facts;
  // Conjunct texts only serve the partial-definition test; a table without partial indexes
  // or constraints never asks for them.
  bool texts = table_has_predicates(def);
  const auto conjuncts = split_conjuncts(*where);
  std::set<std::string> exact;
  std::size_t exact_conjuncts = 0;
  for (const sql::Expr* c : conjuncts) {
    if (texts) facts.conjuncts.insert(canonical_expr_text(*c, reference));
    if (auto* b = c->as<sql::Between>(); b && !b->negated && !b->symmetric) {
      record_bound(ctx, def, reference, *b->operand, *b->low, Side::Lower, true, facts);
      record_bound(ctx, def, reference, *b->operand, *b->high, Side::Upper, true, facts);
      continue;
    }
    if (auto* f = c->as<sql::FunctionCall>()) {
      record_spatial_call(ctx, def, reference, *f, facts);
      continue;
    }
    auto* op = c->as<sql::BinaryOp>();
    if (!op || !op->schema.empty()) continue;
    if (op->op == "&&") {
      record_spatial(ctx, def, reference, *op->left, *op->right, nullptr, facts);
      continue;
    }
    if (op->op != "=") {
      record_comparison(ctx, def, reference, *op, facts);
      continue;
    }
    auto fixed = record_equality(ctx, def, reference, *op->left, *op->right, facts);
    if (!fixed) fixed = record_equality(ctx, def, reference, *op->right, *op->left, facts);
    if (fixed) {
      exact.insert(std::move(*fixed));
      ++exact_conjuncts;
    }
  }
  // Two conjuncts on one column may disagree (id = 1 AND id = 2): only the last is a fact.
  facts.only_exact_equalities = exact_conjuncts == conjuncts.size() && exact.size() == conjuncts.size();
  return facts;
}

bool predicate_implied(const FilterFacts& facts, const std::optional<std::string>& predicate) {
  if (!predicate) return true;
  auto tree = parse_expr_text(*predicate);
  if (!tree) return false;
  for (const sql::Expr* c : split_conjuncts(*tree))
    if (!facts.conjuncts.contains(canonical_expr_text(*c, ""))) return false;
  return true;
}

std::optional<std::vector<Value>> known_key_values(const TableDef& def, const KeyParts& parts,
                                                   const FilterFacts& facts, std::size_t n) {
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n && i < parts.size(); ++i) {
    auto v = known_part_value(def, parts, facts, i);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  if (out.size() < n) return std::nullopt;
  return out;
}

std::size_t known_prefix_len(const TableDef& def, const KeyParts& parts, const FilterFacts& facts) {
  std::size_t j = 0;
  while (j < parts.size() && known_part_value(def, parts, facts, j)) ++j;
  return j;
}

}  // namespace tarvik::core
