// Walks over every expression of a tree. One template serves the read-only and the rewriting
// walk; `W` carries the constness and the callback.

#include "tarvik-sql/walk.hpp"

#include <type_traits>
#include <variant>

namespace tarvik::sql {

namespace {

template <class T, class Like>
using same_const = std::conditional_t<std::is_const_v<Like>, const T, T>;

// Carries one callback and one stop flag through a mutually recursive descent: statements lead to
// queries, queries to tables and expressions, and expressions back to queries through subqueries.
// Node types are deduced from the argument, so the same methods serve const and mutable trees.
template <class F>
struct Walker {
  // Held by reference, so the callback must outlive the walker. The entry points below finish the
  // walk before they return.
  const F& fn;
  // Once set it stays set. Loops in the helpers may still run on, but expr returns before calling
  // fn, so no further expression is reported.
  bool stopped = false;

  template <class E>
  void expr(E& e) {
    if (stopped) return;
    // The callback sees a node before its children, and children reads e afterwards, so when a
    // rewriter replaces e the new node's children are walked. A rewriter that wraps the old node
    // in a new one must return Skip, or it meets the old node again as a child and wraps it
    // without end.
    Walk w = fn(e);
    if (w == Walk::Stop) {
      stopped = true;
      return;
    }
    // Skip leaves out only what lies below this node; its siblings are still walked.
    if (w == Walk::Skip) return;
    children(e);
  }
  template <class B>
  void box(B& b) {
    expr(*b);
  }
  template <class O>
  void opt(O& o) {
    if (o) expr(*o);
  }
  template <class O>
  void opt_box(O& o) {
    // The first star opens the optional, the second the box inside it.
    if (o) expr(**o);
  }
  template <class V>
  void list(V& v) {
    for (auto& e : v) expr(e);
  }
  template <class O>
  void order(O& items) {
    for (auto& o : items) expr(*o.expr);
  }
  template <class S>
  void window(S& w) {
    list(w.partition_by);
    order(w.order_by);
    if (w.frame) {
      opt_box(w.frame->start.offset);
      if (w.frame->end) opt_box(w.frame->end->offset);
    }
  }

  template <class E>
  void children(E& e) {
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          // A node type without a branch here counts as a leaf and compiles without complaint, so
          // a new type that holds expressions needs its own branch or its children are silently
          // passed over.
          if constexpr (std::is_same_v<T, UnaryOp>) box(n.operand);
          else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinct>) { box(n.left); box(n.right); }
          else if constexpr (std::is_same_v<T, BoolExpr>) list(n.args);
          else if constexpr (std::is_same_v<T, IsNull> || std::is_same_v<T, IsBool>) box(n.operand);
          else if constexpr (std::is_same_v<T, InList>) { box(n.needle); list(n.list); }
          else if constexpr (std::is_same_v<T, Between>) { box(n.operand); box(n.low); box(n.high); }
          else if constexpr (std::is_same_v<T, Like>) { box(n.operand); box(n.pattern); opt_box(n.escape); }
          else if constexpr (std::is_same_v<T, AnyAll>) { box(n.left); box(n.right); }
          else if constexpr (std::is_same_v<T, Case>) {
            // For CASE x WHEN 1 THEN a ELSE b END the callback gets the Case itself, then x, 1, a
            // and b.
            opt_box(n.operand);
            for (auto& w : n.whens) { box(w.condition); box(w.result); }
            opt_box(n.else_result);
          }
          else if constexpr (std::is_same_v<T, Cast>) box(n.operand);
          else if constexpr (std::is_same_v<T, FunctionCall>) {
            list(n.args);
            order(n.order_by);
            opt_box(n.filter);
            if (n.over) window(**n.over);
          }
          else if constexpr (std::is_same_v<T, Extract>) box(n.source);
          else if constexpr (std::is_same_v<T, Position>) { box(n.needle); box(n.haystack); }
          else if constexpr (std::is_same_v<T, Substring>) { box(n.operand); opt_box(n.from); opt_box(n.for_length); }
          else if constexpr (std::is_same_v<T, Trim>) { opt_box(n.characters); box(n.operand); }
          else if constexpr (std::is_same_v<T, Collate>) box(n.operand);
          else if constexpr (std::is_same_v<T, AtTimeZone>) { box(n.operand); box(n.zone); }
          else if constexpr (std::is_same_v<T, Subquery>) { opt_box(n.needle); query(*n.query); }
          else if constexpr (std::is_same_v<T, QuantifiedSubquery>) { box(n.left); query(*n.query); }
          else if constexpr (std::is_same_v<T, ArrayExpr> || std::is_same_v<T, RowExpr>) list(n.elements);
          else if constexpr (std::is_same_v<T, ElementAccess>) {
            box(n.base);
            for (auto& s : n.steps) { opt_box(s.index); opt_box(s.upper); }
          }
          else if constexpr (std::is_same_v<T, GroupingSet>) list(n.items);
        },
        e.node);
  }

  template <class W>
  void with(W& w) {
    // A CTE body is a whole statement, not just a query, so an INSERT or UPDATE inside WITH is
    // walked too.
    for (auto& c : w.ctes) statement(*c.statement);
  }

  template <class T>
  void table(T& t) {
    std::visit(
        [&](auto& n) {
          using N = std::decay_t<decltype(n)>;
          // Other table kinds, such as a plain name, report nothing. A join goes left, right, then
          // ON, so in t JOIN u ON x JOIN v ON y the condition x comes before y.
          if constexpr (std::is_same_v<N, DerivedTable>) query(*n.query);
          else if constexpr (std::is_same_v<N, TableFunction>) expr(n.call);
          else if constexpr (std::is_same_v<N, Join>) { table(*n.left); table(*n.right); opt(n.on); }
        },
        t.node);
  }

  template <class Q>
  void query(Q& q) {
    if (stopped) return;
    // CTEs come first, as in the text: with $1 in a CTE, $2 in WHERE and $3 in LIMIT the callback
    // meets them as 1, 2, 3.
    if (q.with) with(*q.with);
    std::visit(
        [&](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, Select>) {
            list(b.distinct_on);
            for (auto& i : b.items) expr(i.expr);
            for (auto& t : b.from) table(t);
            opt(b.where);
            list(b.group_by);
            opt(b.having);
            for (auto& w : b.windows) window(w);
          } else if constexpr (std::is_same_v<B, Values>) {
            for (auto& r : b.rows) list(r);
          } else {
            // What is neither Select nor Values is a set operation; each side is a full query with
            // its own WITH, ORDER BY and LIMIT.
            query(*b.left);
            query(*b.right);
          }
        },
        q.body);
    // These belong to the query and not to its body, so after a UNION they are walked once, behind
    // both sides.
    order(q.order_by);
    opt(q.limit);
    opt(q.offset);
  }

  template <class A>
  void assignments(A& as) {
    for (auto& a : as) {
      // SET a[1] = 2 reports 1, then 2. The name of the assigned column is not passed to the
      // callback.
      list(a.subscripts);
      expr(a.value);
    }
  }
  template <class R>
  void items(R& rs) {
    for (auto& r : rs) expr(r.expr);
  }
  template <class C>
  void constraint(C& c) {
    opt(c.expr);
  }
  template <class C>
  void column(C& c) {
    // Type modifiers are expressions as well: a numeric(10, 2) column reports 10 and 2.
    list(c.type.modifiers);
    for (auto& k : c.constraints) constraint(k);
  }
  template <class A>
  void args(A& as) {
    for (auto& a : as) opt(a.default_value);
  }

  template <class S>
  void statement(S& s) {
    if (stopped) return;
    std::visit(
        [&](auto& n) {
          using N = std::decay_t<decltype(n)>;
          // Kinds without a branch, UnsupportedStatement among them, report no expressions and the
          // walk still counts as complete.
          if constexpr (std::is_same_v<N, Query>) query(n);
          else if constexpr (std::is_same_v<N, Insert>) {
            if (n.with) with(*n.with);
            if (n.source) query(**n.source);
            if (n.on_conflict) {
              list(n.on_conflict->target);
              opt(n.on_conflict->target_where);
              assignments(n.on_conflict->assignments);
              opt(n.on_conflict->where);
            }
            items(n.returning);
          } else if constexpr (std::is_same_v<N, Update>) {
            if (n.with) with(*n.with);
            assignments(n.assignments);
            for (auto& t : n.from) table(t);
            opt(n.where);
            items(n.returning);
          } else if constexpr (std::is_same_v<N, Delete>) {
            if (n.with) with(*n.with);
            for (auto& t : n.using_tables) table(t);
            opt(n.where);
            items(n.returning);
          } else if constexpr (std::is_same_v<N, CreateTable>) {
            for (auto& c : n.columns) column(c);
            for (auto& k : n.constraints) constraint(k);
          } else if constexpr (std::is_same_v<N, CreateTableAs>) query(*n.query);
          else if constexpr (std::is_same_v<N, CreateIndex>) {
            for (auto& i : n.items) expr(i.expr);
            opt(n.where);
          } else if constexpr (std::is_same_v<N, CreateView>) query(*n.query);
          else if constexpr (std::is_same_v<N, AlterTable>) {
            for (auto& a : n.actions) {
              if (a.column) column(*a.column);
              opt(a.expr);
              if (a.constraint) constraint(*a.constraint);
            }
          } else if constexpr (std::is_same_v<N, CreatePolicy>) {
            opt(n.using_expr);
            opt(n.with_check);
          } else if constexpr (std::is_same_v<N, CreateFunction>) {
            args(n.args);
            opt(n.return_expr);
            // The body statements go through the same dispatch, so a Stop inside one also ends the
            // outer walk.
            for (auto& st : n.atomic_body) statement(*st);
          } else if constexpr (std::is_same_v<N, Call>) {
            // The call itself is not an Expr here, so the callback sees its arguments only.
            list(n.call.args);
          } else if constexpr (std::is_same_v<N, SetVariable>) list(n.values);
          else if constexpr (std::is_same_v<N, Explain>) statement(*n.statement);
          else if constexpr (std::is_same_v<N, CreateTrigger>) opt(n.when);
        },
        s.node);
  }
};

}  // namespace

// False means that the callback returned Stop, even if that was at the last expression; Skip does
// not change the result.
bool visit(const Expr& e, const ExprVisitor& fn) {
  Walker<ExprVisitor> w{fn};
  w.expr(e);
  return !w.stopped;
}
bool visit(const Query& q, const ExprVisitor& fn) {
  Walker<ExprVisitor> w{fn};
  w.query(q);
  return !w.stopped;
}
bool visit(const Statement& s, const ExprVisitor& fn) {
  Walker<ExprVisitor> w{fn};
  w.statement(s);
  return !w.stopped;
}
// Changes are made in place, and the root e may itself be replaced. After a Stop the changes made
// so far remain in the tree.
bool rewrite(Expr& e, const ExprRewriter& fn) {
  Walker<ExprRewriter> w{fn};
  w.expr(e);
  return !w.stopped;
}
bool rewrite(Query& q, const ExprRewriter& fn) {
  Walker<ExprRewriter> w{fn};
  w.query(q);
  return !w.stopped;
}
bool rewrite(Statement& s, const ExprRewriter& fn) {
  Walker<ExprRewriter> w{fn};
  w.statement(s);
  return !w.stopped;
}

}  // namespace tarvik::sql
