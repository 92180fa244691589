/*
 * Turns AND, OR and NOT into a BoolExpr over a list of arguments, except that NOT over an IN or
 * EXISTS subquery is folded into the subquery itself.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_bool_expr(Context& c, const PgQuery__Node* node) {
  const PgQuery__BoolExpr* n = node->bool_expr;
  BoolExpr b;
  switch (n->boolop) {
    case PG_QUERY__BOOL_EXPR_TYPE__AND_EXPR: b.kind = BoolExpr::Kind::And; break;
    case PG_QUERY__BOOL_EXPR_TYPE__OR_EXPR: b.kind = BoolExpr::Kind::Or; break;
    case PG_QUERY__BOOL_EXPR_TYPE__NOT_EXPR: b.kind = BoolExpr::Kind::Not; break;
    default: return unsupported_expr(node, n->location);
  }
  b.args = TARVIK_TRY(transform_expr_list(c, n->args, n->n_args));
  if (b.kind == BoolExpr::Kind::Not) {
    // The fold below reads args[0], so NOT must have exactly one argument.
    if (b.args.size() != 1) return unsupported_expr(node, n->location);
    // NOT IN (subquery) and NOT EXISTS arrive as NOT over the subquery; they are one form.
    if (auto* s = b.args[0].as<Subquery>();
        s && !s->negated && (s->kind == Subquery::Kind::In || s->kind == Subquery::Kind::Exists)) {
      // A subquery that is already negated is not folded again and keeps its outer NOT.
      s->negated = true;
      Expr e = std::move(b.args[0]);
      // The merged expression starts at the NOT.
      e.location = n->location;
      return e;
    }
  }
  return Expr(std::move(b), n->location);
}

}  // namespace tarvik::sql::transform
