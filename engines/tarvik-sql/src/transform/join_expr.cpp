/*
 * Turns a raw join node into a Join. Each side goes back through transform_from_item, so a JOIN b
 * JOIN c becomes a join whose left side is itself a join.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<TableRef> transform_join_expr(Context& c, const PgQuery__JoinExpr* n) {
  Join j;
  j.natural = n->is_natural;
  // CROSS JOIN has no join type of its own and arrives as an inner join, so Inner may still change
  // to Cross once the conditions are known.
  switch (n->jointype) {
    case PG_QUERY__JOIN_TYPE__JOIN_LEFT: j.kind = Join::Kind::Left; break;
    case PG_QUERY__JOIN_TYPE__JOIN_RIGHT: j.kind = Join::Kind::Right; break;
    case PG_QUERY__JOIN_TYPE__JOIN_FULL: j.kind = Join::Kind::Full; break;
    default: j.kind = Join::Kind::Inner; break;
  }
  j.left = TARVIK_TRY(transform_from_item(c, n->larg));
  j.right = TARVIK_TRY(transform_from_item(c, n->rarg));
  j.using_columns = ident_list(n->using_clause, n->n_using_clause);
  if (n->quals) j.on = TARVIK_TRY(transform_expr(c, n->quals));
  // An inner join with neither ON, USING nor NATURAL is a cross join.
  if (j.kind == Join::Kind::Inner && !j.natural && !j.on && j.using_columns.empty()) j.kind = Join::Kind::Cross;
  j.alias = transform_alias(n->alias);
  return TableRef{std::move(j)};
}

}  // namespace tarvik::sql::transform
