/*
 * Turns the grammar's ORDER BY elements into OrderByItem values. The list function checks each
 * node's kind, passes it to the item function and keeps the written order; the first element that
 * fails ends the whole list with its error. Window definitions use the same list function for
 * their own ORDER BY.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<OrderByItem> transform_sort_by(Context& c, const PgQuery__SortBy* n) {
  OrderByItem item;
  item.expr = TARVIK_TRY(transform_expr(c, n->node));
  switch (n->sortby_dir) {
    case PG_QUERY__SORT_BY_DIR__SORTBY_ASC: item.direction = OrderByItem::Direction::Asc; break;
    case PG_QUERY__SORT_BY_DIR__SORTBY_DESC: item.direction = OrderByItem::Direction::Desc; break;
    case PG_QUERY__SORT_BY_DIR__SORTBY_USING:
      // A schema-qualified operator comes as several name parts, so USING OPERATOR(pg_catalog.>)
      // has two and the last, ">", is kept.
      item.using_op = n->n_use_op ? str_of(n->use_op[n->n_use_op - 1]) : "<";
      break;
    default: break;
  }
  switch (n->sortby_nulls) {
    case PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST: item.nulls = OrderByItem::Nulls::First; break;
    case PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST: item.nulls = OrderByItem::Nulls::Last; break;
    default: break;
  }
  return item;
}

Result<std::vector<OrderByItem>> transform_sort_list(Context& c, PgQuery__Node* const* items, std::size_t n) {
  std::vector<OrderByItem> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // sort_by shares a union with the other node kinds, so the kind must be checked before it is
    // read.
    if (items[i]->node_case != PG_QUERY__NODE__NODE_SORT_BY) return std::unexpected(malformed("ORDER BY"));
    out.push_back(TARVIK_TRY(transform_sort_by(c, items[i]->sort_by)));
  }
  return out;
}

}  // namespace tarvik::sql::transform
