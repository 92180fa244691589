/*
 * Turns a subquery in FROM into a DerivedTable. A missing or non-SELECT subquery is malformed,
 * while (VALUES ...) passes because it is a SelectStmt too.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<TableRef> transform_range_subselect(Context& c, const PgQuery__RangeSubselect* n) {
  if (!n->subquery || n->subquery->node_case != PG_QUERY__NODE__NODE_SELECT_STMT)
    return std::unexpected(malformed("a subquery in FROM"));
  DerivedTable d;
  d.query = TARVIK_TRY(transform_select_stmt(c, n->subquery->select_stmt));
  d.alias = transform_alias(n->alias);
  d.lateral = n->lateral;
  return TableRef{std::move(d)};
}

}  // namespace tarvik::sql::transform
