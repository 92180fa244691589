// ALTER TABLE. Subcommands outside the modelled set make the whole statement unsupported.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Collects one action for each subcommand, in written order. A refusal at a later subcommand drops
// the actions gathered so far, so a caller never sees a partly filled statement.
Result<Statement> transform_alter_table_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__AlterTableStmt* n = node->alter_table_stmt;
  // The parser uses this same node for other objects, such as ALTER INDEX and ALTER VIEW.
  if (n->objtype != PG_QUERY__OBJECT_TYPE__OBJECT_TABLE) return unsupported_statement(node);
  AlterTable s;
  s.name = name_of_range_var(c, n->relation);
  // This is the IF EXISTS of the table; each subcommand has its own missing_ok, read in the loop.
  s.if_exists = n->missing_ok;
  // inh is true when child tables are included, so ALTER TABLE ONLY t arrives with inh false.
  s.only = !n->relation->inh;
  using K = AlterTableAction::Kind;
  for (std::size_t i = 0; i < n->n_cmds; ++i) {
    const PgQuery__Node* cn = n->cmds[i];
    if (cn->node_case != PG_QUERY__NODE__NODE_ALTER_TABLE_CMD) return std::unexpected(malformed("ALTER TABLE"));
    const PgQuery__AlterTableCmd* cmd = cn->alter_table_cmd;
    AlterTableAction a;
    a.if_exists = cmd->missing_ok;
    a.cascade = cmd->behavior == PG_QUERY__DROP_BEHAVIOR__DROP_CASCADE;
    if (cmd->name) a.name = ident_guess(cmd->name);
    // The column and constraint helpers set this when they meet a clause the tree cannot hold.
    // They still return a value then, so the flag has to be tested after the switch.
    bool unsupported = false;
    switch (cmd->subtype) {
      case PG_QUERY__ALTER_TABLE_TYPE__AT_AddColumn:
        a.kind = K::AddColumn;
        // For ADD COLUMN the same missing_ok means IF NOT EXISTS, so the if_exists set above is
        // taken back.
        a.if_not_exists = cmd->missing_ok;
        a.if_exists = false;
        // def can hold different node kinds, so the kind is checked before column_def is read from
        // it.
        if (!cmd->def || cmd->def->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) return unsupported_statement(node);
        a.column = TARVIK_TRY(transform_column_def(c, cmd->def->column_def, &unsupported));
        break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DropColumn: a.kind = K::DropColumn; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_AlterColumnType: {
        a.kind = K::AlterColumnType;
        if (!cmd->def || cmd->def->node_case != PG_QUERY__NODE__NODE_COLUMN_DEF) return unsupported_statement(node);
        // The column definition is just a carrier here: type_name is the new type and raw_default
        // the USING expression.
        const PgQuery__ColumnDef* d = cmd->def->column_def;
        if (d->type_name) a.type = TARVIK_TRY(transform_type_name(c, d->type_name));
        if (d->raw_default) a.expr = TARVIK_TRY(transform_expr(c, d->raw_default));
        // A COLLATE clause refuses the statement instead of being dropped from it.
        if (d->coll_clause) unsupported = true;
        break;
      }
      case PG_QUERY__ALTER_TABLE_TYPE__AT_ColumnDefault:
        // SET DEFAULT and DROP DEFAULT share one subtype; an expression in def means SET.
        a.kind = cmd->def ? K::SetDefault : K::DropDefault;
        if (cmd->def) a.expr = TARVIK_TRY(transform_expr(c, cmd->def));
        break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_SetNotNull: a.kind = K::SetNotNull; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DropNotNull: a.kind = K::DropNotNull; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_AddConstraint:
        a.kind = K::AddConstraint;
        if (!cmd->def || cmd->def->node_case != PG_QUERY__NODE__NODE_CONSTRAINT) return unsupported_statement(node);
        a.constraint = TARVIK_TRY(transform_constraint(c, cmd->def->constraint, &unsupported));
        break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DropConstraint: a.kind = K::DropConstraint; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_ValidateConstraint: a.kind = K::ValidateConstraint; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableRowSecurity: a.kind = K::EnableRowSecurity; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableRowSecurity: a.kind = K::DisableRowSecurity; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_ForceRowSecurity: a.kind = K::ForceRowSecurity; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_NoForceRowSecurity: a.kind = K::NoForceRowSecurity; break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig:
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrig:
        // A single trigger is meant here, and its name was already taken from cmd->name above.
        a.kind = cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrig ? K::EnableTrigger : K::DisableTrigger;
        break;
      case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrigAll:
      case PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrigUser:
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrigAll:
      // ALL and USER are told apart by subtype, so the word goes into name as an unquoted
      // identifier: DISABLE TRIGGER USER becomes DisableTrigger with the name user.
      case PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrigUser: {
        const bool all = cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrigAll ||
                         cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_DisableTrigAll;
        const bool enable = cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrigAll ||
                            cmd->subtype == PG_QUERY__ALTER_TABLE_TYPE__AT_EnableTrigUser;
        a.kind = enable ? K::EnableTrigger : K::DisableTrigger;
        a.name = Ident{all ? "all" : "user", false};
        break;
      }
      case PG_QUERY__ALTER_TABLE_TYPE__AT_ChangeOwner:
        a.kind = K::OwnerTo;
        if (!cmd->newowner) return unsupported_statement(node);
        // An ordinary role has its name in rolename. The special roles are marked by roletype
        // instead, and the lines below replace the name with the matching unquoted keyword.
        a.new_name = ident_guess(cmd->newowner->rolename ? cmd->newowner->rolename : "");
        if (cmd->newowner->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CURRENT_USER) a.new_name = Ident{"current_user", false};
        if (cmd->newowner->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_SESSION_USER) a.new_name = Ident{"session_user", false};
        if (cmd->newowner->roletype == PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CURRENT_ROLE) a.new_name = Ident{"current_role", false};
        break;
      default:
        return unsupported_statement(node);
    }
    // Tested before the action is added; one clause that cannot be held refuses the whole
    // statement.
    if (unsupported) return unsupported_statement(node);
    s.actions.push_back(std::move(a));
  }
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
