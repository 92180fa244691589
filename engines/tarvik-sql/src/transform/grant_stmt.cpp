/*
 * Turns a raw GRANT or REVOKE node into a Grant. The object type picks the target, the privileges
 * fill two parallel lists, and the named objects go to objects or routines. Forms that a Grant has
 * no place for go back through unsupported_statement, while a privilege node of the wrong kind is
 * a malformed error. One detail, whether TABLE was written, is missing from the tree and is read
 * from the statement text.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_grant_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__GrantStmt* n = node->grant_stmt;
  if (n->targtype == PG_QUERY__GRANT_TARGET_TYPE__ACL_TARGET_DEFAULTS || n->grantor) return unsupported_statement(node);
  Grant g;
  g.revoke = !n->is_grant;
  g.grant_option = n->grant_option;
  g.cascade = n->behavior == PG_QUERY__DROP_BEHAVIOR__DROP_CASCADE;
  bool all_in_schema = n->targtype == PG_QUERY__GRANT_TARGET_TYPE__ACL_TARGET_ALL_IN_SCHEMA;
  switch (n->objtype) {
    case PG_QUERY__OBJECT_TYPE__OBJECT_TABLE:
      g.target = all_in_schema ? Grant::Target::AllTablesInSchema : Grant::Target::Table;
      break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_SEQUENCE: g.target = Grant::Target::Sequence; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_FUNCTION: g.target = Grant::Target::Function; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_PROCEDURE: g.target = Grant::Target::Procedure; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_ROUTINE: g.target = Grant::Target::Routine; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_SCHEMA: g.target = Grant::Target::Schema; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_DATABASE: g.target = Grant::Target::Database; break;
    default: return unsupported_statement(node);
  }
  // Only tables have an all-in-schema target. Without this check ALL SEQUENCES IN SCHEMA s would
  // come out as a grant on a sequence named s.
  if (all_in_schema && g.target != Grant::Target::AllTablesInSchema) return unsupported_statement(node);
  for (std::size_t i = 0; i < n->n_privileges; ++i) {
    const PgQuery__Node* p = n->privileges[i];
    if (p->node_case != PG_QUERY__NODE__NODE_ACCESS_PRIV) return std::unexpected(malformed("GRANT"));
    const PgQuery__AccessPriv* ap = p->access_priv;
    // A privilege node without a name stands for ALL. Both lists get one entry per pass, so the
    // same index in each belongs to the same privilege.
    g.privileges.push_back(ap->priv_name ? ap->priv_name : "all");
    g.privilege_columns.push_back(ident_list(ap->cols, ap->n_cols));
  }
  bool any_columns = false;
  for (auto& cols : g.privilege_columns) any_columns = any_columns || !cols.empty();
  // The column lists are kept only if at least one privilege names columns, so readers must test
  // for empty before indexing. SELECT (a), INSERT keeps {{a}, {}}, while SELECT, INSERT leaves
  // nothing.
  if (!any_columns) g.privilege_columns.clear();
  for (std::size_t i = 0; i < n->n_objects; ++i) {
    const PgQuery__Node* o = n->objects[i];
    switch (o->node_case) {
      case PG_QUERY__NODE__NODE_RANGE_VAR: g.objects.push_back(name_of_range_var(c, o->range_var)); break;
      case PG_QUERY__NODE__NODE_STRING: g.objects.push_back(ObjectName{{ident_guess(str_of(o))}}); break;
      case PG_QUERY__NODE__NODE_OBJECT_WITH_ARGS:
        g.routines.push_back(TARVIK_TRY(transform_object_with_args(c, o->object_with_args)));
        break;
      default: return unsupported_statement(node);
    }
  }
  // The grammar does not say whether TABLE was written; the text does.
  if (g.target == Grant::Target::Table) {
    std::string_view t = c.text;
    auto on = t.find(" ON ");
    if (on == std::string_view::npos) on = t.find(" on ");
    // " ON " is four characters long, so the next word starts at on + 4. The six characters of
    // "TABLE " then end at on + 9, which is why the text must be longer than that.
    g.target_written = on != std::string_view::npos && t.size() > on + 9 &&
                       (t.substr(on + 4, 6) == "TABLE " || t.substr(on + 4, 6) == "table ");
  }
  g.grantees = roles_of(n->grantees, n->n_grantees);
  return Statement(std::move(g));
}

}  // namespace tarvik::sql::transform
