/*
 * Turns a column or table constraint into a Constraint: shared flags first, then the kind, then
 * expressions and column lists, with extra fields for foreign keys. Parts that do not fit set
 * *unsupported, which is never cleared here, and the constraint is returned all the same, so the
 * caller must test the flag.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

// written is true just for an action other than the default. ON DELETE NO ACTION and no clause at
// all both arrive as 'a', so both give NoAction with written false.
FkAction fk_action(const char* a, bool* written) {
  *written = a && *a && *a != 'a';
  // A null or empty code is read as 'a'.
  switch (a && *a ? *a : 'a') {
    case 'r': return FkAction::Restrict;
    case 'c': return FkAction::Cascade;
    case 'n': return FkAction::SetNull;
    case 'd': return FkAction::SetDefault;
    default: return FkAction::NoAction;
  }
}

}  // namespace

Result<Constraint> transform_constraint(Context& c, const PgQuery__Constraint* n, bool* unsupported) {
  Constraint k;
  if (n->conname && *n->conname) k.name = ident_guess(n->conname);
  k.deferrable = n->deferrable;
  k.initially_deferred = n->initdeferred;
  k.no_inherit = n->is_no_inherit;
  k.not_valid = n->skip_validation;
  k.nulls_not_distinct = n->nulls_not_distinct;
  switch (n->contype) {
    case PG_QUERY__CONSTR_TYPE__CONSTR_NULL: k.kind = Constraint::Kind::Null; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_NOTNULL: k.kind = Constraint::Kind::NotNull; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_DEFAULT: k.kind = Constraint::Kind::Default; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_CHECK: k.kind = Constraint::Kind::Check; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_PRIMARY: k.kind = Constraint::Kind::PrimaryKey; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_UNIQUE: k.kind = Constraint::Kind::Unique; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_FOREIGN: k.kind = Constraint::Kind::ForeignKey; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_GENERATED: k.kind = Constraint::Kind::Generated; break;
    case PG_QUERY__CONSTR_TYPE__CONSTR_IDENTITY:
      k.kind = Constraint::Kind::Identity;
      // 'a' stands for GENERATED ALWAYS; otherwise the identity is BY DEFAULT.
      k.identity_always = n->generated_when && *n->generated_when == 'a';
      if (n->n_options) *unsupported = true;  // sequence options
      break;
    default:
      *unsupported = true;  // EXCLUDE, and the DEFERRABLE attribute items handled by the caller
      // Leaves before kind is set, so the result means nothing without the flag.
      return k;
  }
  if (n->raw_expr) k.expr = TARVIK_TRY(transform_expr(c, n->raw_expr));
  k.columns = ident_list(n->keys, n->n_keys);
  k.include = ident_list(n->including, n->n_including);
  if (n->n_options || (n->indexname && *n->indexname) || (n->indexspace && *n->indexspace) || n->where_clause)
    *unsupported = true;
  if (k.kind == Constraint::Kind::ForeignKey) {
    if (n->pktable) k.ref_table = name_of_range_var(c, n->pktable);
    // A foreign key has its own columns in fk_attrs, not in keys, so the list filled above is
    // replaced.
    k.columns = ident_list(n->fk_attrs, n->n_fk_attrs);
    k.ref_columns = ident_list(n->pk_attrs, n->n_pk_attrs);
    k.on_delete = fk_action(n->fk_del_action, &k.on_delete_written);
    k.on_update = fk_action(n->fk_upd_action, &k.on_update_written);
    // MATCH SIMPLE is the default and leaves match as it was.
    if (n->fk_matchtype && *n->fk_matchtype == 'f') k.match = "full";
    if (n->fk_matchtype && *n->fk_matchtype == 'p') k.match = "partial";
    // A column list after the delete action, as in ON DELETE SET NULL (a), is not held.
    if (n->n_fk_del_set_cols) *unsupported = true;
  }
  return k;
}

}  // namespace tarvik::sql::transform
