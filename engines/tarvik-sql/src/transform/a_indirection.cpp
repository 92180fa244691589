/*
 * Turns a chain of accesses such as (f(x)).a[1].* into one ElementAccess: the base expression,
 * then one step for each link in written order.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_a_indirection(Context& c, const PgQuery__AIndirection* n) {
  ElementAccess access;
  access.base = TARVIK_TRY(transform_expr(c, n->arg));
  for (std::size_t i = 0; i < n->n_indirection; ++i) {
    const PgQuery__Node* s = n->indirection[i];
    AccessStep step;
    switch (s->node_case) {
      case PG_QUERY__NODE__NODE_STRING:
        step.kind = AccessStep::Kind::Field;
        step.field = ident_guess(str_of(s));
        break;
      case PG_QUERY__NODE__NODE_A_STAR:
        step.kind = AccessStep::Kind::Star;
        break;
      case PG_QUERY__NODE__NODE_A_INDICES: {
        const PgQuery__AIndices* ix = s->a_indices;
        step.kind = ix->is_slice ? AccessStep::Kind::Slice : AccessStep::Kind::Index;
        // Either bound of a slice may be left out: a[:3] sets just upper, a[2:] just index.
        if (ix->is_slice) {
          if (ix->lidx) step.index = Box<Expr>(TARVIK_TRY(transform_expr(c, ix->lidx)));
          if (ix->uidx) step.upper = Box<Expr>(TARVIK_TRY(transform_expr(c, ix->uidx)));
        } else if (ix->uidx) {
          // The parser puts a plain subscript in uidx, but the step keeps it in index: a[3] gives
          // index 3 and no upper.
          step.index = Box<Expr>(TARVIK_TRY(transform_expr(c, ix->uidx)));
        }
        break;
      }
      default:
        // Another kind of link is reported as a malformed tree, not as unsupported SQL.
        return std::unexpected(malformed("an element access"));
    }
    access.steps.push_back(std::move(step));
  }
  return Expr(std::move(access));
}

}  // namespace tarvik::sql::transform
