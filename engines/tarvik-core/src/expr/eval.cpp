// The evaluator: one recursive walk over a compiled tree for one row.

#include "tarvik-core/expr/eval.hpp"

#include <algorithm>
#include <limits>

#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-values/vector.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

namespace {

const Value kNull;

const Value& at(std::span<const Value> list, std::uint32_t i) { return i < list.size() ? list[i] : kNull; }

// The value a leaf names, in place (a constant, parameter, column or slot); null for every
// other node. Leaves are most of a tree, so callers look here before evaluating anything.
[[gnu::always_inline]] inline const Value* leaf(const Expr& e, const EvalInput& in) {
  switch (e.kind) {
    case ExprKind::Const: return &e.value;
    case ExprKind::Param: return &at(in.params, e.index);
    case ExprKind::Column: return &at(in.row, e.index);
    case ExprKind::Slot: return &at(in.slots, e.index);
    default: return nullptr;
  }
}

// The value of a node without copying it when it is a leaf: leaves point into the inputs or
// the tree, anything else is evaluated into `tmp`. This keeps text columns from being copied
// for comparisons and LIKE.
std::expected<const Value*, SqlError> ref(const Expr& e, const EvalInput& in, Value& tmp) {
  if (const Value* v = leaf(e, in)) return v;
  tmp = TARVIK_TRY(eval_expr(e, in));
  return &tmp;
}

bool int_arith_of(const Expr& e, const EvalInput& in, std::int64_t& out, int depth);

[[gnu::always_inline]] inline bool int_leaf(const Value* v, std::int64_t& out) {
  if (kind(*v) != VK::Int) return false;
  out = get_int(*v);
  return true;
}

[[gnu::always_inline]] inline bool is_int_arith(const Expr& e) {
  return e.kind == ExprKind::Binary && (e.op == BinOp::Add || e.op == BinOp::Sub || e.op == BinOp::Mul ||
                                        e.op == BinOp::Div || e.op == BinOp::Mod);
}

[[gnu::always_inline]] inline bool int_apply(BinOp op, std::int64_t a, std::int64_t b, std::int64_t& out) {
  switch (op) {
    case BinOp::Add: return !__builtin_add_overflow(a, b, &out);
    case BinOp::Sub: return !__builtin_sub_overflow(a, b, &out);
    case BinOp::Div:
    case BinOp::Mod:
      // Division by zero and the one quotient out of range take the general road, which
      // reports them.
      if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return false;
      out = op == BinOp::Div ? a / b : a % b;
      return true;
    default: return !__builtin_mul_overflow(a, b, &out);
  }
}

// The int that a node yields, when it is an int leaf or int arithmetic over such nodes that
// does not overflow; false sends the caller down the general road, which then reports
// overflow and every other outcome itself. Only leaves and arithmetic are read, so giving up
// half-way has no effect to undo. The depth bound keeps long chains from being retried at
// every level.
[[gnu::always_inline]] inline bool int_of(const Expr& e, const EvalInput& in, std::int64_t& out, int depth = 0) {
  if (const Value* v = leaf(e, in)) return int_leaf(v, out);
  return int_arith_of(e, in, out, depth);
}

// An operand of arithmetic: a leaf, or arithmetic over two leaves worked out in the caller's
// frame (the usual `b * 2` inside `a + b * 2`), or deeper trees through another call.
[[gnu::always_inline]] inline bool int_operand(const Expr& e, const EvalInput& in, std::int64_t& out, int depth) {
  if (const Value* v = leaf(e, in)) return int_leaf(v, out);
  if (!is_int_arith(e) || depth >= 6) return false;
  const Value* l = leaf(e.children[0], in);
  const Value* r = leaf(e.children[1], in);
  if (!l || !r) return int_arith_of(e, in, out, depth);
  std::int64_t a = 0, b = 0;
  return int_leaf(l, a) && int_leaf(r, b) && int_apply(e.op, a, b, out);
}

bool int_arith_of(const Expr& e, const EvalInput& in, std::int64_t& out, int depth) {
  if (!is_int_arith(e) || depth >= 6) return false;
  std::int64_t a = 0, b = 0;
  return int_operand(e.children[0], in, a, depth + 1) && int_operand(e.children[1], in, b, depth + 1) &&
         int_apply(e.op, a, b, out);
}

[[gnu::always_inline]] inline std::optional<bool> int_compare(BinOp op, std::int64_t a, std::int64_t b) {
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

bool is_comparison(BinOp op) { return op >= BinOp::Eq && op <= BinOp::GtEq; }

bool ordering_holds(BinOp op, std::strong_ordering o) {
  using so = std::strong_ordering;
  switch (op) {
    case BinOp::Eq: return o == so::equal;
    case BinOp::NotEq: return o != so::equal;
    case BinOp::Lt: return o == so::less;
    case BinOp::LtEq: return o != so::greater;
    case BinOp::Gt: return o == so::greater;
    default: return o != so::less;
  }
}

// A text that a node yields in place: a text leaf, or ->> of a key leaf on a json leaf when
// the member found is a string. False leaves the node to the general road (NULL, other
// kinds, member texts that would have to be written out).
bool text_in_place(const Expr& e, const EvalInput& in, std::string_view& out) {
  if (const Value* v = leaf(e, in)) {
    if (kind(*v) != VK::Text) return false;
    out = get_text(*v);
    return true;
  }
  if (e.kind != ExprKind::Binary || e.op != BinOp::JsonGetText) return false;
  const Value* doc = leaf(e.children[0], in);
  const Value* key = leaf(e.children[1], in);
  if (!doc || !key || kind(*doc) != VK::Json || is_null(*key)) return false;
  const JsonValue* found = json_lookup(get_json(*doc), *key);
  // A string holding U+0000 fails on the general road: no text holds it.
  if (!found || !found->is_string() || found->as_string().find('\0') != std::string::npos) return false;
  out = found->as_string();
  return true;
}

// Texts compare byte by byte, as Value::compare does for two texts.
bool text_comparison(const Expr& e, const EvalInput& in, bool& result) {
  std::string_view a, b;
  if (!text_in_place(e.children[0], in, a) || !text_in_place(e.children[1], in, b)) return false;
  int c = a.compare(b);
  result = ordering_holds(e.op, c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater
                                                                           : std::strong_ordering::equal);
  return true;
}

// A number that a node yields in place, for arithmetic with decimals: an int or decimal
// leaf, a leaf cast to numeric, or coalesce over leaves; NULL counts too. False leaves the
// node to the general road. Leaves cannot fail, so reading them here has nothing to undo.
struct NumOperand {
  enum class K : std::uint8_t { Null, Int, Dec } k = K::Null;
  std::int64_t i = 0;
  Numeric d;
};

bool num_operand(const Expr& e, const EvalInput& in, NumOperand& out) {
  const Value* v = leaf(e, in);
  bool as_decimal = false;
  if (!v) {
    if (e.kind == ExprKind::Cast && e.type == DataType::Numeric) {
      v = leaf(e.children[0], in);
      as_decimal = true;
    } else if (e.kind == ExprKind::Call && e.builtin == Builtin::Coalesce) {
      v = &kNull;
      for (const auto& c : e.children) {
        const Value* x = leaf(c, in);
        if (!x) return false;
        if (is_null(*v)) v = x;
      }
    }
    if (!v) return false;
  }
  switch (kind(*v)) {
    case VK::Null: out.k = NumOperand::K::Null; return true;
    case VK::Int:
      if (as_decimal) {
        out.k = NumOperand::K::Dec;
        out.d = Numeric::from_int(get_int(*v));
      } else {
        out.k = NumOperand::K::Int;
        out.i = get_int(*v);
      }
      return true;
    case VK::Numeric:
      out.k = NumOperand::K::Dec;
      out.d = get_num(*v);
      return true;
    default: return false;
  }
}

std::expected<Value, SqlError> decimal_arith(BinOp op, const Numeric& a, const Numeric& b) {
  switch (op) {
    case BinOp::Add: return vnum(TARVIK_TRY(a.add(b)));
    case BinOp::Sub: return vnum(TARVIK_TRY(a.sub(b)));
    case BinOp::Mul: return vnum(TARVIK_TRY(mul_noting(a, b)));
    case BinOp::Div: return vnum(TARVIK_TRY(div_noting(a, b)));
    default: return vnum(TARVIK_TRY(a.rem(b)));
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

std::expected<Truth, SqlError> like_truth(const Expr& e, const EvalInput& in);

Value truth_value(Truth t) { return t == Truth::Unknown ? vnull() : vbool(t == Truth::True); }

// A truth that can also be a failure, whose error waits in the walk: conditions are mostly
// AND/OR trees of comparisons and LIKE, and their truth passes up in a register, without a
// bool value or an error slot at every level.
enum class T3 : std::uint8_t { False, True, Unknown, Failed };

struct Walk {
  const EvalInput& in;
  std::optional<SqlError> error;

  T3 fail(SqlError e) {
    error = std::move(e);
    return T3::Failed;
  }
  T3 of(std::expected<Truth, SqlError> t) {
    if (!t) return fail(std::move(t.error()));
    return static_cast<T3>(*t);
  }
};

T3 t3(bool b) { return b ? T3::True : T3::False; }

[[gnu::noinline]] T3 other_value_t3(const Value& v, Walk& w) { return w.of(value_truth(v)); }

T3 value_t3(const Value& v, Walk& w) {
  if (kind(v) == VK::Bool) return t3(get_bool(v));
  if (is_null(v)) return T3::Unknown;
  return other_value_t3(v, w);
}

// The roads that build values stay out of line, so the walk over conditions keeps a small
// frame.
[[gnu::noinline]] T3 compare_t3(const Expr& e, Walk& w) {
  // Both sides are evaluated, then compared (NULL on either side is unknown), exactly as
  // the operator does as a value.
  Value t1, t2;
  auto l = ref(e.children[0], w.in, t1);
  if (!l) return w.fail(std::move(l.error()));
  auto r = ref(e.children[1], w.in, t2);
  if (!r) return w.fail(std::move(r.error()));
  auto o = (*l)->compare(**r);
  if (!o) return w.fail(std::move(o.error()));
  if (!*o) return T3::Unknown;
  return t3(ordering_holds(e.op, **o));
}

[[gnu::noinline]] T3 like_t3(const Expr& e, Walk& w) { return w.of(like_truth(e, w.in)); }

[[gnu::noinline]] T3 evaluated_t3(const Expr& e, Walk& w) {
  auto v = eval_expr(e, w.in);
  if (!v) return w.fail(std::move(v.error()));
  return value_t3(*v, w);
}

T3 truth3(const Expr& e, Walk& w);

// AND and OR over the truths of both sides; the right side is not looked at when the left
// decides.
[[gnu::always_inline]] inline T3 logic_t3(const Expr& e, Walk& w) {
  if (e.op == BinOp::And) {
    T3 l = truth3(e.children[0], w);
    if (l == T3::False || l == T3::Failed) return l;
    T3 r = truth3(e.children[1], w);
    if (r == T3::False || r == T3::Failed) return r;
    return r == T3::True ? l : T3::Unknown;
  }
  T3 l = truth3(e.children[0], w);
  if (l == T3::True || l == T3::Failed) return l;
  T3 r = truth3(e.children[1], w);
  if (r == T3::True || r == T3::Failed) return r;
  return r == T3::False ? l : T3::Unknown;
}

T3 truth3(const Expr& e, Walk& w) {
  const EvalInput& in = w.in;
  switch (e.kind) {
    case ExprKind::Const:
    case ExprKind::Param:
    case ExprKind::Column:
    case ExprKind::Slot: return value_t3(*leaf(e, in), w);
    case ExprKind::Binary:
      if (e.op == BinOp::And || e.op == BinOp::Or) return logic_t3(e, w);
      if (is_comparison(e.op)) {
        std::int64_t a = 0, b = 0;
        if (int_of(e.children[0], in, a) && int_of(e.children[1], in, b)) return t3(*int_compare(e.op, a, b));
        bool held = false;
        if (text_comparison(e, in, held)) return t3(held);
        return compare_t3(e, w);
      }
      break;
    case ExprKind::Not: {
      T3 t = truth3(e.children[0], w);
      if (t == T3::True) return T3::False;
      if (t == T3::False) return T3::True;
      return t;
    }
    case ExprKind::Like: {
      const Value* text = leaf(e.children[0], in);
      const Value* pat = leaf(e.children[1], in);
      if (text && pat && !e.case_insensitive && kind(*text) == VK::Text && kind(*pat) == VK::Text) {
        return t3(like_match(get_text(*text), get_text(*pat)) != e.negated);
      }
      return like_t3(e, w);
    }
    default: break;
  }
  return evaluated_t3(e, w);
}

// The truth of a whole condition, or its failure.
[[gnu::always_inline]] inline std::expected<Truth, SqlError> truth_of(const Expr& e, const EvalInput& in) {
  Walk w{in, std::nullopt};
  T3 t = truth3(e, w);
  if (t == T3::Failed) return std::unexpected(std::move(*w.error));
  return static_cast<Truth>(t);
}

std::expected<Value, SqlError> eval_neg(const Value& v) {
  switch (kind(v)) {
    case VK::Null: return vnull();
    case VK::Int:
      if (get_int(v) == std::numeric_limits<std::int64_t>::min()) {
        return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, "integer out of range"));
      }
      return vint(-get_int(v));
    case VK::Float: return vfloat(-get_float(v));
    case VK::Numeric: return vnum(TARVIK_TRY(get_num(v).neg()));
    default: return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "cannot negate " + text_of(v)));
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

// Integers with integers and texts with texts, as the lookup of ties orders them.
std::strong_ordering same_kind_order(const Value& a, const Value& b) {
  if (kind(a) == VK::Int) return get_int(a) <=> get_int(b);
  return get_text(a).compare(get_text(b)) <=> 0;
}

// Whether the outer row's values are among the lookup's value rows; none when it cannot tell
// without running the subquery: an outer side fails, or gives a value of another kind than
// those held.
std::optional<bool> tie_lookup_holds(const TieLookup& lookup, const EvalInput& in) {
  const std::size_t width = lookup.outer_sides.size();
  std::vector<Value> held(width);
  std::vector<const Value*> key(width);
  bool null = false;
  for (std::size_t i = 0; i < width; ++i) {
    auto v = ref(lookup.outer_sides[i], in, held[i]);
    if (!v) return std::nullopt;
    key[i] = *v;
    null = null || is_null(**v);
  }
  if (lookup.order.empty()) return false;
  for (std::size_t i = 0; i < width; ++i)
    if (!is_null(*key[i]) && key[i]->kind() != lookup.kinds[i]) return std::nullopt;
  if (null) return false;
  const auto row_order = [&](std::uint32_t row) {
    const Value* values = lookup.values.data() + std::size_t{row} * width;
    for (std::size_t i = 0; i < width; ++i)
      if (auto c = same_kind_order(values[i], *key[i]); c != 0) return c;
    return std::strong_ordering::equal;
  };
  auto at = std::partition_point(lookup.order.begin(), lookup.order.end(),
                                 [&](std::uint32_t row) { return row_order(row) < 0; });
  return at != lookup.order.end() && row_order(*at) == 0;
}

std::expected<Value, SqlError> eval_subquery(const Expr& e, const EvalInput& in) {
  const SubqueryExpr& sub = *e.subquery;
  if (sub.lookup)
    if (auto held = tie_lookup_holds(*sub.lookup, in)) return vbool(*held != e.negated);
  std::vector<Value> outer;
  outer.reserve(sub.outer_columns.size());
  for (auto p : sub.outer_columns) outer.push_back(at(in.row, p));
  ExecCallbacks* cb = current_exec_callbacks();
  if (!cb) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "subqueries are not supported here"));
  QueryRows rows = TARVIK_TRY(cb->run_subquery(*sub.query, std::move(outer)));
  if (sub.kind != SubqueryKind::In) return subquery_rows_value(sub.kind, e.negated, rows);
  if (rows.column_count != 1) return std::unexpected(SqlError::make(sqlstate::syntax_error, "subquery must return only one column"));
  Value needle = TARVIK_TRY(eval_expr(e.children[0], in));
  if (rows.rows.empty()) return vbool(e.negated);  // no row matches, whatever the left side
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
      return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "argument must be boolean, not " + std::string(kind_name(v))));
  }
}

std::expected<bool, SqlError> eval_condition(const Expr& expr, const EvalInput& in) {
  return TARVIK_TRY(truth_of(expr, in)) == Truth::True;
}

namespace {

// AND and OR as values: the truth of the tree, then one value built in place.
std::expected<Value, SqlError> eval_logic(const Expr& e, const EvalInput& in) {
  Walk w{in, std::nullopt};
  T3 t = logic_t3(e, w);
  switch (t) {
    case T3::Failed: return std::unexpected(std::move(*w.error));
    case T3::Unknown: return std::expected<Value, SqlError>(std::in_place);
    default: return std::expected<Value, SqlError>(std::in_place, std::in_place_type<bool>, t == T3::True);
  }
}

std::expected<Value, SqlError> eval_node(const Expr& e, const EvalInput& in);

}  // namespace

std::expected<Value, SqlError> eval_expr(const Expr& e, const EvalInput& in) {
  // Conditions are the most frequent roots; they take a small frame of their own.
  if (e.kind == ExprKind::Binary && (e.op == BinOp::And || e.op == BinOp::Or)) return eval_logic(e, in);
  return eval_node(e, in);
}

namespace {

std::expected<Value, SqlError> eval_node(const Expr& e, const EvalInput& in) {
  switch (e.kind) {
    case ExprKind::Const: return e.value;
    case ExprKind::Param: return at(in.params, e.index);
    case ExprKind::Column: return at(in.row, e.index);
    case ExprKind::Slot: return at(in.slots, e.index);
    case ExprKind::Binary: {
      if (e.op == BinOp::And || e.op == BinOp::Or) return eval_logic(e, in);
      {
        std::int64_t a = 0, b = 0;
        if (int_of(e.children[0], in, a) && int_of(e.children[1], in, b)) {
          std::int64_t out = 0;
          switch (e.op) {
            case BinOp::Add: if (!__builtin_add_overflow(a, b, &out)) return vint(out); break;
            case BinOp::Sub: if (!__builtin_sub_overflow(a, b, &out)) return vint(out); break;
            case BinOp::Mul: if (!__builtin_mul_overflow(a, b, &out)) return vint(out); break;
            case BinOp::Div:
            case BinOp::Mod:
              if (int_apply(e.op, a, b, out)) return vint(out);
              break;
            default:
              if (auto c = int_compare(e.op, a, b)) return vbool(*c);
              break;
          }
        }
        bool held = false;
        if (is_comparison(e.op) && text_comparison(e, in, held)) return vbool(held);
        // Decimal arithmetic over leaves, casts and coalesce: the same operations as the
        // general road below, without a value for each operand. Two ints are left to it, for
        // its overflow error.
        NumOperand x, y;
        if (e.op <= BinOp::Mod && num_operand(e.children[0], in, x) && num_operand(e.children[1], in, y) &&
            !(x.k == NumOperand::K::Int && y.k == NumOperand::K::Int)) {
          if (x.k == NumOperand::K::Null || y.k == NumOperand::K::Null) return vnull();
          return decimal_arith(e.op, x.k == NumOperand::K::Int ? Numeric::from_int(x.i) : x.d,
                               y.k == NumOperand::K::Int ? Numeric::from_int(y.i) : y.d);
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
        if (e.op <= BinOp::Mod) return decimal_arith(e.op, num(*l), num(*r));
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
      // Only a subquery gives an empty list: no row matches, whatever the left side.
      if (e.children.size() == 1) return vbool(e.negated);
      if (is_null(*needle)) return vnull();
      if (e.in_set && e.in_set->kind == needle->kind()) {
        const auto& sorted = e.in_set->sorted;
        auto at = std::lower_bound(sorted.begin(), sorted.end(), *needle, [](const Value& a, const Value& b) {
          return a.compare(b).value().value() == std::strong_ordering::less;
        });
        if (at != sorted.end() && at->compare(*needle).value().value() == std::strong_ordering::equal)
          return vbool(!e.negated);
        return e.in_set->has_null ? vnull() : vbool(e.negated);
      }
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
        // The arguments after the first non-null one are not evaluated: COALESCE(a, 1/(a-1))
        // guards the division by its first argument.
        for (const auto& c : e.children) {
          Value tmp;
          const Value* v = TARVIK_TRY(ref(c, in, tmp));
          if (!is_null(*v)) return v == &tmp ? std::move(tmp) : *v;
        }
        return vnull();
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
      return run_user_function(e.name, std::move(args), e.index);
    }
    case ExprKind::Subquery: return eval_subquery(e, in);
  }
  return vnull();
}

}  // namespace

}  // namespace tarvik::core
