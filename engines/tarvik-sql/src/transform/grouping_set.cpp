/*
 * Turns ROLLUP, CUBE, GROUPING SETS and the empty set () into a GroupingSet whose items keep their
 * order. Items go through transform_expr, so a grouping set inside another one comes back here.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_grouping_set(Context& c, const PgQuery__GroupingSet* n) {
  GroupingSet g;
  switch (n->kind) {
    case PG_QUERY__GROUPING_SET_KIND__GROUPING_SET_EMPTY: g.kind = GroupingSet::Kind::Empty; break;
    case PG_QUERY__GROUPING_SET_KIND__GROUPING_SET_ROLLUP: g.kind = GroupingSet::Kind::Rollup; break;
    case PG_QUERY__GROUPING_SET_KIND__GROUPING_SET_CUBE: g.kind = GroupingSet::Kind::Cube; break;
    default: g.kind = GroupingSet::Kind::Sets; break;
  }
  for (std::size_t i = 0; i < n->n_content; ++i) {
    const PgQuery__Node* item = n->content[i];
    // A list becomes a single RowExpr, so its members stay together as one grouping item instead
    // of being spread among their neighbours.
    if (item->node_case == PG_QUERY__NODE__NODE_LIST) {
      RowExpr r;
      r.elements = TARVIK_TRY(transform_expr_list(c, item->list->items, item->list->n_items));
      g.items.push_back(Expr(std::move(r)));
    } else {
      g.items.push_back(TARVIK_TRY(transform_expr(c, item)));
    }
  }
  return Expr(std::move(g), n->location);
}

}  // namespace tarvik::sql::transform
