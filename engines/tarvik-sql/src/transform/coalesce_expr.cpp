// COALESCE, GREATEST and LEAST have grammar nodes of their own; the tree holds them as the
// function calls they read as, since the engine resolves them by name.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_coalesce_expr(Context& c, const PgQuery__Node* node) {
  FunctionCall f;
  if (node->node_case == PG_QUERY__NODE__NODE_COALESCE_EXPR) {
    f.name.parts.push_back(Ident{"coalesce", false});
    f.args = TARVIK_TRY(transform_expr_list(c, node->coalesce_expr->args, node->coalesce_expr->n_args));
    return Expr(std::move(f), node->coalesce_expr->location);
  }
  const PgQuery__MinMaxExpr* m = node->min_max_expr;
  f.name.parts.push_back(Ident{m->op == PG_QUERY__MIN_MAX_OP__IS_GREATEST ? "greatest" : "least", false});
  f.args = TARVIK_TRY(transform_expr_list(c, m->args, m->n_args));
  return Expr(std::move(f), m->location);
}

}  // namespace tarvik::sql::transform
