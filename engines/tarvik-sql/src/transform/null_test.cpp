/*
 * Turns IS NULL and IS NOT NULL into one IsNull expression, whose flag is true for IS NOT NULL.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_null_test(Context& c, const PgQuery__NullTest* n) {
  Expr operand = TARVIK_TRY(transform_expr(c, n->arg));
  return Expr(IsNull{std::move(operand), n->nulltesttype == PG_QUERY__NULL_TEST_TYPE__IS_NOT_NULL},
              n->location);
}

}  // namespace tarvik::sql::transform
