/*
 * Converts a DELETE node clause by clause into a Delete; a clause that fails to convert ends the
 * work with its error, and absent WITH, alias and WHERE clauses stay unset.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_delete_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__DeleteStmt* n = node->delete_stmt;
  Delete s;
  if (n->with_clause) s.with = TARVIK_TRY(transform_with_clause(c, n->with_clause));
  s.table = name_of_range_var(c, n->relation);
  // The relation's inh flag says that child tables are included, so DELETE FROM ONLY t arrives as
  // false and gives only = true.
  s.only = !n->relation->inh;
  if (n->relation->alias && n->relation->alias->aliasname) s.alias = ident_guess(n->relation->alias->aliasname);
  for (std::size_t i = 0; i < n->n_using_clause; ++i)
    s.using_tables.push_back(TARVIK_TRY(transform_from_item(c, n->using_clause[i])));
  if (n->where_clause) s.where = TARVIK_TRY(transform_expr(c, n->where_clause));
  s.returning = TARVIK_TRY(transform_target_list(c, n->returning_list, n->n_returning_list));
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
