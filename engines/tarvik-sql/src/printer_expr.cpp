// Printing expressions and queries. Sub-expressions are put in parentheses exactly where the
// grammar's operator precedence needs them, so that the text reads back as the same tree.

#include <variant>

#include "printer_internal.hpp"
#include "text.hpp"

namespace tarvik::sql::print {

namespace {

// Precedence levels, loosest first, as the grammar binds them.
enum Prec : int {
  // Only the order of these numbers matters: a caller passes a level to operand() to leave an
  // equally binding operand bare, or level + 1 to force parentheses around it. kAtom lies far
  // above the rest, so a form that delimits itself stays bare whatever minimum is asked for.
  kOr = 1, kAnd = 2, kNot = 3, kIs = 4, kCompare = 5, kLike = 6, kOtherOp = 7, kAdd = 8,
  kMul = 9, kPow = 10, kAt = 11, kCollate = 12, kUnary = 13, kCast = 14, kAtom = 100,
};

// Spellings not listed, such as ||, fall to kOtherOp, which binds tighter than comparisons but
// looser than +. So a || (b + c) prints as a || b + c, because kAdd (8) meets the minimum of
// kOtherOp + 1 (8).
int binary_prec(std::string_view op) {
  if (op == "=" || op == "<" || op == ">" || op == "<=" || op == ">=" || op == "<>" || op == "!=")
    return kCompare;
  if (op == "+" || op == "-") return kAdd;
  if (op == "*" || op == "/" || op == "%") return kMul;
  if (op == "^") return kPow;
  return kOtherOp;
}

// Gives the level of the outermost construct of `e`, and must agree with the text ExprPrinter
// produces for that node. A node type without its own branch ends up as kAtom and is never
// parenthesised by operand(), so a new operator-like node needs a branch here.
int prec_of(const Expr& e) {
  // Some answers depend on the node's contents. A negative number literal counts as kUnary, so
  // under :: it prints as (-1)::int (13 < 14); without the parentheses the minus would apply to
  // the finished cast. UnsupportedExpr returns 0, below every level, so its raw SQL is wrapped
  // wherever it is an operand.
  return std::visit(
      [](const auto& n) -> int {
        using T = std::decay_t<decltype(n)>;
        // The OPERATOR(schema.op) form binds at the generic level whatever its symbol: a
        // schema-qualified * is kOtherOp, not kMul. The BinaryOp printer makes the same choice,
        // and the two must stay in step.
        if constexpr (std::is_same_v<T, BinaryOp>) return n.schema.empty() ? binary_prec(n.op) : kOtherOp;
        else if constexpr (std::is_same_v<T, UnaryOp>) return n.op == "-" || n.op == "+" ? kUnary : kOtherOp;
        else if constexpr (std::is_same_v<T, BoolExpr>)
          return n.kind == BoolExpr::Kind::Or ? kOr : n.kind == BoolExpr::Kind::And ? kAnd : kNot;
        else if constexpr (std::is_same_v<T, IsNull> || std::is_same_v<T, IsBool> || std::is_same_v<T, IsDistinct>)
          return kIs;
        else if constexpr (std::is_same_v<T, InList> || std::is_same_v<T, Between> || std::is_same_v<T, Like>)
          return kLike;
        else if constexpr (std::is_same_v<T, AnyAll>) return binary_prec(n.op);
        else if constexpr (std::is_same_v<T, QuantifiedSubquery>) return binary_prec(n.op);
        else if constexpr (std::is_same_v<T, Subquery>)
          return n.kind == Subquery::Kind::In ? kLike : (n.negated ? kNot : kAtom);
        else if constexpr (std::is_same_v<T, AtTimeZone>) return kAt;
        else if constexpr (std::is_same_v<T, Collate>) return kCollate;
        else if constexpr (std::is_same_v<T, Cast>) return n.double_colon ? kCast : kAtom;
        else if constexpr (std::is_same_v<T, Literal>)
          return n.kind == Literal::Kind::Number && !n.value.empty() && n.value[0] == '-' ? kUnary : kAtom;
        else if constexpr (std::is_same_v<T, UnsupportedExpr>) return 0;
        else return kAtom;
      },
      e.node);
}

// Prints `e`, in parentheses when it binds more loosely than `min`.
void operand(std::string& out, const Expr& e, int min) {
  // The test is strict, so equal levels stay bare and the caller settles associativity through
  // `min`.
  if (prec_of(e) < min) {
    out += '(';
    expr(out, e);
    out += ')';
  } else {
    expr(out, e);
  }
}

void keyword_type(std::string& out, const TypeName& t) {
  // Modifiers go after the first word of TIME/TIMESTAMP ... WITH[OUT] TIME ZONE.
  std::string_view kw = t.keyword;
  // Without a match the split stays at the end of the keyword, so the modifiers follow the whole
  // word and the last append adds an empty string. For TIMESTAMP WITH TIME ZONE with modifier 3
  // the split is 9, which gives TIMESTAMP(3) WITH TIME ZONE.
  std::size_t split = kw.size();
  if (kw.starts_with("TIMESTAMP ") || kw.starts_with("TIME ")) split = kw.find(' ');
  out += kw.substr(0, split);
  if (!t.modifiers.empty()) {
    out += '(';
    expr_list(out, t.modifiers);
    out += ')';
  }
  out += kw.substr(split);
}

void frame_bound(std::string& out, const FrameBound& b) {
  switch (b.kind) {
    case FrameBound::Kind::UnboundedPreceding: out += "UNBOUNDED PRECEDING"; break;
    case FrameBound::Kind::UnboundedFollowing: out += "UNBOUNDED FOLLOWING"; break;
    case FrameBound::Kind::CurrentRow: out += "CURRENT ROW"; break;
    case FrameBound::Kind::Preceding:
    case FrameBound::Kind::Following:
      // Asking for kAtom wraps anything that is not self-delimiting, so an offset of 1 + 2 becomes
      // (1 + 2) PRECEDING and the trailing keyword cannot be drawn into the expression.
      if (b.offset) operand(out, **b.offset, kAtom);
      out += b.kind == FrameBound::Kind::Preceding ? " PRECEDING" : " FOLLOWING";
      break;
  }
}

// Prints the parenthesised definition shared by OVER (...) and the WINDOW clause. The window's own
// name is not printed here; select_body puts it before AS. An empty spec gives "()", which is
// valid SQL.
void window_body(std::string& out, const WindowSpec& w) {
  out += '(';
  bool space = false;
  // Called before each part that is present: the first call adds nothing and later ones add a
  // space, so any subset of the parts is spaced correctly.
  auto sep = [&] {
    if (space) out += ' ';
    space = true;
  };
  // The base window's name has to come first, because the grammar reads a leading name inside the
  // parentheses as the window being extended.
  if (w.base) {
    sep();
    ident(out, *w.base);
  }
  if (!w.partition_by.empty()) {
    sep();
    out += "PARTITION BY ";
    expr_list(out, w.partition_by);
  }
  if (!w.order_by.empty()) {
    sep();
    out += "ORDER BY ";
    order_by_list(out, w.order_by);
  }
  if (w.frame) {
    sep();
    const WindowFrame& f = *w.frame;
    out += f.units == WindowFrame::Units::Rows ? "ROWS " : f.units == WindowFrame::Units::Groups ? "GROUPS " : "RANGE ";
    // Without an end bound the short form is kept, as in ROWS UNBOUNDED PRECEDING, rather than
    // being spelled out with BETWEEN.
    if (f.end) {
      out += "BETWEEN ";
      frame_bound(out, f.start);
      out += " AND ";
      frame_bound(out, *f.end);
    } else {
      frame_bound(out, f.start);
    }
    switch (f.exclusion) {
      case WindowFrame::Exclusion::CurrentRow: out += " EXCLUDE CURRENT ROW"; break;
      case WindowFrame::Exclusion::Group: out += " EXCLUDE GROUP"; break;
      case WindowFrame::Exclusion::Ties: out += " EXCLUDE TIES"; break;
      default: break;
    }
  }
  out += ')';
}

// The clauses after the name follow the grammar's fixed order: arguments, WITHIN GROUP, FILTER,
// OVER. With `star` set, only * goes between the parentheses, and DISTINCT, the arguments and the
// inner ORDER BY are skipped.
void function_call(std::string& out, const FunctionCall& f) {
  object_name(out, f.name);
  out += '(';
  if (f.star) {
    out += '*';
  } else {
    if (f.distinct) out += "DISTINCT ";
    for (std::size_t i = 0; i < f.args.size(); ++i) {
      if (i) out += ", ";
      // VARIADIC can mark only the last argument, and it precedes the argument's name: f(a,
      // VARIADIC b => c).
      if (f.variadic && i + 1 == f.args.size()) out += "VARIADIC ";
      // arg_names may be shorter than args, or hold empty entries for positional arguments, so
      // both are checked before a name is used.
      if (i < f.arg_names.size() && f.arg_names[i]) {
        ident(out, *f.arg_names[i]);
        out += " => ";
      }
      expr(out, f.args[i]);
    }
    // The one order_by list serves two syntaxes: inside the argument parentheses for an ordinary
    // aggregate, or after them in WITHIN GROUP. The flag picks one place, so the list is never
    // printed twice.
    if (!f.order_by.empty() && !f.within_group) {
      out += " ORDER BY ";
      order_by_list(out, f.order_by);
    }
  }
  out += ')';
  if (f.within_group) {
    out += " WITHIN GROUP (ORDER BY ";
    order_by_list(out, f.order_by);
    out += ')';
  }
  if (f.filter) {
    out += " FILTER (WHERE ";
    expr(out, **f.filter);
    out += ')';
  }
  if (f.over) {
    out += " OVER ";
    const WindowSpec& w = **f.over;
    // OVER w uses a named window as it is, while OVER (w) defines a new window based on it. The
    // flag keeps the two apart; a spec without a name always takes the parenthesised form.
    if (!w.parenthesized && w.name) ident(out, *w.name);
    else window_body(out, w);
  }
}

const char* subquery_op_word(bool all) { return all ? "ALL" : "ANY"; }

struct ExprPrinter {
  std::string& out;

  void operator()(const ColumnRef& c) {
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i) out += '.';
      ident(out, c.parts[i]);
    }
    // With no qualifying parts the star stands alone; otherwise it follows the name, as in t.*.
    if (c.star) out += c.parts.empty() ? "*" : ".*";
  }
  void operator()(const Literal& l) {
    switch (l.kind) {
      case Literal::Kind::Number: out += l.value; break;
      case Literal::Kind::String: string_literal(out, l.value); break;
      case Literal::Kind::Bool: out += l.value == "true" ? "TRUE" : "FALSE"; break;
      case Literal::Kind::Null: out += "NULL"; break;
      case Literal::Kind::BitString:
        // The first character of the value is a tag, not a digit: x1F prints as X'1F', and any
        // other tag gives the B form, so b101 prints as B'101'. An empty value has no tag and
        // prints nothing.
        if (!l.value.empty()) {
          out += l.value[0] == 'x' ? "X'" : "B'";
          out += l.value.substr(1);
          out += '\'';
        }
        break;
    }
  }
  void operator()(const TypedString& t) {
    type_name(out, t.type);
    out += ' ';
    string_literal(out, t.value);
  }
  void operator()(const Param& p) {
    out += '$';
    out += std::to_string(p.number);
  }
  void operator()(const UnaryOp& u) {
    out += u.op;
    // Signs accept operands of their own level or tighter, so -(a + b) keeps its parentheses.
    // Other prefix operators ask for kAtom and so wrap even a signed operand: @ (-5).
    int p = u.op == "-" || u.op == "+" ? kUnary : kAtom;
    // The operand goes into a separate buffer first, because whether a space is needed depends on
    // its first character, which may be a parenthesis added by operand().
    std::string inner;
    operand(inner, *u.operand, p);
    // "- -x" must not print as "--x", which is a comment; nor "- 1" fold into "-1".
    if (!inner.empty() && (inner[0] == '-' || inner[0] == '+' || (u.op == "-" && std::isdigit(static_cast<unsigned char>(inner[0])))))
      out += ' ';
    else if (u.op != "-" && u.op != "+")
      out += ' ';
    out += inner;
  }
  void operator()(const BinaryOp& b) {
    // Must match the level prec_of reports for this node; otherwise an enclosing operator would
    // judge the parentheses by a different level than the operands were printed with.
    int p = b.schema.empty() ? binary_prec(b.op) : kOtherOp;
    bool assoc = p != kCompare;  // comparisons do not chain
    // Operators other than comparisons associate to the left, so an equal level may stand bare on
    // the left: (a - b) - c prints as a - b - c. For comparisons the minimum rises to 6, and (a =
    // b) = c keeps its parentheses.
    operand(out, *b.left, assoc ? p : p + 1);
    out += ' ';
    if (!b.schema.empty()) {
      out += "OPERATOR(";
      out += quote_ident(b.schema);
      out += '.';
      out += b.op;
      out += ')';
    } else {
      out += b.op;
    }
    out += ' ';
    // The right side always needs a tighter level. In a - (b - c) the minimum is 9 and the inner
    // minus has 8, so the parentheses stay; without them the text would read back as (a - b) - c.
    operand(out, *b.right, p + 1);
  }
  void operator()(const BoolExpr& b) {
    if (b.kind == BoolExpr::Kind::Not) {
      out += "NOT ";
      // NOT is a prefix, so its own level is accepted and NOT NOT a needs no parentheses. A
      // comparison also stays bare, while AND and OR are wrapped.
      if (!b.args.empty()) operand(out, b.args[0], kNot);
      return;
    }
    int p = b.kind == BoolExpr::Kind::And ? kAnd : kOr;
    for (std::size_t i = 0; i < b.args.size(); ++i) {
      if (i) out += p == kAnd ? " AND " : " OR ";
      // With p + 1, an OR inside an AND is wrapped (1 < 3), and so is an AND nested directly in an
      // AND (2 < 3), which keeps the nesting of the tree. An AND inside an OR stays bare (2 >= 2).
      operand(out, b.args[i], p + 1);
    }
  }
  void operator()(const IsNull& n) {
    // IS binds more loosely than comparisons, so (a = b) IS NULL prints as a = b IS NULL. An
    // operand that is itself an IS test has level 4, below the required 5, and is wrapped.
    operand(out, *n.operand, kIs + 1);
    out += n.negated ? " IS NOT NULL" : " IS NULL";
  }
  void operator()(const IsBool& n) {
    operand(out, *n.operand, kIs + 1);
    out += n.negated ? " IS NOT " : " IS ";
    out += n.value == IsBool::Value::True ? "TRUE" : n.value == IsBool::Value::False ? "FALSE" : "UNKNOWN";
  }
  void operator()(const IsDistinct& n) {
    operand(out, *n.left, kIs + 1);
    out += n.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
    operand(out, *n.right, kIs + 1);
  }
  void operator()(const InList& n) {
    // The needle must bind tighter than IN. The list needs no such care, since commas and the
    // closing parenthesis delimit its elements.
    operand(out, *n.needle, kLike + 1);
    out += n.negated ? " NOT IN (" : " IN (";
    expr_list(out, n.list);
    out += ')';
  }
  void operator()(const Between& n) {
    operand(out, *n.operand, kLike + 1);
    out += n.negated ? " NOT BETWEEN " : " BETWEEN ";
    if (n.symmetric) out += "SYMMETRIC ";
    // Both bounds are held above kLike, so a bound containing AND, a comparison or another BETWEEN
    // is wrapped. Otherwise its AND could be taken for the one that separates low from high.
    operand(out, *n.low, kLike + 1);
    out += " AND ";
    operand(out, *n.high, kLike + 1);
  }
  void operator()(const Like& n) {
    operand(out, *n.operand, kLike + 1);
    out += n.negated ? " NOT " : " ";
    out += n.kind == Like::Kind::Like ? "LIKE " : n.kind == Like::Kind::ILike ? "ILIKE " : "SIMILAR TO ";
    operand(out, *n.pattern, kLike + 1);
    // ESCAPE is printed only if the tree has it, so a pattern relying on the default escape
    // character reads back the same.
    if (n.escape) {
      out += " ESCAPE ";
      operand(out, **n.escape, kLike + 1);
    }
  }
  void operator()(const AnyAll& n) {
    // The left side must bind tighter than the operator, as x in x = ANY (...) does; a comparison
    // there is wrapped. The right side always has its own parentheses, so it goes through expr()
    // directly.
    operand(out, *n.left, binary_prec(n.op) + 1);
    out += ' ';
    out += n.op;
    out += ' ';
    out += subquery_op_word(n.all);
    out += " (";
    expr(out, *n.right);
    out += ')';
  }
  void operator()(const Case& c) {
    // Keywords delimit every part of a CASE, so the parts are printed with expr() and need no
    // parentheses of their own.
    out += "CASE";
    if (c.operand) {
      out += ' ';
      expr(out, **c.operand);
    }
    for (const auto& w : c.whens) {
      out += " WHEN ";
      expr(out, *w.condition);
      out += " THEN ";
      expr(out, *w.result);
    }
    if (c.else_result) {
      out += " ELSE ";
      expr(out, **c.else_result);
    }
    out += " END";
  }
  void operator()(const Cast& c) {
    if (c.double_colon) {
      // Casts chain to the left, so an operand that is already a :: cast stays bare: a::text::int.
      // A sum or a sign is wrapped, because :: binds tighter than either.
      operand(out, *c.operand, kCast);
      out += "::";
      type_name(out, c.type);
    } else {
      out += "CAST(";
      expr(out, *c.operand);
      out += " AS ";
      type_name(out, c.type);
      out += ')';
    }
  }
  void operator()(const FunctionCall& f) { function_call(out, f); }
  void operator()(const Extract& e) {
    out += "EXTRACT(";
    // A field made only of lower-case letters and underscores is printed as an upper-case word, so
    // year gives EXTRACT(YEAR FROM ...). An empty field, or one with any other character, is
    // printed as a quoted string, which the grammar also accepts.
    bool plain = !e.field.empty();
    for (char ch : e.field)
      if (!(ch >= 'a' && ch <= 'z') && ch != '_') plain = false;
    if (plain) out += ascii_upper(e.field);
    else string_literal(out, e.field);
    out += " FROM ";
    expr(out, *e.source);
    out += ')';
  }
  void operator()(const Position& p) {
    out += "POSITION(";
    // IN is the separator here, so an operand that is itself an IN test must be wrapped. The
    // minimum of kOtherOp does that, and wraps comparisons and boolean operators as well.
    operand(out, *p.needle, kLike + 1);
    out += " IN ";
    operand(out, *p.haystack, kLike + 1);
    out += ')';
  }
  void operator()(const Substring& s) {
    out += "SUBSTRING(";
    expr(out, *s.operand);
    if (s.from) {
      out += " FROM ";
      expr(out, **s.from);
    }
    if (s.for_length) {
      out += " FOR ";
      expr(out, **s.for_length);
    }
    out += ')';
  }
  void operator()(const Trim& t) {
    out += "TRIM(";
    // TRIM(x) stays short when neither a side nor characters are given. Characters alone still
    // bring in the side word, as in TRIM(BOTH 'x' FROM y), and FROM follows either of them.
    if (t.side_written || t.characters) {
      out += t.side == Trim::Side::Both ? "BOTH " : t.side == Trim::Side::Leading ? "LEADING " : "TRAILING ";
      if (t.characters) {
        expr(out, **t.characters);
        out += ' ';
      }
      out += "FROM ";
    }
    expr(out, *t.operand);
    out += ')';
  }
  void operator()(const Collate& c) {
    // The extra level wraps a COLLATE inside a COLLATE, while a sign or a cast, which bind
    // tighter, stays bare.
    operand(out, *c.operand, kCollate + 1);
    out += " COLLATE ";
    object_name(out, c.collation);
  }
  void operator()(const AtTimeZone& z) {
    // Both sides ask for more than kAt, so a nested AT TIME ZONE is wrapped on either side.
    operand(out, *z.operand, kAt + 1);
    out += " AT TIME ZONE ";
    operand(out, *z.zone, kAt + 1);
  }
  void operator()(const Subquery& s) {
    // This switch prints only what comes before the parenthesised query; a scalar subquery has
    // nothing there. The IN form is the only one with a needle, which must bind tighter than IN,
    // as it does in InList.
    switch (s.kind) {
      case Subquery::Kind::Scalar: break;
      case Subquery::Kind::Exists: out += s.negated ? "NOT EXISTS " : "EXISTS "; break;
      case Subquery::Kind::Array: out += "ARRAY"; break;
      case Subquery::Kind::In:
        if (s.needle) operand(out, **s.needle, kLike + 1);
        out += s.negated ? " NOT IN " : " IN ";
        break;
    }
    out += '(';
    query(out, *s.query);
    out += ')';
  }
  void operator()(const QuantifiedSubquery& q) {
    operand(out, *q.left, binary_prec(q.op) + 1);
    out += ' ';
    out += q.op;
    out += ' ';
    out += subquery_op_word(q.all);
    out += " (";
    query(out, *q.query);
    out += ')';
  }
  void operator()(const ArrayExpr& a) {
    out += "ARRAY[";
    expr_list(out, a.elements);
    out += ']';
  }
  void operator()(const RowExpr& r) {
    // A row of fewer than two elements needs the word ROW: (a) would read back as plain a in
    // parentheses, and () is not a row. From two elements on, the short form (a, b) is enough
    // unless ROW was explicit.
    out += r.explicit_row || r.elements.size() < 2 ? "ROW(" : "(";
    expr_list(out, r.elements);
    out += ')';
  }
  void operator()(const ElementAccess& a) {
    // A column or parameter may be subscripted directly, as in a[1] or $1[2]. Before a field or
    // star the parentheses carry meaning: (a).b selects a field of a, while a.b would read back as
    // a qualified column name. Any other base is always wrapped.
    bool bare = (a.base->is<ColumnRef>() || a.base->is<Param>()) && !a.steps.empty() &&
                a.steps.front().kind != AccessStep::Kind::Field && a.steps.front().kind != AccessStep::Kind::Star;
    if (bare) {
      expr(out, *a.base);
    } else {
      out += '(';
      expr(out, *a.base);
      out += ')';
    }
    for (const auto& s : a.steps) {
      switch (s.kind) {
        case AccessStep::Kind::Field: out += '.'; ident(out, s.field); break;
        case AccessStep::Kind::Star: out += ".*"; break;
        case AccessStep::Kind::Index:
          out += '[';
          if (s.index) expr(out, **s.index);
          out += ']';
          break;
        // Either bound may be absent, but the colon is always written; it is what tells the slice
        // a[:] from a subscript.
        case AccessStep::Kind::Slice:
          out += '[';
          if (s.index) expr(out, **s.index);
          out += ':';
          if (s.upper) expr(out, **s.upper);
          out += ']';
          break;
      }
    }
  }
  void operator()(const GroupingSet& g) {
    switch (g.kind) {
      // The empty set returns at once because the other kinds share the item loop and the closing
      // parenthesis below.
      case GroupingSet::Kind::Empty: out += "()"; return;
      case GroupingSet::Kind::Rollup: out += "ROLLUP ("; break;
      case GroupingSet::Kind::Cube: out += "CUBE ("; break;
      case GroupingSet::Kind::Sets: out += "GROUPING SETS ("; break;
    }
    for (std::size_t i = 0; i < g.items.size(); ++i) {
      if (i) out += ", ";
      // Inside grouping sets a parenthesised list is a set of columns, not a row value.
      if (const auto* r = g.items[i].as<RowExpr>()) {
        out += '(';
        expr_list(out, r->elements);
        out += ')';
      } else {
        // Nested grouping sets arrive here as ordinary expression nodes and recurse through
        // expr().
        expr(out, g.items[i]);
      }
    }
    out += ')';
  }
  void operator()(const DefaultValue&) { out += "DEFAULT"; }
  void operator()(const UnsupportedExpr& u) { out += u.sql; }
};

// Declared ahead because join() and from_item() call each other to walk nested joins.
void from_item(std::string& out, const TableRef& t, bool nested_right);

void alias(std::string& out, const std::optional<TableAlias>& a) {
  if (!a) return;
  out += " AS ";
  ident(out, a->name);
  if (!a->columns.empty()) {
    out += " (";
    ident_list(out, a->columns);
    out += ')';
  }
}

void join(std::string& out, const Join& j) {
  // Joins group to the left, so a left-hand join stays bare and a right-hand one is marked as
  // nested. The tree a JOIN (b JOIN c ON x) ON y keeps its parentheses, while (a JOIN b ON x) JOIN
  // c ON y loses them.
  from_item(out, *j.left, false);
  out += ' ';
  if (j.natural) out += "NATURAL ";
  switch (j.kind) {
    case Join::Kind::Inner: out += "JOIN "; break;
    case Join::Kind::Left: out += "LEFT JOIN "; break;
    case Join::Kind::Right: out += "RIGHT JOIN "; break;
    case Join::Kind::Full: out += "FULL JOIN "; break;
    case Join::Kind::Cross: out += "CROSS JOIN "; break;
  }
  from_item(out, *j.right, true);
  // ON and USING exclude each other, and ON wins if both are set. NATURAL and CROSS joins normally
  // have neither, and then nothing follows the right side.
  if (j.on) {
    out += " ON ";
    expr(out, *j.on);
  } else if (!j.using_columns.empty()) {
    out += " USING (";
    ident_list(out, j.using_columns);
    out += ')';
  }
}

void from_item(std::string& out, const TableRef& t, bool nested_right) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableName>) {
          if (n.only) out += "ONLY ";
          object_name(out, n.name);
          alias(out, n.alias);
        } else if constexpr (std::is_same_v<T, DerivedTable>) {
          if (n.lateral) out += "LATERAL ";
          out += '(';
          query(out, *n.query);
          out += ')';
          alias(out, n.alias);
        } else if constexpr (std::is_same_v<T, TableFunction>) {
          if (n.lateral) out += "LATERAL ";
          expr(out, n.call);
          if (n.with_ordinality) out += " WITH ORDINALITY";
          alias(out, n.alias);
        } else {
          // An aliased join needs parentheses even at the outer level, because the alias names the
          // whole join; without them it would attach to the last table or follow the join
          // condition.
          bool parens = nested_right || n.alias;
          if (parens) out += '(';
          join(out, n);
          if (parens) out += ')';
          alias(out, n.alias);
        }
      },
      t.node);
}

// INTERSECT binds tighter than UNION and EXCEPT, which share a level. A plain SELECT or VALUES
// gets 3, above both, so its body alone never needs parentheses.
int setop_prec(const Query& q) {
  const auto* s = std::get_if<SetOperation>(&q.body);
  if (!s) return 3;
  return s->op == SetOperation::Op::Intersect ? 2 : 1;
}

// These clauses belong to a whole query. Left bare on one side of a set operation, a trailing
// ORDER BY or LIMIT would be read as applying to the combined result.
bool has_outer_clauses(const Query& q) {
  return q.with || !q.order_by.empty() || q.limit || q.offset || !q.locking.empty();
}

void setop_side(std::string& out, const Query& side, int parent_prec, bool right) {
  int p = setop_prec(side);
  // Set operations group to the left. On the right any nested one is wrapped, so a EXCEPT (b
  // EXCEPT c) keeps its meaning; on the left only a looser one is: (a UNION b) INTERSECT c needs
  // parentheses (1 < 2), a INTERSECT b UNION c does not.
  bool parens = has_outer_clauses(side) || (p < 3 && (right || p < parent_prec));
  if (parens) out += '(';
  query(out, side);
  if (parens) out += ')';
}

void select_body(std::string& out, const Select& s) {
  out += "SELECT";
  switch (s.distinct) {
    case Select::Distinct::All: out += " ALL"; break;
    case Select::Distinct::Distinct: out += " DISTINCT"; break;
    case Select::Distinct::On:
      out += " DISTINCT ON (";
      expr_list(out, s.distinct_on);
      out += ')';
      break;
    default: break;
  }
  // The grammar allows an empty select list, so SELECT FROM t is printed without a stray space or
  // placeholder.
  if (!s.items.empty()) {
    out += ' ';
    select_items(out, s.items);
  }
  if (!s.from.empty()) {
    out += " FROM ";
    for (std::size_t i = 0; i < s.from.size(); ++i) {
      if (i) out += ", ";
      from_item(out, s.from[i], false);
    }
  }
  if (s.where) {
    out += " WHERE ";
    expr(out, *s.where);
  }
  if (!s.group_by.empty()) {
    out += s.group_by_distinct ? " GROUP BY DISTINCT " : " GROUP BY ";
    expr_list(out, s.group_by);
  }
  if (s.having) {
    out += " HAVING ";
    expr(out, *s.having);
  }
  if (!s.windows.empty()) {
    out += " WINDOW ";
    for (std::size_t i = 0; i < s.windows.size(); ++i) {
      if (i) out += ", ";
      if (s.windows[i].name) ident(out, *s.windows[i].name);
      // The definition is always parenthesised here, whereas an OVER clause may refer to the same
      // window by its bare name.
      out += " AS ";
      window_body(out, s.windows[i]);
    }
  }
}

}  // namespace

// ExprPrinter holds a reference to `out`, so nested calls append to the same string in order.
// std::visit needs a callable overload for each node type.
void expr(std::string& out, const Expr& e) { std::visit(ExprPrinter{out}, e.node); }

void expr_list(std::string& out, const std::vector<Expr>& es) {
  for (std::size_t i = 0; i < es.size(); ++i) {
    if (i) out += ", ";
    expr(out, es[i]);
  }
}

// The automatic test looks only at the characters of the name, not at the keyword list, so a name
// that is a reserved word comes out quoted only if its `quoted` flag is set.
void ident(std::string& out, const Ident& id) {
  if (id.quoted || ident_needs_quotes_plain(id.value)) out += quote_ident_always(id.value);
  else out += id.value;
}

void object_name(std::string& out, const ObjectName& n) {
  for (std::size_t i = 0; i < n.parts.size(); ++i) {
    if (i) out += '.';
    ident(out, n.parts[i]);
  }
}

void ident_list(std::string& out, const std::vector<Ident>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    ident(out, ids[i]);
  }
}

void string_literal(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    // An embedded quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void type_name(std::string& out, const TypeName& t) {
  if (t.setof) out += "SETOF ";
  // A type held as a keyword takes precedence over `name`, and keyword_type places its modifiers.
  // %TYPE applies only to the named form.
  if (!t.keyword.empty()) {
    keyword_type(out, t);
  } else {
    object_name(out, t.name);
    if (t.percent_type) out += "%TYPE";
    if (!t.modifiers.empty()) {
      out += '(';
      expr_list(out, t.modifiers);
      out += ')';
    }
  }
  for (auto b : t.array_bounds) {
    out += '[';
    // A negative bound means no size was given and prints as [], so bounds of 3 and -1 give [3][].
    if (b >= 0) out += std::to_string(b);
    out += ']';
  }
}

void order_by_item(std::string& out, const OrderByItem& o) {
  expr(out, *o.expr);
  // USING replaces ASC or DESC, so a direction is ignored when an operator is set. A direction or
  // NULLS placement that was not specified prints nothing and leaves the default to the server.
  if (!o.using_op.empty()) {
    out += " USING ";
    out += o.using_op;
  } else if (o.direction == OrderByItem::Direction::Asc) {
    out += " ASC";
  } else if (o.direction == OrderByItem::Direction::Desc) {
    out += " DESC";
  }
  if (o.nulls == OrderByItem::Nulls::First) out += " NULLS FIRST";
  else if (o.nulls == OrderByItem::Nulls::Last) out += " NULLS LAST";
}

void order_by_list(std::string& out, const std::vector<OrderByItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    order_by_item(out, items[i]);
  }
}

void select_items(std::string& out, const std::vector<SelectItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    expr(out, items[i].expr);
    if (items[i].alias) {
      // AS is always written, which lets the alias be a word the grammar would not accept as a
      // bare column label.
      out += " AS ";
      ident(out, *items[i].alias);
    }
  }
}

void table_ref(std::string& out, const TableRef& t) { from_item(out, t, false); }

void with_clause(std::string& out, const WithClause& w) {
  out += w.recursive ? "WITH RECURSIVE " : "WITH ";
  for (std::size_t i = 0; i < w.ctes.size(); ++i) {
    if (i) out += ", ";
    const Cte& c = w.ctes[i];
    ident(out, c.name);
    if (!c.columns.empty()) {
      out += " (";
      ident_list(out, c.columns);
      out += ')';
    }
    out += " AS ";
    if (c.materialized == Cte::Materialized::Always) out += "MATERIALIZED ";
    if (c.materialized == Cte::Materialized::Never) out += "NOT MATERIALIZED ";
    out += '(';
    // The body goes through statement() rather than query(), since a CTE may also hold a
    // data-changing statement such as INSERT ... RETURNING.
    statement(out, *c.statement);
    out += ')';
  }
  // The trailing space separates the clause from whatever follows, so callers add none.
  out += ' ';
}

// WITH comes before the body, and ordering, limits and locking after it, because they apply to the
// whole query even when the body is a set operation. The recursion through setop_side relies on
// this to decide when a side needs parentheses.
void query(std::string& out, const Query& q) {
  if (q.with) with_clause(out, *q.with);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, Select>) {
          select_body(out, b);
        } else if constexpr (std::is_same_v<T, Values>) {
          out += "VALUES ";
          for (std::size_t i = 0; i < b.rows.size(); ++i) {
            if (i) out += ", ";
            out += '(';
            expr_list(out, b.rows[i]);
            out += ')';
          }
        } else {
          // These levels must match those of setop_prec, since setop_side compares the two
          // directly.
          int p = b.op == SetOperation::Op::Intersect ? 2 : 1;
          setop_side(out, *b.left, p, false);
          out += b.op == SetOperation::Op::Union ? " UNION " : b.op == SetOperation::Op::Intersect ? " INTERSECT " : " EXCEPT ";
          if (b.all) out += "ALL ";
          setop_side(out, *b.right, p, true);
        }
      },
      q.body);
  if (!q.order_by.empty()) {
    out += " ORDER BY ";
    order_by_list(out, q.order_by);
  }
  if (q.with_ties) {
    if (q.offset) {
      out += " OFFSET ";
      expr(out, *q.offset);
      out += " ROWS";
    }
    out += " FETCH FIRST ";
    // The count is asked for as an atom, so a computed one such as 1 + 2 is printed as (1 + 2)
    // before ROWS.
    if (q.limit) operand(out, *q.limit, kAtom);
    out += " ROWS WITH TIES";
  } else {
    if (q.limit) {
      out += " LIMIT ";
      expr(out, *q.limit);
    }
    if (q.offset) {
      out += " OFFSET ";
      expr(out, *q.offset);
    }
  }
  // A query may carry several locking clauses; each is printed in stored order with its own table
  // list and wait mode.
  for (const auto& l : q.locking) {
    switch (l.strength) {
      case Locking::Strength::Update: out += " FOR UPDATE"; break;
      case Locking::Strength::NoKeyUpdate: out += " FOR NO KEY UPDATE"; break;
      case Locking::Strength::Share: out += " FOR SHARE"; break;
      case Locking::Strength::KeyShare: out += " FOR KEY SHARE"; break;
    }
    if (!l.of.empty()) {
      out += " OF ";
      for (std::size_t i = 0; i < l.of.size(); ++i) {
        if (i) out += ", ";
        object_name(out, l.of[i]);
      }
    }
    if (l.wait == Locking::Wait::NoWait) out += " NOWAIT";
    if (l.wait == Locking::Wait::SkipLocked) out += " SKIP LOCKED";
  }
}

}  // namespace tarvik::sql::print
