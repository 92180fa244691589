/*
 * Builds a Do from an option list in which body and language may come in either order; other
 * options are skipped, and a language not written leaves d.language as it was.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_do_stmt(Context&, const PgQuery__Node* node) {
  const PgQuery__DoStmt* n = node->do_stmt;
  Do d;
  for (std::size_t i = 0; i < n->n_args; ++i) {
    const PgQuery__Node* a = n->args[i];
    if (a->node_case != PG_QUERY__NODE__NODE_DEF_ELEM || !a->def_elem->defname) continue;
    std::string name = a->def_elem->defname;
    if (name == "as") d.body = str_of(a->def_elem->arg);
    else if (name == "language") d.language = ident_guess(str_of(a->def_elem->arg));
  }
  return Statement(std::move(d));
}

}  // namespace tarvik::sql::transform
