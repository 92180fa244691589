/*
 * Turns TRUNCATE into its table names and two flags. Both flags are plain yes or no:
 * restart_identity is false for CONTINUE IDENTITY as well as for no clause, and cascade is false
 * for RESTRICT as well as for none.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_truncate_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__TruncateStmt* n = node->truncate_stmt;
  Truncate t;
  for (std::size_t i = 0; i < n->n_relations; ++i)
    if (n->relations[i]->node_case == PG_QUERY__NODE__NODE_RANGE_VAR)
      t.tables.push_back(name_of_range_var(c, n->relations[i]->range_var));
  t.restart_identity = n->restart_seqs;
  t.cascade = n->behavior == PG_QUERY__DROP_BEHAVIOR__DROP_CASCADE;
  return Statement(std::move(t));
}

}  // namespace tarvik::sql::transform
