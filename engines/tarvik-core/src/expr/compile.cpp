// The expression compiler: parsed SQL expressions into Expr trees.

#include "tarvik-core/expr/compile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-values/vector.hpp"
#include "tarvik-sql/printer.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

SqlError unsupported(const sql::Expr& whole) {
  return SqlError::make(sqlstate::feature_not_supported, "expression is not supported: " + sql::to_sql(whole));
}

Expr unary(ExprKind k, Expr child) {
  Expr e;
  e.kind = k;
  e.children.push_back(std::move(child));
  return e;
}

// Whether the value of the expression depends on the row (or group) it is evaluated over.
bool reads_row(const Expr& e) {
  // Subqueries and user calls count as reading the row without a look inside them. A Param does
  // not count, since its value is the same for the whole statement.
  switch (e.kind) {
    case ExprKind::Column:
    case ExprKind::Slot:
    case ExprKind::Subquery:
    case ExprKind::UserCall: return true;
    default: break;
  }
  for (const auto& c : e.children)
    if (reads_row(c)) return true;
  return false;
}

bool is_distance_op(BinOp op) {
  return op == BinOp::L2Distance || op == BinOp::NegInnerProduct || op == BinOp::CosineDistance ||
         op == BinOp::L1Distance;
}

// The value an operand has before any row is read: a constant's, or a parameter's when
// `params` holds it.
const Value* operand_before_rows(const Expr& e, std::span<const Value> params) {
  // The pointer leads into the expression or into params, so it must not be used after either has
  // changed.
  if (e.kind == ExprKind::Const) return &e.value;
  if (e.kind == ExprKind::Param) return e.index < params.size() ? &params[e.index] : nullptr;
  return nullptr;
}

// Makes the operand the vector itself when it is text or a cast to vector of a value known
// before the rows, so that it is read once and not once per row. Anything that does not read
// as a vector stays as it is and fails where it is used, as it would unfolded.
void fold_vector_operand(Expr& side, std::span<const Value> params) {
  // A cast to vector is looked through to its operand; when folding succeeds, the constant
  // replaces the cast as well.
  bool cast = side.kind == ExprKind::Cast && side.type == DataType::Vector;
  const Value* v = operand_before_rows(cast ? side.children[0] : side, params);
  if (!v) return;
  if (kind(*v) == VK::Text) {
    auto parsed = parse_vector(get_text(*v));
    if (parsed) side = Expr::constant(vvec(std::move(*parsed)));
  } else if (kind(*v) == VK::Vector && (cast || side.kind == ExprKind::Param)) {
    // A bare vector constant is already in its final form and is left alone; a cast around one is
    // dropped and a parameter is replaced by its value. The value may live inside side itself,
    // which works because the new constant is built before the assignment.
    side = Expr::constant(*v);
  }
}

// Days since 1970-01-01 of a microsecond count, rounded towards minus infinity.
std::int32_t micros_to_days(std::int64_t micros) {
  constexpr std::int64_t day = 86'400'000'000;
  // Integer division cuts towards zero, so a negative remainder needs one more day taken off: -1
  // microsecond divides to 0 with remainder -1 and becomes day -1, the last day of 1969.
  std::int64_t d = micros / day;
  if (micros % day < 0) --d;
  return static_cast<std::int32_t>(d);
}

// Tries the narrowest reading first: a 64-bit integer, then a decimal, then a float.
// inexact_number_note describes the outcome of this order, so the two must change together.
std::expected<Expr, SqlError> compile_number(const std::string& text) {
  std::int64_t i = 0;
  std::string_view t = text;
  std::string_view digits = t;
  // from_chars takes no leading plus sign. Only the integer attempt sees the shortened text; the
  // later ones read the text as written.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // The search starts after a minus sign, so "-42" counts as digits; a lone "-" would pass it too
  // and is ruled out by the last test.
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789", digits[0] == '-' ? 1 : 0) ==
                                           std::string_view::npos && digits != "-";
  if (all_digits) {
    // An integer past 64 bits fails here and falls through to the decimal, so 9223372036854775808
    // becomes a numeric.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (ec == std::errc() && p == digits.data() + digits.size()) return Expr::constant(vint(i));
  }
  if (auto n = Numeric::parse(text)) return Expr::constant(vnum(*n));
  // Beyond the decimal range: a float, infinity when it passes the float range too.
  if (!text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos) {
    // The character test above keeps out words strtod would accept, such as inf and nan. The end
    // check refuses a text read in part, such as "1e", while 1e400 is read whole and becomes
    // infinity.
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && end != text.c_str()) return Expr::constant(vfloat(d));
  }
  return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid number " + text));
}

bool is_interval_type(const sql::TypeName& t) {
  if (t.keyword == "INTERVAL") return true;
  // A quoted "interval" names some other type, so just the unquoted spelling counts; a schema in
  // front of it makes no difference.
  return t.keyword.empty() && !t.name.parts.empty() && t.name.parts.back().value == "interval" &&
         !t.name.parts.back().quoted;
}

}  // namespace

// Attaches a sorted set to an IN list made up of constants of one kind, integers or texts, with
// NULLs allowed among them. The children stay in place, and an early return leaves the expression
// as it was, to be evaluated by walking the list.
void index_in_list(Expr& e) {
  // Below this a walk over the list costs no more than a search.
  constexpr std::size_t kSearchedFrom = 8;
  // The size includes the needle at child 0, so a list of 8 items, with 9 children, is the
  // shortest one that gets a set.
  if (e.kind != ExprKind::InList || e.children.size() <= kSearchedFrom) return;
  auto set = std::make_shared<InListSet>();
  std::optional<Value::Kind> kind;
  for (std::size_t i = 1; i < e.children.size(); ++i) {
    const Expr& item = e.children[i];
    if (item.kind != ExprKind::Const) return;
    // A NULL has no place in the sort order but still matters: in SQL a needle that matches
    // nothing is then unknown and not false. The flag keeps that fact.
    if (item.value.is_null()) {
      set->has_null = true;
      continue;
    }
    const Value::Kind k = item.value.kind();
    if (k != Value::Kind::Int && k != Value::Kind::Text) return;
    // A list that mixes integers and texts has no single order to search by.
    if (kind && *kind != k) return;
    kind = k;
    set->sorted.push_back(item.value);
  }
  // A list of nothing but NULLs has no kind to search for.
  if (!kind) return;
  set->kind = *kind;
  // Integers with integers and texts with texts compare without a cast, an error or an
  // unknown, so the order is total and a search finds what a walk would.
  std::sort(set->sorted.begin(), set->sorted.end(), [](const Value& a, const Value& b) {
    return a.compare(b).value().value() == std::strong_ordering::less;
  });
  e.in_set = std::move(set);
}

// Finds the position of a column by name and, when given, by relation. No match is an empty
// optional and not an error, so callers can try other meanings of the name. With a column id in
// both a and b, "id" is ambiguous while "a.id" finds one.
std::expected<std::optional<std::uint32_t>, SqlError> lookup_column(
    const std::vector<ScopeColumn>& columns, const std::optional<std::string>& qualifier,
    std::string_view name) {
  std::optional<std::uint32_t> found;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ScopeColumn& c = columns[i];
    if (c.name != name) continue;
    if (qualifier && c.relation != *qualifier) continue;
    // The scan goes on after the first match just to notice a second one.
    if (found) {
      return std::unexpected(
          SqlError::make(sqlstate::ambiguous_column, "column reference \"" + std::string(name) + "\" is ambiguous"));
    }
    found = static_cast<std::uint32_t>(i);
  }
  return found;
}

// Tries the meanings of a name in a fixed order: a column in scope, an argument of the routine,
// then the words SQL reads without parentheses. A column therefore hides a routine argument of the
// same name.
std::expected<Expr, SqlError> resolve_identifier(const CompileScope& scope,
                                                 const GroupingScope& grouping,
                                                 const std::optional<std::string>& qualifier,
                                                 const sql::Ident& ident) {
  std::string name = ident_to_name(ident);
  auto pos = TARVIK_TRY(lookup_column(scope.columns, qualifier, name));
  if (pos) {
    // Under grouping a column may stand alone only if it is one of the group columns. Columns
    // inside a grouped expression do not get here, because compile_expr replaces that whole
    // expression first.
    if (grouping.active()) {
      bool grouped = false;
      for (auto g : grouping.group_columns) grouped = grouped || g == *pos;
      if (!grouped) {
        return std::unexpected(SqlError::make(
            sqlstate::grouping_error, "column \"" + name +
                         "\" must appear in the GROUP BY clause or be used in an aggregate function"));
      }
    }
    return Expr::of(ExprKind::Column, *pos);
  }
  // An argument may be written bare or qualified by the routine's own name, as in f.x; it becomes
  // the parameter at the same position.
  if (scope.routine && (!qualifier || *qualifier == scope.routine->routine)) {
    const auto& args = scope.routine->args;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == name) return Expr::of(ExprKind::Param, static_cast<std::uint32_t>(i));
    }
  }
  if (qualifier) {
    return std::unexpected(
        SqlError::make(sqlstate::undefined_column, "column \"" + *qualifier + "." + name + "\" does not exist"));
  }
  // Quoting turns these words back into ordinary names: "user" in quotes ends in the undefined
  // column error below.
  if (!ident.quoted) {
    if (name == "user" || name == "current_user" || name == "current_role" || name == "session_user") {
      return Expr::constant(vtext(scope.principal.role));
    }
    // Taken from the statement's time and not from a clock, so repeated mentions within one
    // statement agree.
    if (name == "current_date") return Expr::constant(vdate(micros_to_days(scope.statement_time)));
    if (name == "localtimestamp" || name == "current_timestamp") {
      return Expr::constant(vts(scope.statement_time));
    }
    // The grammar reads these without parentheses as names too.
    if (name == "current_schema") return Expr::constant(vtext("public"));
    if (name == "current_catalog") return Expr::constant(vtext("tarvik"));
  }
  return std::unexpected(SqlError::make(sqlstate::undefined_column, "column \"" + name + "\" does not exist"));
}

namespace {

// One part is a column, two are a relation and its column or a column and its field, and three are
// accepted with the schema public in front.
std::expected<Expr, SqlError> compile_column_ref(const CompileScope& scope, GroupingScope& grouping,
                                                 const sql::Expr& whole, const sql::ColumnRef& c) {
  if (c.star) return std::unexpected(unsupported(whole));
  const auto& p = c.parts;
  if (p.size() == 1) return resolve_identifier(scope, grouping, std::nullopt, p[0]);
  if (p.size() == 2) {
    std::string q = ident_to_name(p[0]);
    auto r = resolve_identifier(scope, grouping, q, p[1]);
    // Just a missing column leads to the second reading; an ambiguous or ungrouped one keeps its
    // own error.
    if (!r && r.error().code == sqlstate::undefined_column) {
      // x.f on a column x with no relation named x: field access into the column's value.
      auto base = lookup_column(scope.columns, std::nullopt, q);
      if (base && *base) {
        // Resolved again, not built from the position found above, so that the grouping rule also
        // applies to the column whose field is read.
        Expr col = TARVIK_TRY(resolve_identifier(scope, grouping, std::nullopt, p[0]));
        std::vector<Expr> args;
        args.push_back(std::move(col));
        args.push_back(Expr::constant(vtext(ident_to_name(p[1]))));
        return Expr::call(Builtin::Subscript, std::move(args));
      }
    }
    // When the second reading finds nothing either, the error is the first one, which names the
    // column with its qualifier.
    return r;
  }
  if (p.size() == 3 && !p[0].quoted && p[0].value == "public") {
    return resolve_identifier(scope, grouping, ident_to_name(p[1]), p[2]);
  }
  return std::unexpected(SqlError::make(sqlstate::undefined_column, "unknown column " + sql::to_sql(whole)));
}

std::expected<Expr, SqlError> compile_literal(const sql::Expr& whole, const sql::Literal& l) {
  switch (l.kind) {
    case sql::Literal::Kind::Number: return compile_number(l.value);
    case sql::Literal::Kind::String: return Expr::constant(vtext(l.value));
    case sql::Literal::Kind::Bool: return Expr::constant(vbool(l.value == "true"));
    case sql::Literal::Kind::Null: return Expr::constant(vnull());
    default: break;
  }
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "literal is not supported: " + sql::to_sql(whole)));
}

std::expected<Expr, SqlError> compile_param(const CompileScope& scope, const sql::Param& p) {
  // Without this test $0 would pass the next one, and subtracting 1 would wrap it to index
  // 4294967295.
  if (p.number < 1) {
    return std::unexpected(SqlError::make(
        sqlstate::syntax_error, "use $1, $2\u2026 for parameters, not $" + std::to_string(p.number)));
  }
  if (static_cast<std::size_t>(p.number) > scope.params.size()) {
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "there is no parameter $" + std::to_string(p.number) +
                                                       " (" + std::to_string(scope.params.size()) +
                                                       " given)"));
  }
  // Parameters are numbered from 1 in SQL and from 0 in params, so $1 is index 0.
  return Expr::of(ExprKind::Param, static_cast<std::uint32_t>(p.number - 1));
}

// Appends the operands in the order given. Their positions are their only labels in the compiled
// node, so callers must keep that order.
std::expected<Expr, SqlError> compile_children(const CompileScope& scope, GroupingScope& g,
                                               Expr e, std::initializer_list<const sql::Expr*> kids) {
  for (const sql::Expr* k : kids) e.children.push_back(TARVIK_TRY(compile_expr(scope, g, *k)));
  return e;
}

// Picks the translation by the kind of syntax node; what has no branch ends as unsupported.
// Operands are compiled through compile_expr and not by calling this directly, so that a grouped
// expression is recognised at any depth.
std::expected<Expr, SqlError> compile_form(const CompileScope& scope, GroupingScope& g,
                                           const sql::Expr& whole) {
  using namespace sql;
  const auto& n = whole.node;
  if (auto* c = std::get_if<ColumnRef>(&n)) return compile_column_ref(scope, g, whole, *c);
  if (auto* l = std::get_if<Literal>(&n)) return compile_literal(whole, *l);
  if (auto* p = std::get_if<sql::Param>(&n)) return compile_param(scope, *p);
  if (auto* t = std::get_if<TypedString>(&n)) {
    if (is_interval_type(t->type)) return std::unexpected(unsupported(whole));
    auto ty = TARVIK_TRY(column_type_from_sql(t->type));
    // DATE '2024-01-01' becomes a cast of a text constant, so the text is read by the cast and not
    // here.
    Expr e = unary(ExprKind::Cast, Expr::constant(vtext(t->value)));
    e.type = ty.first;
    return e;
  }
  if (auto* u = std::get_if<UnaryOp>(&n)) {
    if (u->op == "+") return compile_expr(scope, g, *u->operand);
    if (u->op == "-") return unary(ExprKind::Neg, TARVIK_TRY(compile_expr(scope, g, *u->operand)));
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "operator " + u->op + " is not supported"));
  }
  if (auto* b = std::get_if<BinaryOp>(&n)) {
    // An operator written with a schema is refused along with unknown ones. AND and OR arrive as
    // BoolExpr and are built in that branch.
    auto op = b->schema.empty() ? binop_from_sql(b->op) : std::nullopt;
    if (!op || *op == BinOp::And || *op == BinOp::Or) {
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "operator " + b->op + " is not supported"));
    }
    // Both sides are compiled before any folding, so an unknown column is reported even beside a
    // NULL.
    Expr l = TARVIK_TRY(compile_expr(scope, g, *b->left));
    Expr r = TARVIK_TRY(compile_expr(scope, g, *b->right));
    if (is_distance_op(*op)) {
      // A vector written as text is read once here instead of once per row.
      fold_vector_operand(l, {});
      fold_vector_operand(r, {});
    }
    // Arithmetic and comparison with a NULL written in the statement are NULL before the other
    // side is read, so a failure there that depends on the row is not raised; the other side
    // is still evaluated when it reads no row, as its failure then stands whatever the row.
    if (static_cast<int>(*op) <= static_cast<int>(BinOp::GtEq) && *op != BinOp::Concat) {
      // The range test above depends on the order in which BinOp declares its operators. As an
      // example, NULL = a becomes the constant NULL, while NULL = 1 / 0 stays a comparison.
      const bool null_left = l.kind == ExprKind::Const && is_null(l.value);
      const bool null_right = r.kind == ExprKind::Const && is_null(r.value);
      if ((null_left && reads_row(r)) || (null_right && reads_row(l))) return Expr::constant(vnull());
    }
    return Expr::binary(*op, std::move(l), std::move(r));
  }
  if (auto* be = std::get_if<BoolExpr>(&n)) {
    if (be->kind == BoolExpr::Kind::Not) {
      if (be->args.size() != 1) return std::unexpected(unsupported(whole));
      return unary(ExprKind::Not, TARVIK_TRY(compile_expr(scope, g, be->args[0])));
    }
    if (be->args.empty()) return std::unexpected(unsupported(whole));
    BinOp op = be->kind == BoolExpr::Kind::And ? BinOp::And : BinOp::Or;
    // Builds a chain leaning left in the written order: a AND b AND c becomes (a AND b) AND c. A
    // single argument is returned without a node around it.
    Expr acc = TARVIK_TRY(compile_expr(scope, g, be->args[0]));
    for (std::size_t i = 1; i < be->args.size(); ++i) {
      acc = Expr::binary(op, std::move(acc), TARVIK_TRY(compile_expr(scope, g, be->args[i])));
    }
    return acc;
  }
  if (auto* x = std::get_if<sql::IsNull>(&n)) {
    Expr e = unary(ExprKind::IsNull, TARVIK_TRY(compile_expr(scope, g, *x->operand)));
    e.negated = x->negated;
    return e;
  }
  if (auto* x = std::get_if<sql::IsBool>(&n)) {
    if (x->value == sql::IsBool::Value::Unknown) return std::unexpected(unsupported(whole));
    Expr e = unary(ExprKind::IsBool, TARVIK_TRY(compile_expr(scope, g, *x->operand)));
    // IS NOT FALSE is truth false with negated true. UNKNOWN has no place in this pair of flags,
    // hence the refusal above.
    e.truth = x->value == sql::IsBool::Value::True;
    e.negated = x->negated;
    return e;
  }
  if (auto* x = std::get_if<sql::IsDistinct>(&n)) {
    Expr e;
    e.kind = ExprKind::IsDistinct;
    e.negated = x->negated;
    return compile_children(scope, g, std::move(e), {x->left.get(), x->right.get()});
  }
  if (auto* x = std::get_if<sql::InList>(&n)) {
    Expr e;
    e.kind = ExprKind::InList;
    e.negated = x->negated;
    // The needle must be child 0, because index_in_list takes the list to start at child 1.
    e.children.push_back(TARVIK_TRY(compile_expr(scope, g, *x->needle)));
    for (const auto& item : x->list) e.children.push_back(TARVIK_TRY(compile_expr(scope, g, item)));
    // Must come after the last item is added, since the set is built from the children present
    // now.
    index_in_list(e);
    return e;
  }
  if (auto* x = std::get_if<sql::Between>(&n)) {
    if (x->symmetric) return std::unexpected(unsupported(whole));
    Expr e;
    e.kind = ExprKind::Between;
    e.negated = x->negated;
    // The children are the operand, the low bound and the high bound, in that order.
    return compile_children(scope, g, std::move(e), {x->operand.get(), x->low.get(), x->high.get()});
  }
  if (auto* x = std::get_if<sql::Like>(&n)) {
    if (x->kind == sql::Like::Kind::Similar || x->escape) return std::unexpected(unsupported(whole));
    Expr e;
    e.kind = ExprKind::Like;
    e.negated = x->negated;
    e.case_insensitive = x->kind == sql::Like::Kind::ILike;
    return compile_children(scope, g, std::move(e), {x->operand.get(), x->pattern.get()});
  }
  if (auto* x = std::get_if<sql::Case>(&n)) {
    Expr e;
    e.kind = ExprKind::Case;
    // The children are laid out as the operand if there is one, then condition and result in
    // pairs, then the ELSE result. The flags are needed to tell the parts apart: CASE x WHEN 1
    // THEN 'a' ELSE 'b' END has four children, the same number as two WHEN pairs.
    if (x->operand) {
      e.has_operand = true;
      e.children.push_back(TARVIK_TRY(compile_expr(scope, g, **x->operand)));
    }
    for (const auto& w : x->whens) {
      e.children.push_back(TARVIK_TRY(compile_expr(scope, g, *w.condition)));
      e.children.push_back(TARVIK_TRY(compile_expr(scope, g, *w.result)));
    }
    if (x->else_result) {
      e.has_else = true;
      e.children.push_back(TARVIK_TRY(compile_expr(scope, g, **x->else_result)));
    }
    return e;
  }
  if (auto* x = std::get_if<sql::Cast>(&n)) {
    // The type is looked up before the operand is compiled, so an error in the type is the one
    // reported when both are wrong.
    auto ty = TARVIK_TRY(column_type_from_sql(x->type));
    Expr e = unary(ExprKind::Cast, TARVIK_TRY(compile_expr(scope, g, *x->operand)));
    e.type = ty.first;
    return e;
  }
  if (auto* x = std::get_if<FunctionCall>(&n)) return compile_function_call(scope, g, whole, *x);
  if (auto* x = std::get_if<Extract>(&n)) {
    std::vector<Expr> args;
    // EXTRACT(YEAR FROM t) becomes DatePart('year', t); the field is lower-cased because it turns
    // into plain text here.
    args.push_back(Expr::constant(vtext(ascii_lower_text(x->field))));
    args.push_back(TARVIK_TRY(compile_expr(scope, g, *x->source)));
    return Expr::call(Builtin::DatePart, std::move(args));
  }
  if (auto* x = std::get_if<Position>(&n)) {
    std::vector<Expr> args;
    // The haystack goes first although SQL writes it last: POSITION('b' IN 'abc') becomes
    // Strpos('abc', 'b').
    args.push_back(TARVIK_TRY(compile_expr(scope, g, *x->haystack)));
    args.push_back(TARVIK_TRY(compile_expr(scope, g, *x->needle)));
    return Expr::call(Builtin::Strpos, std::move(args));
  }
  if (auto* x = std::get_if<Substring>(&n)) {
    std::vector<Expr> args;
    args.push_back(TARVIK_TRY(compile_expr(scope, g, *x->operand)));
    // A start that is left out becomes 1 so the length keeps its place as third argument:
    // SUBSTRING(s FOR 3) becomes Substr(s, 1, 3).
    if (x->from) args.push_back(TARVIK_TRY(compile_expr(scope, g, **x->from)));
    else args.push_back(Expr::constant(vint(1)));
    if (x->for_length) args.push_back(TARVIK_TRY(compile_expr(scope, g, **x->for_length)));
    return Expr::call(Builtin::Substr, std::move(args));
  }
  if (auto* x = std::get_if<Trim>(&n)) {
    // Only the plain form with neither a side nor characters is translated.
    if (x->side_written || x->characters) return std::unexpected(unsupported(whole));
    std::vector<Expr> args;
    args.push_back(TARVIK_TRY(compile_expr(scope, g, *x->operand)));
    return Expr::call(Builtin::Btrim, std::move(args));
  }
  if (auto* x = std::get_if<sql::Subquery>(&n)) {
    switch (x->kind) {
      case sql::Subquery::Kind::Scalar:
        return compile_subquery(scope, g, *x->query, SubqueryKind::Scalar, std::nullopt, false);
      case sql::Subquery::Kind::Exists:
        return compile_subquery(scope, g, *x->query, SubqueryKind::Exists, std::nullopt, x->negated);
      case sql::Subquery::Kind::In: {
        if (!x->needle) return std::unexpected(unsupported(whole));
        // The needle belongs to the outer query, so it is compiled in the outer scope and handed
        // over finished.
        Expr needle = TARVIK_TRY(compile_expr(scope, g, **x->needle));
        return compile_subquery(scope, g, *x->query, SubqueryKind::In, std::move(needle), x->negated);
      }
      default: return std::unexpected(unsupported(whole));
    }
  }
  if (auto* x = std::get_if<ElementAccess>(&n)) {
    // Each step wraps what has been built so far, so (x).a[1] becomes Subscript(Subscript(x, 'a'),
    // 1).
    Expr acc = TARVIK_TRY(compile_expr(scope, g, *x->base));
    auto step = x->steps.begin();
    // (f(...)).field of a stored function that returns a row: the call yields that field.
    if (acc.kind == ExprKind::UserCall && step != x->steps.end() && step->kind == AccessStep::Kind::Field) {
      // When no routine is found or it lists no row fields, the step is not consumed and the loop
      // below treats it as an ordinary subscript.
      auto facts = TARVIK_TRY(find_routine_via_callbacks(acc.name));
      if (facts && !facts->row_fields.empty()) {
        std::string field = ident_to_name(step->field);
        auto at = std::find(facts->row_fields.begin(), facts->row_fields.end(), field);
        if (at == facts->row_fields.end())
          return std::unexpected(SqlError::make(sqlstate::undefined_column,
                                                "could not identify column \"" + field + "\" in record data type"));
        // Counted from 1: with the fields id and name, .name sets index 2. The step is then used
        // up, and later steps subscript the field's value.
        acc.index = static_cast<std::uint32_t>(at - facts->row_fields.begin() + 1);
        ++step;
      }
    }
    for (; step != x->steps.end(); ++step) {
      Expr key;
      if (step->kind == AccessStep::Kind::Field) key = Expr::constant(vtext(ident_to_name(step->field)));
      else if (step->kind == AccessStep::Kind::Index && step->index) key = TARVIK_TRY(compile_expr(scope, g, **step->index));
      else return std::unexpected(unsupported(whole));
      std::vector<Expr> args;
      args.push_back(std::move(acc));
      args.push_back(std::move(key));
      acc = Expr::call(Builtin::Subscript, std::move(args));
    }
    return acc;
  }
  return std::unexpected(unsupported(whole));
}

}  // namespace

// Tells how a number literal was changed when it could not be kept as written; empty when it is
// kept whole or refused.
std::optional<std::string> inexact_number_note(const std::string& text) {
  // Every integer of 64 bits is also a decimal the reader keeps whole.
  bool rounded = false;
  if (auto n = Numeric::parse(text, rounded)) {
    if (!rounded) return std::nullopt;
    return "the number " + text + " has more digits after the point than the 18 a numeric holds: it is taken as " +
           n->to_text();
  }
  // Reached when the decimal reader has refused the text, so a success here means it was taken as
  // a float.
  auto c = compile_number(text);
  if (!c) return std::nullopt;  // refused, and the refusal says why
  // Read by the same function as in compile_number, so the note shows the value that is really
  // used.
  const double d = std::strtod(text.c_str(), nullptr);
  char buf[32];
  // Gives the shortest text that reads back as the same double, which fits the buffer: 1e50 is
  // shown as 1e+50.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string shown = ec == std::errc() ? std::string(buf, end) : std::string("a float");
  if (std::isinf(d)) shown = d < 0 ? "-inf" : "inf";
  return "the number " + text + " does not fit a numeric (at most 38 digits): it is taken as the float " + shown;
}

// The way in for an expression and, through compile_form, for its operands. While grouping, an
// expression whose printed SQL equals a grouped one becomes that group's slot before its columns
// are looked at; with GROUP BY lower(a), lower(a) is accepted though a alone is not. The match is
// by text, so b + a does not match a + b.
std::expected<Expr, SqlError> compile_expr(const CompileScope& scope, GroupingScope& grouping,
                                           const sql::Expr& expr) {
  if (grouping.active() && !grouping.group_texts.empty()) {
    std::string text = sql::to_sql(expr);
    for (const auto& [t, slot] : grouping.group_texts) {
      if (t == text) return Expr::of(ExprKind::Slot, slot);
    }
  }
  return compile_form(scope, grouping, expr);
}

std::expected<Expr, SqlError> compile_expr_ungrouped(const CompileScope& scope, const sql::Expr& expr) {
  GroupingScope none;
  return compile_expr(scope, none, expr);
}

std::expected<std::vector<SortKey>, SqlError> compile_sort_keys(
    const CompileScope& scope, const std::vector<sql::OrderByItem>& items, GroupingScope& grouping) {
  std::vector<SortKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) {
    auto e = compile_expr(scope, grouping, *item.expr);
    // A grouping error in a key is reported as a nested aggregate; other errors pass unchanged.
    if (!e) return std::unexpected(nested_aggregate_error(std::move(e.error())));
    keys.push_back(SortKey{std::move(*e), item.descending(), item.nulls_first()});
  }
  return keys;
}

std::expected<WindowFrame, SqlError> compile_window_frame(const CompileScope& scope,
                                                          const sql::WindowFrame& frame) {
  // Offsets see constants and bind parameters only.
  CompileScope bare;
  // The scope's columns and routine are not copied, so a column name in an offset fails as
  // undefined. A field added to CompileScope that constants or parameters depend on has to be
  // copied here as well.
  bare.principal = scope.principal;
  bare.params = scope.params;
  bare.statement_time = scope.statement_time;
  bare.transaction_read_only = scope.transaction_read_only;
  auto bound = [&](const sql::FrameBound& b) -> std::expected<FrameBoundC, SqlError> {
    FrameBoundC out;
    out.kind = b.kind;
    if (b.offset) out.offset = TARVIK_TRY(compile_expr_ungrouped(bare, **b.offset));
    return out;
  };
  WindowFrame out;
  out.units = frame.units;
  out.exclusion = frame.exclusion;
  out.start = TARVIK_TRY(bound(frame.start));
  // A frame written without an end keeps the default end of WindowFrame.
  if (frame.end) out.end = TARVIK_TRY(bound(*frame.end));
  // Checked after both bounds are compiled, so an error in an offset is reported before a
  // misplaced bound.
  if (out.start.kind == sql::FrameBound::Kind::UnboundedFollowing) {
    return std::unexpected(SqlError::make(sqlstate::windowing_error, "frame start cannot be UNBOUNDED FOLLOWING"));
  }
  if (out.end.kind == sql::FrameBound::Kind::UnboundedPreceding) {
    return std::unexpected(SqlError::make(sqlstate::windowing_error, "frame end cannot be UNBOUNDED PRECEDING"));
  }
  return out;
}

SqlError nested_aggregate_error(SqlError e) {
  if (e.code == sqlstate::grouping_error) return SqlError::make(sqlstate::grouping_error, "aggregate calls cannot be nested");
  return e;
}

// Second pass of the folding begun in compile_form, run when the parameter values are at hand. It
// writes those values into the tree as constants, so a tree that is to run again with other
// parameters must be bound from an untouched copy.
void bind_vector_operands(Expr& e, std::span<const Value> params) {
  visit_expr_nodes(e, [&](Expr& n) {
    // Only the direct operands of a distance operator are folded; vectors elsewhere in the tree
    // stay as they are.
    if (n.kind != ExprKind::Binary || !is_distance_op(n.op)) return;
    for (Expr& side : n.children) fold_vector_operand(side, params);
  });
}

}  // namespace tarvik::core
