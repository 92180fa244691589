/*
 * Turns x COLLATE "C" into a Collate; the name's parts are marked quoted because a bare C would
 * fold to c.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_collate_clause(Context& c, const PgQuery__CollateClause* n) {
  Collate out;
  out.operand = TARVIK_TRY(transform_expr(c, n->arg));
  out.collation = ObjectName{ident_list(n->collname, n->n_collname)};
  for (auto& p : out.collation.parts) p.quoted = true;  // collation names are always quoted
  return Expr(std::move(out), n->location);
}

}  // namespace tarvik::sql::transform
