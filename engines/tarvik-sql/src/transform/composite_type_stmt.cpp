/*
 * Turns CREATE TYPE ... AS (...) into a CreateType, treating each attribute as a column
 * definition. The attributes share one flag, tested after the loop, so a single unsupported clause
 * refuses the whole statement.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_composite_type_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CompositeTypeStmt* n = node->composite_type_stmt;
  CreateType t;
  t.kind = CreateType::Kind::Composite;
  t.name = name_of_range_var(c, n->typevar);
  bool unsupported = false;
  for (std::size_t i = 0; i < n->n_coldeflist; ++i)
    if (n->coldeflist[i]->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF)
      t.attributes.push_back(TARVIK_TRY(transform_column_def(c, n->coldeflist[i]->column_def, &unsupported)));
  if (unsupported) return unsupported_statement(node);
  return Statement(std::move(t));
}

}  // namespace tarvik::sql::transform
