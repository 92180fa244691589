// What a WHERE condition fixes about one table: columns and expressions equal to constants,
// columns bounded by constants, geometry columns confined to boxes, and the texts of its conjuncts (for partial indexes). Nothing here fails: a fact that cannot
// be established is left out, and the caller evaluates the whole filter on every row anyway.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/geometry_box.hpp"
#include "filter_shape.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/conjuncts.hpp"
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
  } else if (plain_word(id.value) && sql::quote_ident(id.value) == id.value) {
    // A keyword ("select", "from") keeps its quotes, or the text would not read back.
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

bool is_constant_side(const sql::Expr& e, int depth = 0);

// A call whose value is fixed once its arguments are: the statement's clock, called as now()
// (one value for the whole statement), and the case and sign functions that an expression
// index is most often made of (`lower(email) = lower($1)`). A built-in is found before any
// routine of the same name, so these names are always the built-ins.
bool fixed_call(const sql::FunctionCall& f, int depth) {
  if (f.star || f.distinct || f.filter || f.over || !f.order_by.empty() || f.variadic) return false;
  for (const auto& n : f.arg_names)
    if (n) return false;
  auto name = resolve_relation_name(f.name);
  if (!name) return false;
  if (f.args.empty())
    return *name == "now" || *name == "current_timestamp" || *name == "statement_timestamp" ||
           *name == "transaction_timestamp";
  if (f.args.size() != 1 || !(*name == "lower" || *name == "upper" || *name == "abs")) return false;
  return is_constant_side(f.args[0], depth + 1);
}

// A side that is evaluated once for the whole read: literals and parameters (in a correlated
// subquery, the outer row's columns are parameters), casts, the fixed calls above, and
// arithmetic on them, such as `id = $1 + 1` or `at > now()`. No other function call is taken:
// some give another value on every row (random()), and which ones do is recorded nowhere. Past
// a few levels the side is left to the filter.
bool is_constant_side(const sql::Expr& e, int depth) {
  if (e.is<sql::Literal>() || e.is<sql::Param>() || e.is<sql::TypedString>() || e.is<sql::Cast>()) return true;
  if (depth >= 16) return false;
  if (const auto* f = e.as<sql::FunctionCall>()) return fixed_call(*f, depth);
  if (const auto* u = e.as<sql::UnaryOp>()) return (u->op == "-" || u->op == "+") && is_constant_side(*u->operand, depth + 1);
  const auto* b = e.as<sql::BinaryOp>();
  if (!b || !b->schema.empty()) return false;
  static constexpr std::string_view arithmetic[] = {"+", "-", "*", "/", "%", "||"};
  if (std::find(std::begin(arithmetic), std::end(arithmetic), b->op) == std::end(arithmetic)) return false;
  return is_constant_side(*b->left, depth + 1) && is_constant_side(*b->right, depth + 1);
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

// `column_side = constant_side`: a step for the column or the expression it compares, or one
// that only evaluates the constant (a column of another reference fixes nothing here, but
// the constant was always evaluated first); none when the constant side is not a constant.
void shape_equality(const TableDef& def, std::string_view reference, const sql::Expr& column_side,
                    const sql::Expr& constant_side, std::size_t conjunct, bool swapped, FilterShape& shape) {
  if (!is_constant_side(constant_side)) return;
  FilterStep step;
  step.conjunct = conjunct;
  step.constant = &constant_side;
  step.swapped = swapped;
  const auto* ref = column_side.as<sql::ColumnRef>();
  if (ref && !ref->star && ref->parts.size() <= 2) {
    auto name = reference_column(column_side, reference);
    auto pos = name ? def.find_column(*name) : std::nullopt;
    if (pos) {
      step.kind = FilterStep::Kind::Equality;
      step.name = std::move(*name);
      step.column = *pos;
    } else {
      step.kind = FilterStep::Kind::Evaluate;
    }
  } else {
    step.kind = FilterStep::Kind::ExprEquality;
    step.name = canonical_expr_text(column_side, reference);
  }
  shape.steps.push_back(std::move(step));
}

// Whether the rows the filter finds equal to the constant are exactly those whose key is the
// constant cast to the column's type. Not for a float against an int or numeric column, which
// compares by rounding the column's value to a float (9007199254740993 equals the float
// 9007199254740992), nor for any other kind against a text column, which compares by reading
// the text as that kind ('1', '01', ' 1' and '+1' all equal 1).
bool cast_keeps_equality(DataType type, const Value& constant) {
  using K = Value::Kind;
  if (type == DataType::Text) return constant.kind() == K::Text;
  if (constant.kind() == K::Float) return type != DataType::Int && type != DataType::Numeric;
  return true;
}

// The constant as a value of the column's type that a lookup may take; none when the cast
// would not keep the filter's equality, fails or gives null, or gives a float zero: -0 and 0
// are one value to the filter but two keys, so a lookup of either would miss the rows
// holding the other.
std::optional<Value> lookup_value(DataType type, const Value& constant) {
  if (!cast_keeps_equality(type, constant)) return std::nullopt;
  auto cast = constant.cast(type);
  if (!cast || cast->is_null()) return std::nullopt;
  if (cast->kind() == Value::Kind::Float && cast->as_float() == 0.0) return std::nullopt;
  return std::move(*cast);
}

// Whether the equality recorded a fact; `exact` is set when it fixes its column exactly.
bool record_equality(ExecContext& ctx, const TableDef& def, const FilterStep& step, FilterFacts& facts, bool& exact) {
  exact = false;
  auto value = eval_const_expr(ctx, *step.constant);
  if (!value || value->is_null() || step.kind == FilterStep::Kind::Evaluate) return false;
  if (step.kind == FilterStep::Kind::ExprEquality) {
    facts.expr_values.insert_or_assign(step.name, std::move(*value));
    return true;
  }
  auto cast = lookup_value(def.columns[step.column].type, *value);
  if (!cast) return false;
  exact = exact_key_constant(def.columns[step.column].type, *value) && cast->kind() == value->kind() &&
          cast->to_text() == value->to_text();
  facts.column_values.insert_or_assign(step.name, std::move(*cast));
  return true;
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

// `column op constant`, a lower or an upper bound on a column of the reference.
void shape_bound(const TableDef& def, std::string_view reference, const sql::Expr& column_side,
                 const sql::Expr& constant_side, bool lower, bool inclusive, std::size_t conjunct, FilterShape& shape) {
  if (!is_constant_side(constant_side)) return;
  auto name = reference_column(column_side, reference);
  if (!name) return;
  auto pos = def.find_column(*name);
  if (!pos) return;
  FilterStep step;
  step.kind = FilterStep::Kind::Bound;
  step.conjunct = conjunct;
  step.constant = &constant_side;
  step.name = std::move(*name);
  step.column = *pos;
  step.lower = lower;
  step.inclusive = inclusive;
  shape.steps.push_back(std::move(step));
}

// The bound, with the constant cast exactly to the column's type (2.5 against an int column
// gives no bound: 3 would wrongly exclude or include its neighbours). Whether it recorded one.
bool record_bound(ExecContext& ctx, const TableDef& def, const FilterStep& step, FilterFacts& facts) {
  DataType type = def.columns[step.column].type;
  auto value = eval_const_expr(ctx, *step.constant);
  if (!value || value->is_null() || !bound_usable(type, *value)) return false;
  auto cast = value->cast(type);
  if (!cast || cast->is_null()) return false;
  auto same = value->compare(*cast);
  if (!same || !*same || **same != std::strong_ordering::equal) return false;
  ColumnBounds& b = facts.column_bounds[step.name];
  std::optional<Value>& current = step.lower ? b.lower : b.upper;
  bool& current_inclusive = step.lower ? b.lower_inclusive : b.upper_inclusive;
  if (current) {
    auto order = cast->compare(*current);
    if (!order || !*order) return true;
    // Keep the tighter bound: the greater lower bound, the smaller upper one, and of two
    // equal ones the exclusive.
    bool tighter = step.lower ? **order > 0 : **order < 0;
    if (!tighter && !(**order == 0 && !step.inclusive)) return true;
  }
  current = std::move(*cast);
  current_inclusive = step.inclusive;
  return true;
}

// `column IN (constants)` on a column of the reference.
void shape_list(const TableDef& def, std::string_view reference, const sql::InList& in, std::size_t conjunct,
                FilterShape& shape) {
  if (in.negated || in.list.empty()) return;
  auto name = reference_column(*in.needle, reference);
  auto pos = name ? def.find_column(*name) : std::nullopt;
  if (!pos) return;
  for (const auto& item : in.list)
    if (!is_constant_side(item)) return;
  FilterStep step;
  step.kind = FilterStep::Kind::List;
  step.conjunct = conjunct;
  step.items = &in.list;
  step.name = std::move(*name);
  step.column = *pos;
  shape.steps.push_back(std::move(step));
}

bool record_subquery_list(ExecContext& ctx, const TableDef& def, const FilterStep& step, FilterFacts& facts);

// The list's values, each cast to the column's type as an equality's constant is. A text
// column takes only texts: several texts may equal one number. One value that cannot be
// taken, or that fails, leaves the whole list to the filter. Whether it recorded one.
bool record_list(ExecContext& ctx, const TableDef& def, const FilterStep& step, FilterFacts& facts) {
  if (step.in_query) return record_subquery_list(ctx, def, step, facts);
  const DataType type = def.columns[step.column].type;
  std::vector<Value> values;
  values.reserve(step.items->size());
  for (const auto& item : *step.items) {
    auto value = eval_const_expr(ctx, item);
    if (!value) return false;
    if (value->is_null()) continue;
    if (type == DataType::Text && value->kind() != Value::Kind::Text) return false;
    auto cast = lookup_value(type, *value);
    if (!cast) return false;
    values.push_back(std::move(*cast));
  }
  facts.column_lists.insert_or_assign(step.name, std::move(values));
  return true;
}

// `column IN (subquery)` on a column of the reference.
void shape_subquery_list(const TableDef& def, std::string_view reference, const sql::Expr& conjunct_expr,
                         const sql::Subquery& in, std::size_t conjunct, FilterShape& shape) {
  if (in.kind != sql::Subquery::Kind::In || in.negated || !in.needle) return;
  auto name = reference_column(**in.needle, reference);
  auto pos = name ? def.find_column(*name) : std::nullopt;
  if (!pos) return;
  FilterStep step;
  step.kind = FilterStep::Kind::List;
  step.conjunct = conjunct;
  step.in_query = &conjunct_expr;
  step.name = std::move(*name);
  step.column = *pos;
  shape.steps.push_back(std::move(step));
}

// The values an uncorrelated IN subquery allows its column: those of the statement's one run
// of it (run_kept_subquery), compiled as the filter will compile it, so that the rows read by
// key are those the filter keeps, even for a volatile subquery. A correlated subquery is not
// run here. Only values of the column's own kind are taken: another kind compares by a cast,
// or fails, on the filter's terms, so the whole list is left to the filter, as is a subquery
// that fails.
bool record_subquery_list(ExecContext& ctx, const TableDef& def, const FilterStep& step, FilterFacts& facts) {
  // Outside a statement that keeps its subqueries' rows, the filter would run the subquery
  // again, and could see another set.
  if (!ctx.kept_subquery_rows) return false;
  auto contained = query_is_self_contained(*step.in_query->as<sql::Subquery>()->query);
  if (!contained || !*contained) return false;
  sql::Expr probe = *step.in_query;
  probe.as<sql::Subquery>()->needle = sql::Box<sql::Expr>(sql::Expr(sql::Literal{}, probe.location));
  auto compiled = compile_expr_ungrouped(statement_scope(ctx, {}), probe);
  if (!compiled || compiled->kind != ExprKind::InList || compiled->negated) return false;
  const DataType type = def.columns[step.column].type;
  std::vector<Value> values;
  values.reserve(compiled->children.size() - 1);
  for (std::size_t i = 1; i < compiled->children.size(); ++i) {
    Value& value = compiled->children[i].value;
    if (value.is_null()) continue;
    if (!exact_key_constant(type, value)) return false;
    values.push_back(std::move(value));
  }
  facts.column_lists.insert_or_assign(step.name, std::move(values));
  return true;
}

void shape_comparison(const TableDef& def, std::string_view reference, const sql::BinaryOp& op, std::size_t conjunct,
                      FilterShape& shape) {
  // column < constant is an upper bound; constant < column a lower one.
  bool lower;
  bool inclusive;
  if (op.op == "<" || op.op == "<=") {
    lower = false;
    inclusive = op.op == "<=";
  } else if (op.op == ">" || op.op == ">=") {
    lower = true;
    inclusive = op.op == ">=";
  } else {
    return;
  }
  shape_bound(def, reference, *op.left, *op.right, lower, inclusive, conjunct, shape);
  shape_bound(def, reference, *op.right, *op.left, !lower, inclusive, conjunct, shape);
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
  auto cast = lookup_value(*parts.expr_types[i], it->second);
  if (!cast) return std::nullopt;
  return promote_to_numeric(std::move(*cast));
}

// A spatial predicate over `a` and `b`, one of them a geometry column of the reference and
// the other a constant whose bounding box is taken.
void shape_spatial(const TableDef& def, std::string_view reference, const sql::Expr& a, const sql::Expr& b,
                   const sql::Expr* distance, std::size_t conjunct, FilterShape& shape) {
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
  FilterStep step;
  step.kind = FilterStep::Kind::Spatial;
  step.conjunct = conjunct;
  step.column = left ? *left : *right;
  step.constant = left ? &b : &a;
  step.distance = distance;
  shape.steps.push_back(std::move(step));
}

// The box the predicate confines its column to. `distance` widens it (st_dwithin): by d on
// both axes for a geometry column, by d metres in degrees at the box's latitude for a
// geography one. Whether it recorded one.
bool record_spatial(ExecContext& ctx, const TableDef& def, const FilterStep& step, FilterFacts& facts) {
  auto value = eval_const_expr(ctx, *step.constant);
  if (!value) return false;
  auto box = geometry_box(*value);
  if (!box || !*box) return false;
  auto [min_x, min_y, max_x, max_y] = **box;
  if (step.distance) {
    auto dv = eval_const_expr(ctx, *step.distance);
    if (!dv) return false;
    auto d = dv->cast(DataType::Float);
    if (!d || d->kind() != Value::Kind::Float) return false;
    double wx = d->as_float(), wy = wx;
    if (def.columns[step.column].type == DataType::Geography) {
      double lat = std::isnan(std::fabs(min_y)) ? std::fabs(max_y) : std::max(std::fabs(min_y), std::fabs(max_y));
      wx = lon_lat_widening(d->as_float(), std::min(lat, 89.9));
      wy = d->as_float() / kMetresPerDegree;
    }
    min_x -= wx, min_y -= wy, max_x += wx, max_y += wy;
    if (min_x > max_x) std::swap(min_x, max_x);
    if (min_y > max_y) std::swap(min_y, max_y);
    if (def.columns[step.column].type == DataType::Geography) {
      BoxArray wrapped{min_x, min_y, max_x, max_y};
      wrap_lon_lat_search_box(wrapped);
      min_x = wrapped[0], max_x = wrapped[2];
    }
  }
  facts.boxes.push_back(SpatialBox{def.columns[step.column].name, min_x, min_y, max_x, max_y});
  return true;
}

bool unnamed_arguments(const sql::FunctionCall& f) {
  for (const auto& n : f.arg_names)
    if (n) return false;
  return !f.star;
}

void shape_spatial_call(const TableDef& def, std::string_view reference, const sql::FunctionCall& f,
                        std::size_t conjunct, FilterShape& shape) {
  static const std::set<std::string, std::less<>> box_predicates = {
      "st_intersects", "st_contains", "st_within", "st_covers", "st_coveredby",
      "st_touches",    "st_crosses",  "st_overlaps", "st_equals"};
  auto name = resolve_relation_name(f.name);
  if (!name || !unnamed_arguments(f)) return;
  if (box_predicates.contains(*name) && f.args.size() == 2)
    shape_spatial(def, reference, f.args[0], f.args[1], nullptr, conjunct, shape);
  else if (*name == "st_dwithin" && f.args.size() >= 3)
    shape_spatial(def, reference, f.args[0], f.args[1], &f.args[2], conjunct, shape);
}

}  // namespace


std::vector<const sql::Expr*> split_conjuncts(const sql::Expr& expr) { return sql::conjuncts(expr); }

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

FilterShape shape_filter(const TableDef& def, std::string_view reference, const sql::Expr* where) {
  FilterShape shape;
  if (!where) return shape;
  // Conjunct texts only serve the partial-definition test; a table without partial indexes
  // or constraints never asks for them.
  bool texts = table_has_predicates(def);
  const auto conjuncts = split_conjuncts(*where);
  shape.conjuncts = conjuncts.size();
  for (std::size_t i = 0; i < conjuncts.size(); ++i) {
    const sql::Expr* c = conjuncts[i];
    if (texts) shape.texts.insert(canonical_expr_text(*c, reference));
    if (auto* b = c->as<sql::Between>(); b && !b->negated && !b->symmetric) {
      shape_bound(def, reference, *b->operand, *b->low, true, true, i, shape);
      shape_bound(def, reference, *b->operand, *b->high, false, true, i, shape);
      continue;
    }
    if (auto* f = c->as<sql::FunctionCall>()) {
      shape_spatial_call(def, reference, *f, i, shape);
      continue;
    }
    if (auto* in = c->as<sql::InList>()) {
      shape_list(def, reference, *in, i, shape);
      continue;
    }
    if (auto* in = c->as<sql::Subquery>()) {
      shape_subquery_list(def, reference, *c, *in, i, shape);
      continue;
    }
    auto* op = c->as<sql::BinaryOp>();
    if (!op || !op->schema.empty()) continue;
    if (op->op == "&&") {
      shape_spatial(def, reference, *op->left, *op->right, nullptr, i, shape);
      continue;
    }
    if (op->op != "=") {
      shape_comparison(def, reference, *op, i, shape);
      continue;
    }
    shape_equality(def, reference, *op->left, *op->right, i, false, shape);
    shape_equality(def, reference, *op->right, *op->left, i, true, shape);
  }
  return shape;
}

FilterFacts evaluate_filter(ExecContext& ctx, const TableDef& def, const FilterShape& shape,
                            std::vector<bool>* recorded) {
  FilterFacts facts;
  if (recorded) recorded->assign(shape.steps.size(), false);
  std::set<std::string> exact;
  std::size_t exact_conjuncts = 0;
  // The conjunct whose first side fixed its column exactly: its swapped side is not tried.
  std::optional<std::size_t> fixed_conjunct;
  for (std::size_t i = 0; i < shape.steps.size(); ++i) {
    const FilterStep& step = shape.steps[i];
    bool got = false;
    switch (step.kind) {
      case FilterStep::Kind::Bound: got = record_bound(ctx, def, step, facts); break;
      case FilterStep::Kind::Spatial: got = record_spatial(ctx, def, step, facts); break;
      case FilterStep::Kind::List: got = record_list(ctx, def, step, facts); break;
      case FilterStep::Kind::Equality:
      case FilterStep::Kind::ExprEquality:
      case FilterStep::Kind::Evaluate: {
        if (step.swapped && fixed_conjunct == step.conjunct) break;
        bool fixes = false;
        got = record_equality(ctx, def, step, facts, fixes);
        if (fixes) {
          fixed_conjunct = step.conjunct;
          exact.insert(step.name);
          ++exact_conjuncts;
        }
        break;
      }
    }
    if (recorded) (*recorded)[i] = got;
  }
  // Two conjuncts on one column may disagree (id = 1 AND id = 2): only the last is a fact.
  facts.only_exact_equalities = exact_conjuncts == shape.conjuncts && exact.size() == shape.conjuncts;
  return facts;
}

FilterFacts analyse_filter(ExecContext& ctx, const TableDef& def, std::string_view reference,
                           const sql::Expr* where) {
  FilterShape shape = shape_filter(def, reference, where);
  FilterFacts facts = evaluate_filter(ctx, def, shape);
  facts.conjuncts = std::move(shape.texts);
  return facts;
}

bool predicate_implied(const std::set<std::string>& conjuncts, const std::optional<std::string>& predicate) {
  if (!predicate) return true;
  auto tree = parse_expr_text(*predicate);
  if (!tree) return false;
  for (const sql::Expr* c : split_conjuncts(*tree))
    if (!conjuncts.contains(canonical_expr_text(*c, ""))) return false;
  return true;
}

bool predicate_implied(const FilterFacts& facts, const std::optional<std::string>& predicate) {
  return predicate_implied(facts.conjuncts, predicate);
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
