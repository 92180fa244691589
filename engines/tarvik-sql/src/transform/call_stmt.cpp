/*
 * Turns CALL p(...) into a Call around the transformed function call; a node without one is
 * unsupported.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_call_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CallStmt* n = node->call_stmt;
  if (!n->funccall) return unsupported_statement(node);
  return Statement(Call{TARVIK_TRY(transform_plain_func_call(c, n->funccall))});
}

}  // namespace tarvik::sql::transform
