/*
 * Turns the parser's WITH node into a WithClause, keeping the CTEs in source order; the first list
 * entry that is not a CTE fails the whole clause.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<WithClause> transform_with_clause(Context& c, const PgQuery__WithClause* n) {
  WithClause w;
  w.recursive = n->recursive;
  for (std::size_t i = 0; i < n->n_ctes; ++i) {
    const PgQuery__Node* node = n->ctes[i];
    if (node->node_case != PG_QUERY__NODE__NODE_COMMON_TABLE_EXPR) return std::unexpected(malformed("WITH"));
    const PgQuery__CommonTableExpr* e = node->common_table_expr;
    Cte cte;
    cte.name = idents_at(c, e->location, {e->ctename ? e->ctename : ""}).front();
    cte.columns = ident_list(e->aliascolnames, e->n_aliascolnames);
    switch (e->ctematerialized) {
      case PG_QUERY__CTEMATERIALIZE__CTEMaterializeAlways: cte.materialized = Cte::Materialized::Always; break;
      case PG_QUERY__CTEMATERIALIZE__CTEMaterializeNever: cte.materialized = Cte::Materialized::Never; break;
      // Any other value leaves the field at the default that Cte gives it.
      default: break;
    }
    // With SEARCH or CYCLE the body is kept as deparsed text instead of a tree, so a walk over the
    // statement finds no expressions in it.
    if (e->search_clause || e->cycle_clause) {
      cte.statement = Statement(UnsupportedStatement{"CTESearchClause", deparse_statement(e->ctequery)});
    } else {
      cte.statement = TARVIK_TRY(transform_statement(c, e->ctequery));
    }
    w.ctes.push_back(std::move(cte));
  }
  return w;
}

}  // namespace tarvik::sql::transform
