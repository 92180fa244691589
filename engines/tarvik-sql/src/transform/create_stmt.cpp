// CREATE TABLE. Inheritance, partitions, typed tables, storage options and tablespaces are not
// modelled: such a statement comes back unsupported as a whole.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Converts columns and table constraints after turning away the clauses that CreateTable cannot
// hold. An unsupported statement is a successful result carrying the raw text; only a failed
// conversion inside a column or constraint gives an error.
Result<Statement> transform_create_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CreateStmt* n = node->create_stmt;
  // String fields may be null or empty when a clause is absent, so both are tested. ON COMMIT
  // likewise has two values that mean it was not written.
  if (n->n_inh_relations || n->partbound || n->partspec || n->of_typename || n->n_options ||
      (n->tablespacename && *n->tablespacename) || (n->access_method && *n->access_method) ||
      (n->oncommit != PG_QUERY__ON_COMMIT_ACTION__ONCOMMIT_NOOP &&
       n->oncommit != PG_QUERY__ON_COMMIT_ACTION__ON_COMMIT_ACTION_UNDEFINED))
    return unsupported_statement(node);
  CreateTable s;
  s.name = name_of_range_var(c, n->relation);
  s.if_not_exists = n->if_not_exists;
  // Persistence is a one-letter code, "t" for temporary and "u" for unlogged; a missing one counts
  // as "p", which sets neither flag.
  std::string persistence = n->relation->relpersistence ? n->relation->relpersistence : "p";
  s.temporary = persistence == "t";
  s.unlogged = persistence == "u";
  // One flag shared by both loops: the column and constraint helpers can set it through the
  // pointer while still returning a value. It has to be tested after the last loop and before s is
  // returned, or a table with parts left out would pass as complete.
  bool unsupported = false;
  for (std::size_t i = 0; i < n->n_table_elts; ++i) {
    const PgQuery__Node* e = n->table_elts[i];
    if (e->node_case == PG_QUERY__NODE__NODE_COLUMN_DEF) {
      s.columns.push_back(TARVIK_TRY(transform_column_def(c, e->column_def, &unsupported)));
    } else if (e->node_case == PG_QUERY__NODE__NODE_CONSTRAINT) {
      s.constraints.push_back(TARVIK_TRY(transform_constraint(c, e->constraint, &unsupported)));
    } else {
      unsupported = true;  // LIKE other_table
    }
  }
  // Constraints that the node keeps in its separate list go after those found among the table
  // elements.
  for (std::size_t i = 0; i < n->n_constraints; ++i)
    if (n->constraints[i]->node_case == PG_QUERY__NODE__NODE_CONSTRAINT)
      s.constraints.push_back(TARVIK_TRY(transform_constraint(c, n->constraints[i]->constraint, &unsupported)));
  if (unsupported) return unsupported_statement(node);
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
