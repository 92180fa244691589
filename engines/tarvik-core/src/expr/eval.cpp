// The evaluator: one recursive walk over a compiled tree for one row.

#include "tarvik-core/expr/eval.hpp"

#include <limits>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/text_util.hpp"
#include "tarvik-core/vector.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

const Value kNull;

const Value& at(std::span<const Value> list, std::uint32_t i) { return i < list.size() ? list[i] : kNull; }

// The value of a node without copying it when it is a leaf: leaves point into the inputs or
// the tree, anything else is evaluated into `tmp`. This keeps text columns from being copied
// for comparisons and LIKE.
std::expected<const Value*, SqlError> ref(const Expr& e, const EvalInput& in, Value& tmp) {
  switch (e.kind) {
    case ExprKind::Const: return &e.value;
    case ExprKind::Param: return &at(in.params, e.index);
    case ExprKind::Column: return &at(in.row, e.index);
    case ExprKind::Slot: return &at(in.slots, e.index);
    default: break;
  }
  tmp = TARVIK_TRY(eval_expr(e, in));
  return &tmp;
}

// The int that a node yields, when it is an int leaf or int arithmetic over such nodes that
// does not overflow; false sends the caller down the general road, which then reports
// overflow and every other outcome itself. Only leaves and arithmetic are read, so giving up
// half-way has no effect to undo. The depth bound keeps long chains from being retried at
// every level.
bool int_of(const Expr& e, const EvalInput& in, std::int64_t& out, int depth = 0) {
  const Value* v = nullptr;
  switch (e.kind) {
    case ExprKind::Const: v = &e.value; break;
    case ExprKind::Param: v = &at(in.params, e.index); break;
    case ExprKind::Column: v = &at(in.row, e.index); break;
    case ExprKind::Slot: v = &at(in.slots, e.index); break;
    case ExprKind::Binary: {
      if (depth >= 6 || (e.op != BinOp::Add && e.op != BinOp::Sub && e.op != BinOp::Mul)) return false;
      std::int64_t a = 0, b = 0;
      if (!int_of(e.children[0], in, a, depth + 1) || !int_of(e.children[1], in, b, depth + 1)) return false;
      switch (e.op) {
        case BinOp::Add: return !__builtin_add_overflow(a, b, &out);
        case BinOp::Sub: return !__builtin_sub_overflow(a, b, &out);
        default: return !__builtin_mul_overflow(a, b, &out);
      }
    }
    default: return false;
  }
  if (kind(*v) != VK::Int) return false;
  out = get_int(*v);
  return true;
}

std::optional<bool> int_compare(BinOp op, std::int64_t a, std::int64_t b) {
  switch (op) {
    case BinOp::Eq: return a == b;
    case BinOp::NotEq: return a != b;
    case BinOp::Lt: return a < b;
    case BinOp::LtEq: return a <= b;
    case BinOp::Gt: return a > b;
    case BinOp::GtEq: return a >= b;
    default: return std::nullopt;
  }
}

std::optional<Metric> distance_metric(BinOp op) {
  switch (op) {
    case BinOp::L2Distance: return Metric::L2;
    case BinOp::NegInnerProduct: return Metric::InnerProduct;
    case BinOp::CosineDistance: return Metric::Cosine;
    case BinOp::L1Distance: return Metric::L1;
    default: return std::nullopt;
  }
}

bool is_decimal_pair(const Value& l, const Value& r) {
  VK a = kind(l), b = kind(r);
  return (a == VK::Numeric && (b == VK::Numeric || b == VK::Int)) || (a == VK::Int && b == VK::Numeric);
}

Truth truth(bool b) { return b ? Truth::True : Truth::False; }

std::expected<Truth, SqlError> truth_of(const Expr& e, const EvalInput& in);

std::expected<Truth, SqlError> and_truth(const Expr& e, const EvalInput& in) {
  Truth l = TARVIK_TRY(truth_of(e.children[0], in));
  if (l == Truth::False) return Truth::False;
  Truth r = TARVIK_TRY(truth_of(e.children[1], in));
  if (r == Truth::False) return Truth::False;
  if (r == Truth::True) return l;
  return Truth::Unknown;
}

std::expected<Truth, SqlError> or_truth(const Expr& e, const EvalInput& in) {
  Truth l = TARVIK_TRY(truth_of(e.children[0], in));
  if (l == Truth::True) return Truth::True;
  Truth r = TARVIK_TRY(truth_of(e.children[1], in));
  if (r == Truth::True) return Truth::True;
  if (r == Truth::False) return l;
  return Truth::Unknown;
}

std::expected<Truth, SqlError> like_truth(const Expr& e, const EvalInput& in);

Value truth_value(Truth t) { return t == Truth::Unknown ? vnull() : vbool(t == Truth::True); }

// Conditions are mostly AND/OR trees of comparisons and LIKE; their truth is found without
// building a bool value at every level.
std::expected<Truth, SqlError> truth_of(const Expr& e, const EvalInput& in) {
  if (e.kind == ExprKind::Binary) {
    if (e.op == BinOp::And) return and_truth(e, in);
    if (e.op == BinOp::Or) return or_truth(e, in);
    std::int64_t a = 0, b = 0;
    if (e.op >= BinOp::Eq && e.op <= BinOp::GtEq && int_of(e.children[0], in, a) && int_of(e.children[1], in, b)) {
      return truth(*int_compare(e.op, a, b));
    }
  } else if (e.kind == ExprKind::Like) {
    return like_truth(e, in);
  }
  Value tmp;
  const Value* v = TARVIK_TRY(ref(e, in, tmp));
  return value_truth(*v);
}

std::expected<Value, SqlError> eval_neg(const Value& v) {
  switch (kind(v)) {
    case VK::Null: return vnull();
    case VK::Int:
      if (get_int(v) == std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(SqlError::make("22003", "integer out of range"));
      }
      return vint(-get_int(v));
    case VK::Float: return vfloat(-get_float(v));
    case VK::Numeric: return vnum(TARVIK_TRY(get_num(v).neg()));
    default: return std::unexpected(SqlError::make("42804", "cannot negate " + text_of(v)));
  }
}

using Ord = std::optional<std::strong_ordering>;

// Walks candidates against the needle: true on the first equal one, unknown when some
// comparison was unknown, false otherwise.
template <class Next>
std::expected<Value, SqlError> membership(const Value& needle, bool negated, Next next) {
  bool unknown = false;
  for (;;) {
    Value tmp;
    auto item = next(tmp);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) break;
    Ord o = TARVIK_TRY(needle.compare(**item));
    if (!o) {
      unknown = true;
    } else if (*o == std::strong_ordering::equal) {
      return vbool(!negated);
    }
  }
  if (unknown) return vnull();
  return vbool(negated);
}

std::expected<Truth, SqlError> like_truth(const Expr& e, const EvalInput& in) {
  Value t1, t2;
  const Value* text = TARVIK_TRY(ref(e.children[0], in, t1));
  const Value* pat = TARVIK_TRY(ref(e.children[1], in, t2));
  if (is_null(*text) || is_null(*pat)) return Truth::Unknown;
  std::string ts, ps;
  std::string_view tv, pv;
  if (kind(*text) == VK::Text) tv = get_text(*text); else tv = ts = text_of(*text);
  if (kind(*pat) == VK::Text) pv = get_text(*pat); else pv = ps = text_of(*pat);
  bool m;
  if (e.case_insensitive) {
    m = like_match(unicode_lower(tv), unicode_lower(pv));
  } else {
    m = like_match(tv, pv);
  }
  return truth(m != e.negated);
}

std::expected<Value, SqlError> eval_case(const Expr& e, const EvalInput& in) {
  std::size_t i = 0;
  const std::size_t end = e.children.size() - (e.has_else ? 1 : 0);
  Value opv;
  if (e.has_operand) {
    opv = TARVIK_TRY(eval_expr(e.children[0], in));
    i = 1;
  }
  for (; i + 1 < end; i += 2) {
    const Expr& when = e.children[i];
    bool hit;
    if (e.has_operand) {
      Value tmp;
      const Value* w = TARVIK_TRY(ref(when, in, tmp));
      Ord o = TARVIK_TRY(opv.compare(*w));
      hit = o && *o == std::strong_ordering::equal;
    } else {
      hit = TARVIK_TRY(truth_of(when, in)) == Truth::True;
    }
    if (hit) return eval_expr(e.children[i + 1], in);
  }
  if (e.has_else) return eval_expr(e.children.back(), in);
  return vnull();
}

std::expected<Value, SqlError> eval_subquery(const Expr& e, const EvalInput& in) {
  const SubqueryExpr& sub = *e.subquery;
  std::vector<Value> outer;
  outer.reserve(sub.outer_columns.size());
  for (auto p : sub.outer_columns) outer.push_back(at(in.row, p));
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return std::unexpected(SqlError::make("0A000", "subqueries are not supported here"));
  QueryRows rows = TARVIK_TRY(cb->run_subquery(*sub.query, std::move(outer)));
  if (sub.kind != SubqueryKind::In) return subquery_rows_value(sub.kind, e.negated, rows);
  if (rows.column_count != 1) return std::unexpected(SqlError::make("42601", "subquery must return only one column"));
  Value needle = TARVIK_TRY(eval_expr(e.children[0], in));
  if (is_null(needle)) return vnull();
  std::size_t i = 0;
  return membership(needle, e.negated, [&](Value&) -> std::expected<const Value*, SqlError> {
    if (i >= rows.rows.size()) return nullptr;
    const auto& r = rows.rows[i++];
    return r.empty() ? &kNull : &r[0];
  });
}

}  // namespace

std::expected<Truth, SqlError> value_truth(const Value& v) {
  switch (kind(v)) {
    case VK::Null: return Truth::Unknown;
    case VK::Bool: return get_bool(v) ? Truth::True : Truth::False;
    case VK::Text: {
      Value b = TARVIK_TRY(v.cast(DataType::Bool));
      if (is_null(b)) return Truth::Unknown;
      return get_bool(b) ? Truth::True : Truth::False;
    }
    default:
      return std::unexpected(SqlError::make("42804", "argument must be boolean, not " + std::string(kind_name(v))));
  }
}

std::expected<bool, SqlError> eval_condition(const Expr& expr, const EvalInput& in) {
  return TARVIK_TRY(truth_of(expr, in)) == Truth::True;
}

std::expected<Value, SqlError> eval_expr(const Expr& e, const EvalInput& in) {
  switch (e.kind) {
    case ExprKind::Const: return e.value;
    case ExprKind::Param: return at(in.params, e.index);
    case ExprKind::Column: return at(in.row, e.index);
    case ExprKind::Slot: return at(in.slots, e.index);
    case ExprKind::Binary: {
      if (e.op == BinOp::And) return truth_value(TARVIK_TRY(and_truth(e, in)));
      if (e.op == BinOp::Or) return truth_value(TARVIK_TRY(or_truth(e, in)));
      {
        std::int64_t a = 0, b = 0;
        if (int_of(e.children[0], in, a) && int_of(e.children[1], in, b)) {
          std::int64_t out = 0;
          switch (e.op) {
            case BinOp::Add: if (!__builtin_add_overflow(a, b, &out)) return vint(out); break;
            case BinOp::Sub: if (!__builtin_sub_overflow(a, b, &out)) return vint(out); break;
            case BinOp::Mul: if (!__builtin_mul_overflow(a, b, &out)) return vint(out); break;
            default:
              if (auto c = int_compare(e.op, a, b)) return vbool(*c);
              break;
          }
        }
      }
      Value t1, t2;
      const Value* l = TARVIK_TRY(ref(e.children[0], in, t1));
      const Value* r = TARVIK_TRY(ref(e.children[1], in, t2));
      if (kind(*l) == VK::Int && kind(*r) == VK::Int) {
        // Integers without overflow are the common case of filters; everything else (and
        // every error) takes the general road.
        std::int64_t a = get_int(*l), b = get_int(*r), out = 0;
        switch (e.op) {
          case BinOp::Add: if (!__builtin_add_overflow(a, b, &out)) return vint(out); break;
          case BinOp::Sub: if (!__builtin_sub_overflow(a, b, &out)) return vint(out); break;
          case BinOp::Mul: if (!__builtin_mul_overflow(a, b, &out)) return vint(out); break;
          case BinOp::Eq: return vbool(a == b);
          case BinOp::NotEq: return vbool(a != b);
          case BinOp::Lt: return vbool(a < b);
          case BinOp::LtEq: return vbool(a <= b);
          case BinOp::Gt: return vbool(a > b);
          case BinOp::GtEq: return vbool(a >= b);
          default: break;
        }
      }
      if (is_decimal_pair(*l, *r)) {
        // Exact decimals with ints or decimals: the same operations as the general road,
        // without copying both operands through the number coercion first.
        auto num = [](const Value& v) { return kind(v) == VK::Int ? Numeric::from_int(get_int(v)) : get_num(v); };
        Numeric a = num(*l), b = num(*r);
        switch (e.op) {
          case BinOp::Add: return vnum(TARVIK_TRY(a.add(b)));
          case BinOp::Sub: return vnum(TARVIK_TRY(a.sub(b)));
          case BinOp::Mul: return vnum(TARVIK_TRY(a.mul(b)));
          case BinOp::Div: return vnum(TARVIK_TRY(a.div(b)));
          case BinOp::Mod: return vnum(TARVIK_TRY(a.rem(b)));
          default: break;
        }
      }
      if (kind(*l) == VK::Vector && kind(*r) == VK::Vector) {
        // Distances between two vectors read both in place instead of copying them.
        if (auto m = distance_metric(e.op)) {
          const auto& a = get_vec(*l);
          const auto& b = get_vec(*r);
          if (a.size() == b.size()) return vfloat(vector_distance(*m, a, b));
        }
      }
      return eval_binary_op(*l, e.op, *r);
    }
    case ExprKind::Not: {
      Truth t = TARVIK_TRY(truth_of(e.children[0], in));
      if (t == Truth::Unknown) return vnull();
      return vbool(t == Truth::False);
    }
    case ExprKind::Neg: {
      Value tmp;
      const Value* v = TARVIK_TRY(ref(e.children[0], in, tmp));
      return eval_neg(*v);
    }
    case ExprKind::IsNull: {
      Value tmp;
      const Value* v = TARVIK_TRY(ref(e.children[0], in, tmp));
      return vbool(is_null(*v) != e.negated);
    }
    case ExprKind::IsBool: {
      Truth t = TARVIK_TRY(truth_of(e.children[0], in));
      bool r = t != Truth::Unknown && (t == Truth::True) == e.truth;
      return vbool(r != e.negated);
    }
    case ExprKind::IsDistinct: {
      Value t1, t2;
      const Value* l = TARVIK_TRY(ref(e.children[0], in, t1));
      const Value* r = TARVIK_TRY(ref(e.children[1], in, t2));
      bool distinct;
      if (is_null(*l) || is_null(*r)) {
        distinct = !(is_null(*l) && is_null(*r));
      } else {
        Ord o = TARVIK_TRY(l->compare(*r));
        distinct = !o || *o != std::strong_ordering::equal;
      }
      return vbool(distinct != e.negated);
    }
    case ExprKind::InList: {
      Value tn;
      const Value* needle = TARVIK_TRY(ref(e.children[0], in, tn));
      if (is_null(*needle)) return vnull();
      std::size_t i = 1;
      return membership(*needle, e.negated, [&](Value& tmp) -> std::expected<const Value*, SqlError> {
        if (i >= e.children.size()) return nullptr;
        return ref(e.children[i++], in, tmp);
      });
    }
    case ExprKind::Between: {
      Value t0, t1, t2;
      const Value* v = TARVIK_TRY(ref(e.children[0], in, t0));
      const Value* lo = TARVIK_TRY(ref(e.children[1], in, t1));
      Ord w = TARVIK_TRY(v->compare(*lo));
      const Value* hi = TARVIK_TRY(ref(e.children[2], in, t2));
      Ord u = TARVIK_TRY(v->compare(*hi));
      bool result;
      if (w && u) {
        result = *w != std::strong_ordering::less && *u != std::strong_ordering::greater;
      } else if (!w) {
        if (u && *u == std::strong_ordering::greater) result = false;
        else return vnull();
      } else {
        if (*w == std::strong_ordering::less) result = false;
        else return vnull();
      }
      return vbool(result != e.negated);
    }
    case ExprKind::Like: return truth_value(TARVIK_TRY(like_truth(e, in)));
    case ExprKind::Case: return eval_case(e, in);
    case ExprKind::Cast: {
      Value tmp;
      const Value* v = TARVIK_TRY(ref(e.children[0], in, tmp));
      return v->cast(e.type);
    }
    case ExprKind::Call: {
      if (e.builtin == Builtin::Coalesce) {
        // Every argument is still evaluated, in order, so errors surface as they would; only
        // the list of values is not built.
        Value result;
        bool found = false;
        for (const auto& c : e.children) {
          Value tmp;
          const Value* v = TARVIK_TRY(ref(c, in, tmp));
          if (!found && !is_null(*v)) {
            result = v == &tmp ? std::move(tmp) : *v;
            found = true;
          }
        }
        return result;
      }
      std::vector<Value> args;
      args.reserve(e.children.size());
      for (const auto& c : e.children) args.push_back(TARVIK_TRY(eval_expr(c, in)));
      return eval_builtin(e.builtin, e.variant, std::move(args));
    }
    case ExprKind::UserCall: {
      std::vector<Value> args;
      args.reserve(e.children.size());
      for (const auto& c : e.children) args.push_back(TARVIK_TRY(eval_expr(c, in)));
      return run_user_function(e.name, std::move(args));
    }
    case ExprKind::Subquery: return eval_subquery(e, in);
  }
  return vnull();
}

}  // namespace tarvik::core
