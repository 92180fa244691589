/*
 * Turns a row constructor into a RowExpr, where explicit_row separates ROW(a, b) from a bare (a,
 * b).
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_row_expr(Context& c, const PgQuery__RowExpr* n) {
  RowExpr r;
  r.elements = TARVIK_TRY(transform_expr_list(c, n->args, n->n_args));
  r.explicit_row = n->row_format == PG_QUERY__COERCION_FORM__COERCE_EXPLICIT_CALL;
  return Expr(std::move(r), n->location);
}

}  // namespace tarvik::sql::transform
