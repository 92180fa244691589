/*
 * Turns both forms of CASE into a Case, with the branches in written order; operand is set just
 * for CASE x WHEN.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_case_expr(Context& c, const PgQuery__CaseExpr* n) {
  Case out;
  if (n->arg) out.operand = Box<Expr>(TARVIK_TRY(transform_expr(c, n->arg)));
  for (std::size_t i = 0; i < n->n_args; ++i) {
    const PgQuery__Node* w = n->args[i];
    if (w->node_case != PG_QUERY__NODE__NODE_CASE_WHEN) return std::unexpected(malformed("CASE"));
    // With an operand, this is the value compared with it: 1 in CASE x WHEN 1.
    Expr cond = TARVIK_TRY(transform_expr(c, w->case_when->expr));
    Expr result = TARVIK_TRY(transform_expr(c, w->case_when->result));
    out.whens.push_back(WhenClause{std::move(cond), std::move(result)});
  }
  // A missing ELSE stays unset and does not become a NULL literal.
  if (n->defresult) out.else_result = Box<Expr>(TARVIK_TRY(transform_expr(c, n->defresult)));
  return Expr(std::move(out), n->location);
}

}  // namespace tarvik::sql::transform
