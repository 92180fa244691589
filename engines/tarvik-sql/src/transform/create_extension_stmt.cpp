/*
 * Turns a CREATE EXTENSION node into a CreateExtension; a statement with any option is handed back
 * whole as unsupported, since only the name and IF NOT EXISTS are carried over.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_create_extension_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CreateExtensionStmt* n = node->create_extension_stmt;
  if (n->n_options) return unsupported_statement(node);
  CreateExtension e;
  e.name = ident_guess(n->extname ? n->extname : "");
  e.if_not_exists = n->if_not_exists;
  (void)c;
  return Statement(std::move(e));
}

}  // namespace tarvik::sql::transform
