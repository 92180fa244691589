/*
 * Turns an ARRAY[...] node into an ArrayExpr; a failure among the elements goes straight to the
 * caller.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_a_array_expr(Context& c, const PgQuery__AArrayExpr* n) {
  ArrayExpr a;
  a.elements = TARVIK_TRY(transform_expr_list(c, n->elements, n->n_elements));
  return Expr(std::move(a), n->location);
}

}  // namespace tarvik::sql::transform
