/*
 * Builds a CreateSchema from its name, IF NOT EXISTS and AUTHORIZATION; a statement that also
 * creates objects inside the schema comes back unsupported.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_create_schema_stmt(Context&, const PgQuery__Node* node) {
  const PgQuery__CreateSchemaStmt* n = node->create_schema_stmt;
  if (n->n_schema_elts) return unsupported_statement(node);
  CreateSchema s;
  if (n->schemaname && *n->schemaname) s.name = ident_guess(n->schemaname);
  s.if_not_exists = n->if_not_exists;
  if (n->authrole) {
    // roles_of takes generic nodes, so the RoleSpec is wrapped in one on the stack, which only has
    // to outlive the call.
    PgQuery__Node role = PG_QUERY__NODE__INIT;
    role.node_case = PG_QUERY__NODE__NODE_ROLE_SPEC;
    role.role_spec = n->authrole;
    PgQuery__Node* roles[1] = {&role};
    s.authorization = roles_of(roles, 1).front();
  }
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
