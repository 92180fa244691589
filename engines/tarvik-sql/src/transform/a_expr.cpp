// Operator expressions: a op b, op a, IN lists, LIKE, BETWEEN, IS DISTINCT FROM, NULLIF,
// op ANY/ALL (array).

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

// The operator's text and, for OPERATOR(schema.op), its schema.
std::pair<std::string, std::string> operator_name(const PgQuery__AExpr* n) {
  // The operator is the last name and the schema comes first: OPERATOR(pg_catalog.+) gives "+" and
  // "pg_catalog", a plain + leaves the schema empty.
  std::string op, schema;
  if (n->n_name > 0) op = str_of(n->name[n->n_name - 1]);
  if (n->n_name > 1) schema = str_of(n->name[0]);
  return {op, schema};
}

}  // namespace

// Takes the whole node rather than its a_expr because unsupported_expr needs it. The node's kind
// decides which type of expression is built.
Result<Expr> transform_a_expr(Context& c, const PgQuery__Node* node) {
  const PgQuery__AExpr* n = node->a_expr;
  auto [op, schema] = operator_name(n);
  int loc = n->location;
  switch (n->kind) {
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP: {
      if (!n->rexpr) return unsupported_expr(node, loc);  // postfix forms no longer exist
      // The right side goes first, so its error is the one returned when both sides would fail.
      Expr right = TARVIK_TRY(transform_expr(c, n->rexpr));
      // No left operand means a prefix operator, as in -x.
      if (!n->lexpr) return Expr(UnaryOp{op, std::move(right)}, loc);
      Expr left = TARVIK_TRY(transform_expr(c, n->lexpr));
      return Expr(BinaryOp{op, std::move(left), std::move(right), schema}, loc);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP_ANY:
    case PG_QUERY__A__EXPR__KIND__AEXPR_OP_ALL: {
      // AnyAll is built without a schema, so a schema-qualified operator is refused here rather
      // than losing its qualifier.
      if (!schema.empty()) return unsupported_expr(node, loc);
      Expr left = TARVIK_TRY(transform_expr(c, n->lexpr));
      Expr right = TARVIK_TRY(transform_expr(c, n->rexpr));
      return Expr(AnyAll{op, n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_OP_ALL, std::move(left),
                         std::move(right)},
                  loc);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_DISTINCT:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_DISTINCT: {
      Expr left = TARVIK_TRY(transform_expr(c, n->lexpr));
      Expr right = TARVIK_TRY(transform_expr(c, n->rexpr));
      // Both forms share one node type; the last value is true for IS NOT DISTINCT FROM.
      return Expr(IsDistinct{std::move(left), std::move(right),
                             n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_DISTINCT},
                  loc);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_NULLIF: {
      // NULLIF(a, b) arrives as an operator expression with two operands. It becomes an ordinary
      // call of nullif, with a pushed before b since the order carries meaning.
      FunctionCall f;
      f.name.parts.push_back(Ident{"nullif", false});
      f.args.push_back(TARVIK_TRY(transform_expr(c, n->lexpr)));
      f.args.push_back(TARVIK_TRY(transform_expr(c, n->rexpr)));
      return Expr(std::move(f), loc);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_IN: {
      InList in;
      in.needle = TARVIK_TRY(transform_expr(c, n->lexpr));
      // The parser names the operator "=" for IN and "<>" for NOT IN.
      in.negated = op == "<>";
      // A right side that is not a list node becomes a list of one element.
      if (n->rexpr && n->rexpr->node_case == PG_QUERY__NODE__NODE_LIST)
        in.list = TARVIK_TRY(transform_expr_list(c, n->rexpr->list->items, n->rexpr->list->n_items));
      else
        in.list.push_back(TARVIK_TRY(transform_expr(c, n->rexpr)));
      return Expr(std::move(in), loc);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_LIKE:
    case PG_QUERY__A__EXPR__KIND__AEXPR_ILIKE:
    case PG_QUERY__A__EXPR__KIND__AEXPR_SIMILAR: {
      Like like;
      like.kind = n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_LIKE    ? Like::Kind::Like
                  : n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_ILIKE ? Like::Kind::ILike
                                                                    : Like::Kind::Similar;
      // The parser writes the negated forms with a leading !: x LIKE p has the operator ~~ and x
      // NOT LIKE p has !~~. The kind is the same for both, so the name is the one place to see it.
      like.negated = op.starts_with("!");
      like.operand = TARVIK_TRY(transform_expr(c, n->lexpr));
      const PgQuery__Node* pat = n->rexpr;
      // x LIKE p ESCAPE e arrives as like_escape(p, e); SIMILAR TO always as similar_to_escape.
      if (pat && pat->node_case == PG_QUERY__NODE__NODE_FUNC_CALL) {
        const PgQuery__FuncCall* f = pat->func_call;
        std::string fname = f->n_funcname ? str_of(f->funcname[f->n_funcname - 1]) : "";
        // The two-part pg_catalog name marks a call the grammar added. A call written as
        // like_escape(p, e) has one name part and stays an ordinary pattern expression.
        bool system = f->n_funcname == 2 && str_of(f->funcname[0]) == "pg_catalog";
        if (system && (fname == "like_escape" || fname == "similar_to_escape") && f->n_args >= 1) {
          like.pattern = TARVIK_TRY(transform_expr(c, f->args[0]));
          // SIMILAR TO without ESCAPE has just the pattern argument, so escape stays unset.
          if (f->n_args >= 2) like.escape = Box<Expr>(TARVIK_TRY(transform_expr(c, f->args[1])));
          return Expr(std::move(like), loc);
        }
      }
      // Reached by plain patterns and by function calls other than the two wrappers above.
      like.pattern = TARVIK_TRY(transform_expr(c, pat));
      return Expr(std::move(like), loc);
    }
    case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN:
    case PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN_SYM:
    case PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM: {
      Between b;
      // Four kinds become two independent flags: NOT BETWEEN SYMMETRIC sets both, plain BETWEEN
      // neither.
      b.negated = n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN ||
                  n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM;
      b.symmetric = n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_BETWEEN_SYM ||
                    n->kind == PG_QUERY__A__EXPR__KIND__AEXPR_NOT_BETWEEN_SYM;
      b.operand = TARVIK_TRY(transform_expr(c, n->lexpr));
      // The bounds must be a list of exactly two items; this has to hold before items[0] and
      // items[1] are read below.
      if (!n->rexpr || n->rexpr->node_case != PG_QUERY__NODE__NODE_LIST || n->rexpr->list->n_items != 2)
        return unsupported_expr(node, loc);
      b.low = TARVIK_TRY(transform_expr(c, n->rexpr->list->items[0]));
      b.high = TARVIK_TRY(transform_expr(c, n->rexpr->list->items[1]));
      return Expr(std::move(b), loc);
    }
    default:
      return unsupported_expr(node, loc);
  }
}

}  // namespace tarvik::sql::transform
