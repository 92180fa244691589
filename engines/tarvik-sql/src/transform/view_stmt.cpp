/*
 * Turns CREATE VIEW into a CreateView with its name, column aliases, query, options and check
 * option. A view whose query is not a SELECT node becomes an unsupported statement, while an error
 * in the query or the options fails the whole statement.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_view_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__ViewStmt* n = node->view_stmt;
  if (!n->query || n->query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return unsupported_statement(node);
  CreateView v;
  v.name = name_of_range_var(c, n->view);
  v.or_replace = n->replace;
  // PostgreSQL marks persistence with one letter, and "t" is the one for temporary relations.
  v.temporary = n->view->relpersistence && std::string_view(n->view->relpersistence) == "t";
  v.columns = ident_list(n->aliases, n->n_aliases);
  v.query = TARVIK_TRY(transform_select_stmt(c, n->query->select_stmt));
  v.options = TARVIK_TRY(transform_def_elems(c, n->options, n->n_options));
  if (n->with_check_option == PG_QUERY__VIEW_CHECK_OPTION__LOCAL_CHECK_OPTION) v.check_option = CreateView::CheckOption::Local;
  if (n->with_check_option == PG_QUERY__VIEW_CHECK_OPTION__CASCADED_CHECK_OPTION) v.check_option = CreateView::CheckOption::Cascaded;
  return Statement(std::move(v));
}

}  // namespace tarvik::sql::transform
