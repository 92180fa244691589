/*
 * Turns a raw INSERT node into an Insert, and holds the SET list transform that its ON CONFLICT DO
 * UPDATE branch uses. The parts are read in the order WITH, table, columns, source, ON CONFLICT,
 * RETURNING. Malformed trees come back as errors, whereas valid SQL that the tree cannot hold
 * becomes an unsupported statement.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Turns each SET item into an Assignment. Broken trees and failed expressions return an error, but
// a form that is not modelled sets *unsupported and returns the partial list as a success. The
// flag is only ever set to true here, so the caller must start it at false and test it before
// using the list.
Result<std::vector<Assignment>> transform_assignments(Context& c, PgQuery__Node* const* items, std::size_t n,
                                                      bool* unsupported) {
  std::vector<Assignment> out;
  for (std::size_t i = 0; i < n; ++i) {
    const PgQuery__Node* t = items[i];
    if (t->node_case != PG_QUERY__NODE__NODE_RES_TARGET) return std::unexpected(malformed("SET"));
    const PgQuery__ResTarget* r = t->res_target;
    if (r->val && r->val->node_case == PG_QUERY__NODE__NODE_MULTI_ASSIGN_REF) {
      *unsupported = true;  // (a, b) = (...) is not modelled
      return out;
    }
    Assignment a;
    // The column name sits at the item's own location, so its quoting can be read from the text.
    // The field names added below have no location and use ident_guess.
    a.target = idents_at(c, r->location, {r->name ? r->name : ""});
    // Field names extend the target and subscripts go to their own list: SET a.b[1] = 2 gives the
    // target a, b and the subscript 1. Slices such as a[1:2] are not modelled.
    for (std::size_t k = 0; k < r->n_indirection; ++k) {
      const PgQuery__Node* s = r->indirection[k];
      if (s->node_case == PG_QUERY__NODE__NODE_STRING) {
        a.target.push_back(ident_guess(str_of(s)));
      } else if (s->node_case == PG_QUERY__NODE__NODE_A_INDICES && !s->a_indices->is_slice && s->a_indices->uidx) {
        a.subscripts.push_back(TARVIK_TRY(transform_expr(c, s->a_indices->uidx)));
      } else {
        *unsupported = true;
        return out;
      }
    }
    a.value = TARVIK_TRY(transform_expr(c, r->val));
    out.push_back(std::move(a));
  }
  return out;
}

Result<Statement> transform_insert_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__InsertStmt* n = node->insert_stmt;
  Insert s;
  if (n->with_clause) s.with = TARVIK_TRY(transform_with_clause(c, n->with_clause));
  s.table = name_of_range_var(c, n->relation);
  if (n->relation->alias && n->relation->alias->aliasname) s.alias = ident_guess(n->relation->alias->aliasname);
  for (std::size_t i = 0; i < n->n_cols; ++i) {
    const PgQuery__Node* col = n->cols[i];
    if (col->node_case != PG_QUERY__NODE__NODE_RES_TARGET) return std::unexpected(malformed("INSERT"));
    if (col->res_target->n_indirection) return unsupported_statement(node);
    // idents_at returns exactly one Ident per part, so front() is valid even when the name is
    // missing and the part is empty.
    s.columns.push_back(idents_at(c, col->res_target->location, {col->res_target->name ? col->res_target->name : ""}).front());
  }
  // VALUES lists arrive as a SelectStmt too, so one path serves both sources. INSERT ... DEFAULT
  // VALUES has no select_stmt and leaves source unset.
  if (n->select_stmt) {
    if (n->select_stmt->node_case != PG_QUERY__NODE__NODE_SELECT_STMT) return std::unexpected(malformed("INSERT"));
    s.source = Box<Query>(TARVIK_TRY(transform_select_stmt(c, n->select_stmt->select_stmt)));
  }
  if (n->override == PG_QUERY__OVERRIDING_KIND__OVERRIDING_SYSTEM_VALUE) s.overriding = Insert::Overriding::System;
  if (n->override == PG_QUERY__OVERRIDING_KIND__OVERRIDING_USER_VALUE) s.overriding = Insert::Overriding::User;
  if (const PgQuery__OnConflictClause* oc = n->on_conflict_clause) {
    OnConflict o;
    // ON CONFLICT DO NOTHING may come without a target. Then infer is null, and both constraint
    // and target stay empty.
    if (oc->infer) {
      if (oc->infer->conname && *oc->infer->conname) o.constraint = ident_guess(oc->infer->conname);
      for (std::size_t i = 0; i < oc->infer->n_index_elems; ++i) {
        const PgQuery__Node* e = oc->infer->index_elems[i];
        if (e->node_case != PG_QUERY__NODE__NODE_INDEX_ELEM) return std::unexpected(malformed("ON CONFLICT"));
        const PgQuery__IndexElem* ie = e->index_elem;
        // A collation or operator class narrows which unique index the conflict target matches, so
        // it is refused rather than dropped.
        if (ie->n_collation || ie->n_opclass) return unsupported_statement(node);
        if (ie->name && *ie->name) o.target.push_back(Expr(ColumnRef{{ident_guess(ie->name)}, false}));
        else o.target.push_back(TARVIK_TRY(transform_expr(c, ie->expr)));
      }
      if (oc->infer->where_clause) o.target_where = TARVIK_TRY(transform_expr(c, oc->infer->where_clause));
    }
    o.action = oc->action == PG_QUERY__ON_CONFLICT_ACTION__ONCONFLICT_UPDATE ? OnConflict::Action::Update
                                                                              : OnConflict::Action::Nothing;
    bool unsupported = false;
    // DO NOTHING has an empty target list, which gives an empty set of assignments and leaves the
    // flag false.
    o.assignments = TARVIK_TRY(transform_assignments(c, oc->target_list, oc->n_target_list, &unsupported));
    if (unsupported) return unsupported_statement(node);
    if (oc->where_clause) o.where = TARVIK_TRY(transform_expr(c, oc->where_clause));
    s.on_conflict = std::move(o);
  }
  s.returning = TARVIK_TRY(transform_target_list(c, n->returning_list, n->n_returning_list));
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
