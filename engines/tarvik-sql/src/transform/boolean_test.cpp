/*
 * Turns x IS [NOT] TRUE, FALSE or UNKNOWN into an IsBool, made of the value tested for and a
 * negated flag.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_boolean_test(Context& c, const PgQuery__BooleanTest* n) {
  IsBool t;
  t.operand = TARVIK_TRY(transform_expr(c, n->arg));
  switch (n->booltesttype) {
    case PG_QUERY__BOOL_TEST_TYPE__IS_TRUE: t.value = IsBool::Value::True; break;
    // This is not the same as IS FALSE, since it also holds for null, so the negation is kept as a
    // flag.
    case PG_QUERY__BOOL_TEST_TYPE__IS_NOT_TRUE: t.value = IsBool::Value::True; t.negated = true; break;
    case PG_QUERY__BOOL_TEST_TYPE__IS_FALSE: t.value = IsBool::Value::False; break;
    case PG_QUERY__BOOL_TEST_TYPE__IS_NOT_FALSE: t.value = IsBool::Value::False; t.negated = true; break;
    case PG_QUERY__BOOL_TEST_TYPE__IS_UNKNOWN: t.value = IsBool::Value::Unknown; break;
    // IS NOT UNKNOWN has no case of its own and lands here.
    default: t.value = IsBool::Value::Unknown; t.negated = true; break;
  }
  return Expr(std::move(t), n->location);
}

}  // namespace tarvik::sql::transform
