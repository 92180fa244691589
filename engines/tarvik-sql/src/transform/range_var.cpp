/*
 * Turns a table named in FROM into a TableName, with only set when the grammar cleared inh.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<TableRef> transform_range_var(Context& c, const PgQuery__RangeVar* n) {
  TableName t;
  t.name = name_of_range_var(c, n);
  t.alias = transform_alias(n->alias);
  t.only = !n->inh;
  return TableRef{std::move(t)};
}

}  // namespace tarvik::sql::transform
