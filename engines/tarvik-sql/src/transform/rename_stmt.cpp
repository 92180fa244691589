// ALTER TABLE ... RENAME, which the grammar gives as a node of its own; the tree holds it as an
// ALTER TABLE action. Renames of other objects stay unsupported.

#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_rename_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__RenameStmt* n = node->rename_stmt;
  // A table's own rename carries its kind in rename_type only; a column's or constraint's in
  // relation_type.
  const bool on_table = n->rename_type == PG_QUERY__OBJECT_TYPE__OBJECT_TABLE ||
                        n->relation_type == PG_QUERY__OBJECT_TYPE__OBJECT_TABLE;
  if (!n->relation || !on_table) return unsupported_statement(node);
  AlterTable s;
  s.name = name_of_range_var(c, n->relation);
  s.if_exists = n->missing_ok;
  s.only = !n->relation->inh;
  AlterTableAction a;
  switch (n->rename_type) {
    case PG_QUERY__OBJECT_TYPE__OBJECT_TABLE: a.kind = AlterTableAction::Kind::RenameTable; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_COLUMN: a.kind = AlterTableAction::Kind::RenameColumn; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_TABCONSTRAINT: a.kind = AlterTableAction::Kind::RenameConstraint; break;
    default: return unsupported_statement(node);
  }
  if (n->subname) a.name = ident_guess(n->subname);
  a.new_name = ident_guess(n->newname ? n->newname : "");
  s.actions.push_back(std::move(a));
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
