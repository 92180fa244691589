// What the expressions of a definition may contain: the columns they name, whether anything
// in them can give a different value for the same row another time, whether they read other
// tables, and whether their result has the kind their place needs.

#include <algorithm>
#include <array>

#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::core {

namespace {

// The names are lower case because they are compared byte for byte with already resolved or
// lowered names. The array size is part of the type: adding an eighteenth name without raising 17
// does not compile, and removing one without lowering it leaves an empty entry that would match an
// empty name.
constexpr std::array<std::string_view, 17> kNonImmutable = {
    "now", "random", "current_date", "current_user", "current_role", "session_user",
    "user", "localtimestamp", "current_tenant", "clock_timestamp", "gen_random_uuid",
    "current_setting", "current_user_id", "uuid_generate_v4", "current_timestamp",
    "statement_timestamp", "transaction_timestamp"};

bool non_immutable_name(std::string_view name) {
  return std::find(kNonImmutable.begin(), kNonImmutable.end(), name) != kNonImmutable.end();
}

}  // namespace

// Gathers each column once, in the order of first mention, and only if the table has it. For price
// + t.qty + price the result is price, qty: of a two-part name the last part alone is looked up.
// Stars and names of three or more parts are passed over.
std::vector<std::string> referenced_columns(const TableDef& def, const sql::Expr& expr) {
  std::vector<std::string> out;
  sql::visit(expr, [&](const sql::Expr& e) {
    auto* ref = e.as<sql::ColumnRef>();
    if (!ref || ref->star || ref->parts.empty() || ref->parts.size() > 2) return sql::Walk::Continue;
    std::string name = ident_to_name(ref->parts.back());
    if (def.find_column(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return sql::Walk::Continue;
  });
  return out;
}

// Returns a phrase for the first offending node, ready to be put into an error message, or nothing
// when the walk finds none. require_immutable compares the phrase for a subquery by its exact
// text, so the two must change together.
std::optional<std::string> non_immutable_part(const sql::Expr& expr) {
  std::optional<std::string> found;
  sql::visit(expr, [&](const sql::Expr& e) {
    // Words such as current_date are written without parentheses and so arrive here as one-part
    // column references. A quoted name is left alone: it can only mean a column.
    if (auto* ref = e.as<sql::ColumnRef>(); ref && ref->parts.size() == 1 && !ref->parts[0].quoted) {
      std::string name = ascii_lower(ref->parts[0].value);
      if (non_immutable_name(name)) found = name;
    } else if (auto* call = e.as<sql::FunctionCall>()) {
      // The added parentheses tell a call from a bare word in the message: now() is reported as
      // "now()", current_date as "current_date".
      if (auto name = resolve_relation_name(call->name); name && non_immutable_name(*name)) found = *name + "()";
    } else if (e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>()) {
      found = "a subquery";
    } else if (e.is<sql::Param>()) {
      found = "a parameter";
    }
    return found ? sql::Walk::Stop : sql::Walk::Continue;
  });
  return found;
}

SqlResult<void> refuse_subquery(const sql::Expr& expr, std::string_view context) {
  bool found = false;
  sql::visit(expr, [&](const sql::Expr& e) {
    // The flag is overwritten at each node, not accumulated, so the walk has to stop at the first
    // match; otherwise a later plain node would set it back to false.
    found = e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>();
    return found ? sql::Walk::Stop : sql::Walk::Continue;
  });
  if (!found) return {};
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "cannot use subquery in " + std::string(context)));
}

// Builds one row with a value of the right kind for each column, in column order, because a
// compiled column reference finds its value by index. Numbers are 1 or 1.5 rather than 0, so
// dividing by a column does not fail on the sample.
std::vector<Value> sample_row_for_types(const std::vector<ColumnDef>& columns) {
  std::vector<Value> row;
  row.reserve(columns.size());
  for (const auto& c : columns) {
    switch (c.type) {
      case DataType::Bool: row.push_back(Value::boolean(true)); break;
      case DataType::Int: row.push_back(Value::integer(1)); break;
      case DataType::Float: row.push_back(Value::real(1.5)); break;
      case DataType::Numeric: row.push_back(Value::numeric(Numeric::from_int(1))); break;
      case DataType::Text: row.push_back(Value::text("a")); break;
      case DataType::Date: row.push_back(Value::date(0)); break;
      case DataType::Timestamp: row.push_back(Value::timestamp(0)); break;
      case DataType::Json: row.push_back(Value::json(JsonValue(JsonObject{}))); break;
      // A vector column declared with 3 dimensions gets three elements of 1.0; one without a
      // declared size gets a single element.
      case DataType::Vector: row.push_back(Value::vector(std::vector<float>(c.dims.value_or(1), 1.0f))); break;
      case DataType::Geometry:
      case DataType::Geography: {
        // POINT(0 0) as little-endian WKB.
        std::string wkb("\x01\x01\x00\x00\x00", 5);
        // The header above is built with an explicit length of 5 because it holds zero bytes that
        // would end a C string early. These 16 bytes are the two coordinates, 8 each, giving 21
        // bytes in all.
        wkb.append(16, '\0');
        row.push_back(Value::geometry(GeoValue{std::move(wkb), 0, false}));
        break;
      }
    }
  }
  return row;
}

// Evaluates the expression on the sample row to learn the kind of its result. An empty answer
// means the kind could not be learned, not that the expression is wrong, and callers must treat it
// so.
std::optional<Value> sample_value(const Expr& compiled, const std::vector<ColumnDef>& columns) {
  bool runs_something = false;
  // The walker hands out mutable nodes, so it runs over a copy and the caller's expression stays
  // const.
  Expr walked = compiled;
  visit_expr_nodes(walked, [&](Expr& e) {
    if (e.kind == ExprKind::UserCall || e.kind == ExprKind::Subquery) runs_something = true;
  });
  // Evaluating these would run a routine or a query while a definition is merely being checked.
  if (runs_something) return std::nullopt;
  const auto row = sample_row_for_types(columns);
  auto v = eval_expr(compiled, std::span<const Value>(row));
  // A failure may be due to the sample alone, such as casting the text "a" to a number, so it is
  // not reported.
  if (!v) return std::nullopt;
  return std::move(*v);
}

namespace {

bool comparison(BinOp op) {
  return op == BinOp::Eq || op == BinOp::NotEq || op == BinOp::Lt || op == BinOp::LtEq || op == BinOp::Gt ||
         op == BinOp::GtEq;
}

// A text constant compared with a column of another type is cast to the column's type, the
// same way for every row.
SqlResult<void> readable_against(const Expr& a, const Expr& b, const std::vector<ColumnDef>& columns) {
  // Either side may hold the column. Two columns, two constants or any deeper expression leave one
  // of the pointers null, and then there is nothing to check.
  const Expr* column = a.kind == ExprKind::Column ? &a : b.kind == ExprKind::Column ? &b : nullptr;
  const Expr* constant = a.kind == ExprKind::Const ? &a : b.kind == ExprKind::Const ? &b : nullptr;
  if (!column || !constant || column->index >= columns.size() || constant->value.kind() != Value::Kind::Text) return {};
  const DataType type = columns[column->index].type;
  if (type == DataType::Text) return {};
  // The cast value is thrown away; only its error matters. With an integer column, qty = '12'
  // passes and qty = 'abc' fails.
  TARVIK_TRY(constant->value.cast(type));
  return {};
}

}  // namespace

// Finds constants whose cast would fail for each row alike. This needs its own pass because
// sample_value turns an evaluation error into an empty answer, which require_condition accepts.
SqlResult<void> require_readable_constants(const Expr& e, const std::vector<ColumnDef>& columns) {
  switch (e.kind) {
    case ExprKind::Cast:
      if (e.children[0].kind == ExprKind::Const) TARVIK_TRY(e.children[0].value.cast(e.type));
      break;
    case ExprKind::Binary:
      if (comparison(e.op)) TARVIK_TRY(readable_against(e.children[0], e.children[1], columns));
      break;
    case ExprKind::IsDistinct: TARVIK_TRY(readable_against(e.children[0], e.children[1], columns)); break;
    case ExprKind::Between:
    case ExprKind::InList:
      // Child 0 is the tested value and the rest are the bounds or list items, so x BETWEEN 1 AND
      // 'b' checks the pairs (x, 1) and (x, 'b').
      for (std::size_t i = 1; i < e.children.size(); ++i) TARVIK_TRY(readable_against(e.children[0], e.children[i], columns));
      break;
    default: break;
  }
  for (const auto& c : e.children) TARVIK_TRY(require_readable_constants(c, columns));
  return {};
}

SqlResult<void> require_condition(const Expr& compiled, const std::vector<ColumnDef>& columns,
                                  std::string_view clause) {
  TARVIK_TRY(require_readable_constants(compiled, columns));
  auto v = sample_value(compiled, columns);
  // An unknown kind is let through: only a sample that did evaluate can prove the type wrong.
  if (!v || value_truth(*v)) return {};
  return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "argument of " + std::string(clause) +
                                                                         " must be type boolean, not type " +
                                                                         std::string(v->kind_name())));
}

SqlResult<void> require_immutable(const sql::Expr& expr, std::string_view context) {
  auto part = non_immutable_part(expr);
  if (!part) return {};
  if (*part == "a subquery") return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "cannot use subquery in " + std::string(context)));
  return std::unexpected(SqlError::make(sqlstate::invalid_object_definition, std::string(context) + " must be immutable; " + *part + " is not"));
}

}  // namespace tarvik::core
