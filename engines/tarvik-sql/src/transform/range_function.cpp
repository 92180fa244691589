// Functions in FROM. ROWS FROM (...) and column definition lists are not modelled; they come
// back as a table function over an unsupported expression, so the engine refuses them by name.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<TableRef> transform_range_function(Context& c, const PgQuery__Node* node) {
  const PgQuery__RangeFunction* n = node->range_function;
  TableFunction f;
  f.lateral = n->lateral;
  f.with_ordinality = n->ordinality;
  f.alias = transform_alias(n->alias);
  bool simple = !n->is_rowsfrom && n->n_coldeflist == 0 && n->n_functions == 1 &&
                n->functions[0]->node_case == PG_QUERY__NODE__NODE_LIST &&
                n->functions[0]->list->n_items >= 1 && n->functions[0]->list->items[0];
  if (!simple) {
    f.call = Expr(UnsupportedExpr{"RangeFunction", "ROWS FROM (...)"});
    return TableRef{std::move(f)};
  }
  f.call = TARVIK_TRY(transform_expr(c, n->functions[0]->list->items[0]));
  return TableRef{std::move(f)};
}

Result<TableRef> transform_from_item(Context& c, const PgQuery__Node* n) {
  DepthGuard guard(c);
  if (guard.too_deep()) return std::unexpected(too_deep());
  if (!n) return std::unexpected(malformed("FROM"));
  switch (n->node_case) {
    case PG_QUERY__NODE__NODE_RANGE_VAR: return transform_range_var(c, n->range_var);
    case PG_QUERY__NODE__NODE_JOIN_EXPR: return transform_join_expr(c, n->join_expr);
    case PG_QUERY__NODE__NODE_RANGE_SUBSELECT: return transform_range_subselect(c, n->range_subselect);
    case PG_QUERY__NODE__NODE_RANGE_FUNCTION: return transform_range_function(c, n);
    default: {
      TableFunction f;
      f.call = unsupported_expr(n, -1);
      return TableRef{std::move(f)};
    }
  }
}

}  // namespace tarvik::sql::transform
