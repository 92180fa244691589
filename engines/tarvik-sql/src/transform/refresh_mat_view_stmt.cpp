/*
 * Turns REFRESH MATERIALIZED VIEW into a RefreshMaterializedView. The node records WITH NO DATA as
 * skip_data, so with_data is its opposite.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_refresh_mat_view_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__RefreshMatViewStmt* n = node->refresh_mat_view_stmt;
  RefreshMaterializedView r;
  r.name = name_of_range_var(c, n->relation);
  r.concurrently = n->concurrent;
  r.with_data = !n->skip_data;
  return Statement(std::move(r));
}

}  // namespace tarvik::sql::transform
