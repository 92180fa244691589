#pragma once

// The compiled expression tree.
//
// A parsed SQL expression is compiled once per statement (compile.hpp) into an `Expr`, which
// holds only positions, operator codes and built-in identifiers; the evaluator (eval.hpp)
// walks it once per row. The numeric codes of `ExprKind`, `BinOp`, `Builtin` and
// `AggregateKind` are part of the engine's contract with the executor and never change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/value.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

enum class BinOp : std::uint8_t {
  Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4, Concat = 5,
  Eq = 6, NotEq = 7, Lt = 8, LtEq = 9, Gt = 10, GtEq = 11,
  And = 12, Or = 13, TextMatch = 14,
  JsonGet = 15, JsonGetText = 16, JsonPath = 17, JsonPathText = 18,
  JsonContains = 19, JsonContainedBy = 20,
  L2Distance = 21, NegInnerProduct = 22, CosineDistance = 23, L1Distance = 24,
  BoxOverlap = 25,
};

// The operator of a binary SQL operator text ("+", "->>", "<#>", ...), or none.
std::optional<BinOp> binop_from_sql(std::string_view op);

enum class Builtin : std::uint8_t {
  Lower = 0, Upper = 1, Length = 2, Btrim = 3, Abs = 4, Round = 5, Coalesce = 6, Nullif = 7,
  Concat = 8, GenRandomUuid = 9, Random = 10, Greatest = 11, Least = 12, Floor = 13, Ceil = 14,
  Trunc = 15, DatePart = 16, DateTrunc = 17, ToChar = 18, Matches = 19, Subscript = 20,
  Format = 21, SplitPart = 22, Replace = 23, Substr = 24, Strpos = 25, Left = 26, Right = 27,
  Lpad = 28, Rpad = 29, Repeat = 30, Reverse = 31, StartsWith = 32, Initcap = 33, Ltrim = 34,
  Rtrim = 35, ConcatWs = 36, JsonBuildObject = 37, JsonBuildArray = 38, ToJson = 39,
  JsonTypeof = 40, JsonArrayLength = 41, PgTriggerDepth = 42, VectorFamily = 43,
  SpatialFamily = 44,
};

// Variant bytes of the vector family.
enum class VectorFn : std::uint8_t {
  L2Distance = 0, InnerProduct = 1, CosineDistance = 2, L1Distance = 3, Dims = 4, Norm = 5,
  Normalize = 6, Subvector = 7,
};

// Aggregate kinds 0..20; the window-only kinds continue the numbering from 21.
enum class AggregateKind : std::uint8_t {
  CountExpr = 0, CountStar = 1, Sum = 2, Avg = 3, Min = 4, Max = 5, StringAgg = 6, JsonAgg = 7,
  JsonObjectAgg = 8, BoolAnd = 9, BoolOr = 10, StddevSamp = 11, StddevPop = 12, VarSamp = 13,
  VarPop = 14, PercentileCont = 15, PercentileDisc = 16, Mode = 17, StUnion = 18,
  StCollect = 19, StExtent = 20,
  RowNumber = 21, Rank = 22, DenseRank = 23, PercentRank = 24, CumeDist = 25, Ntile = 26,
  Lag = 27, Lead = 28, FirstValue = 29, LastValue = 30, NthValue = 31,
};

// Window results are read from slots counted from this base until the executor rebases them
// (visit_expr_nodes) to where it keeps the window results of a row.
inline constexpr std::uint32_t WINDOW_SLOT_BASE = 0x1000000;

enum class ExprKind : std::uint8_t {
  Const = 0, Param = 1, Column = 2, Slot = 3, Binary = 4, Not = 5, Neg = 6, IsNull = 7,
  IsBool = 8, IsDistinct = 9, InList = 10, Between = 11, Like = 12, Case = 13, Cast = 14,
  Call = 15, UserCall = 16, Subquery = 17,
};

enum class SubqueryKind : std::uint8_t { Scalar, In, Exists };

struct Expr;
struct TieLookup;

// A subquery that depends on the outer row: the parsed query with its outer references
// rewritten into placeholders past the statement's own parameters. An EXISTS may carry the
// lookup of its ties, which answers for most outer rows without running the query.
struct SubqueryExpr {
  std::unique_ptr<sql::Query> query;
  SubqueryKind kind = SubqueryKind::Scalar;
  std::vector<std::uint32_t> outer_columns;  // positions in the outer row, in placeholder order
  std::shared_ptr<const TieLookup> lookup;
};

// The constants of a long IN list of one kind, integers or texts, sorted, so that each row is
// looked up in them instead of compared with every item. Nulls are left out and noted: a
// value not found among the others is then unknown, not false.
struct InListSet {
  Value::Kind kind = Value::Kind::Int;
  std::vector<Value> sorted;
  bool has_null = false;
};

// One node. Fields are used by kind as listed; unused fields stay empty. Children are owned.
//
//   Const      value
//   Param      index (0 for $1)
//   Column     index (row position)          Slot     index (slot position)
//   Binary     op, children[0] left, children[1] right
//   Not, Neg   children[0]
//   IsNull     children[0], negated
//   IsBool     children[0], truth (tested value), negated
//   IsDistinct children[0], children[1], negated (IS NOT DISTINCT FROM)
//   InList     children[0] needle, children[1..] list, negated; in_set when the list allows
//   Between    children[0] operand, [1] low, [2] high, negated
//   Like       children[0] text, [1] pattern, negated, case_insensitive
//   Case       has_operand / has_else flags; children: [operand] (when1, then1) ... [else]
//   Cast       children[0], type
//   Call       builtin, variant, children = arguments
//   UserCall   name, children = arguments
//   Subquery   subquery, negated; children[0] the needle of an IN subquery
struct Expr {
  ExprKind kind = ExprKind::Const;
  BinOp op = BinOp::Add;
  Builtin builtin = Builtin::Lower;
  std::uint8_t variant = 0;
  bool negated = false;
  bool truth = false;
  bool case_insensitive = false;
  bool has_operand = false;
  bool has_else = false;
  DataType type = DataType::Bool;
  std::uint32_t index = 0;
  Value value;
  std::string name;
  std::vector<Expr> children;
  std::shared_ptr<const SubqueryExpr> subquery;
  std::shared_ptr<const InListSet> in_set;

  static Expr constant(Value v) {
    Expr e;
    e.kind = ExprKind::Const;
    e.value = std::move(v);
    return e;
  }
  static Expr of(ExprKind k, std::uint32_t index = 0) {
    Expr e;
    e.kind = k;
    e.index = index;
    return e;
  }
  static Expr binary(BinOp op, Expr left, Expr right) {
    Expr e;
    e.kind = ExprKind::Binary;
    e.op = op;
    e.children.reserve(2);
    e.children.push_back(std::move(left));
    e.children.push_back(std::move(right));
    return e;
  }
  static Expr call(Builtin b, std::vector<Expr> args, std::uint8_t variant = 0) {
    Expr e;
    e.kind = ExprKind::Call;
    e.builtin = b;
    e.variant = variant;
    e.children = std::move(args);
    return e;
  }
};

// The ties of an EXISTS subquery to the outer row, `inner column = outer side` each, with the
// inner columns' values read once from the rows that meet its other conditions. An outer row
// whose outer sides give values of the kinds held is looked up among them; one whose outer
// side fails or gives another kind is left to the subquery as written, so the answer is the
// subquery's in every case.
//
// The values are integers or texts, one kind at each position, which compare without a cast,
// an error or an unknown: the order is total and a search finds what a walk would. Value
// rows with a null are left out, as a null equals nothing.
struct TieLookup {
  std::vector<Expr> outer_sides;    // over the outer row, one per tie
  std::vector<Value::Kind> kinds;   // of the values at each position
  std::vector<Value> values;        // the value rows side by side, outer_sides.size() wide
  std::vector<std::uint32_t> order; // value rows in ascending order
};

// A compiled ORDER BY item.
struct SortKey {
  Expr expr;
  bool descending = false;
  bool nulls_first = false;
};

struct FrameBoundC {
  sql::FrameBound::Kind kind = sql::FrameBound::Kind::CurrentRow;
  std::optional<Expr> offset;
};

// A compiled window frame; a frame written with one bound ends at CURRENT ROW.
struct WindowFrame {
  sql::WindowFrame::Units units = sql::WindowFrame::Units::Range;
  FrameBoundC start;
  FrameBoundC end;
  // EXCLUDE CURRENT ROW, GROUP or TIES: rows of the frame left out of it.
  sql::WindowFrame::Exclusion exclusion = sql::WindowFrame::Exclusion::None;
};

// One gathered aggregate (or the function of a window call).
struct AggregateCall {
  AggregateKind kind = AggregateKind::CountStar;
  bool distinct = false;
  std::vector<Expr> args;  // for ordered-set aggregates: the WITHIN GROUP sort expression
  std::vector<SortKey> order;
  std::optional<Expr> direct_arg;  // percentile fraction
  std::optional<Expr> filter;
};

struct WindowCall {
  AggregateCall function;
  std::vector<Expr> partition_by;
  std::vector<SortKey> order_by;
  std::optional<WindowFrame> frame;
};

// The query's named windows (WINDOW clause) and the window calls gathered so far. The
// result of call n is read from slot WINDOW_SLOT_BASE + n.
struct WindowRegistry {
  std::vector<sql::WindowSpec> definitions;  // each has its `name`
  std::vector<WindowCall> calls;
};

// Calls `fn` on every node, parent before children (see the order in compile.hpp).
template <class F>
void visit_expr_nodes(Expr& e, F&& fn) {
  fn(e);
  if (e.kind == ExprKind::Subquery) {
    // Only the needle of an IN subquery; the query text is not an Expr.
    for (auto& c : e.children) visit_expr_nodes(c, fn);
    return;
  }
  for (auto& c : e.children) visit_expr_nodes(c, fn);
}

}  // namespace tarvik::core
