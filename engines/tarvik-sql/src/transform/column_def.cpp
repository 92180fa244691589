/*
 * Turns a column definition into a ColumnDef with its type, collation and constraints. Clauses it
 * cannot hold set *unsupported while a column is still returned, so the caller has to test the
 * flag as well as the result.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<ColumnDef> transform_column_def(Context& c, const PgQuery__ColumnDef* n, bool* unsupported) {
  ColumnDef col;
  col.name = idents_at(c, n->location, {n->colname ? n->colname : ""}).front();
  if (n->type_name) col.type = TARVIK_TRY(transform_type_name(c, n->type_name));
  if (n->coll_clause) {
    col.collation = ObjectName{ident_list(n->coll_clause->collname, n->coll_clause->n_collname)};
    for (auto& p : col.collation->parts) p.quoted = true;
  }
  // The flag is set but never cleared, so a caller can share it between columns.
  if ((n->compression && *n->compression) || (n->storage && *n->storage) || n->n_fdwoptions) *unsupported = true;
  for (std::size_t i = 0; i < n->n_constraints; ++i) {
    const PgQuery__Node* k = n->constraints[i];
    if (k->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) return std::unexpected(malformed("a column definition"));
    // DEFERRABLE and INITIALLY DEFERRED after a column constraint belong to the one before.
    switch (k->constraint->contype) {
      case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRABLE:
        // UNIQUE DEFERRABLE INITIALLY DEFERRED arrives as three items and ends as one constraint
        // with both flags set.
        if (!col.constraints.empty()) col.constraints.back().deferrable = true;
        continue;
      case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_DEFERRED:
        if (!col.constraints.empty()) col.constraints.back().initially_deferred = true;
        continue;
      case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_NOT_DEFERRABLE:
      case PG_QUERY__CONSTR_TYPE__CONSTR_ATTR_IMMEDIATE:
        // These restate the defaults, so nothing is recorded; continue moves on to the next item.
        continue;
      default:
        break;
    }
    col.constraints.push_back(TARVIK_TRY(transform_constraint(c, k->constraint, unsupported)));
  }
  return col;
}

}  // namespace tarvik::sql::transform
