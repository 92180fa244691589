/*
 * Turns a column reference into a ColumnRef. A star ends the loop and becomes a flag, so t.* has
 * the single part t.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Expr> transform_column_ref(Context& c, const PgQuery__ColumnRef* n) {
  ColumnRef ref;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < n->n_fields; ++i) {
    const PgQuery__Node* f = n->fields[i];
    if (f->node_case == PG_QUERY__NODE__NODE_A_STAR) {
      ref.star = true;
      break;
    }
    parts.push_back(str_of(f));
  }
  ref.parts = idents_at(c, n->location, parts);
  return Expr(std::move(ref), n->location);
}

}  // namespace tarvik::sql::transform
