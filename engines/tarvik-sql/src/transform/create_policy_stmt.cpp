#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

Ident role_of(const PgQuery__Node* n) {
  if (!n || n->node_case != PG_QUERY__NODE__NODE_ROLE_SPEC) return Ident{"public", false};
  const PgQuery__RoleSpec* r = n->role_spec;
  switch (r->roletype) {
    case PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_PUBLIC: return Ident{"public", false};
    case PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CURRENT_USER: return Ident{"current_user", false};
    case PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_SESSION_USER: return Ident{"session_user", false};
    case PG_QUERY__ROLE_SPEC_TYPE__ROLESPEC_CURRENT_ROLE: return Ident{"current_role", false};
    default: {
      Ident id = ident_guess(r->rolename ? r->rolename : "");
      // A role written "public" in quotes is a name, not the keyword.
      if (id.value == "public" || id.value == "current_user" || id.value == "session_user" || id.value == "current_role")
        id.quoted = true;
      return id;
    }
  }
}

}  // namespace

std::vector<Ident> roles_of(PgQuery__Node* const* items, std::size_t n) {
  std::vector<Ident> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(role_of(items[i]));
  return out;
}

Result<Statement> transform_create_policy_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CreatePolicyStmt* n = node->create_policy_stmt;
  CreatePolicy p;
  p.name = ident_guess(n->policy_name ? n->policy_name : "");
  p.table = name_of_range_var(c, n->table);
  p.permissive = n->permissive;
  p.command = n->cmd_name ? n->cmd_name : "all";
  // The grammar fills in "all" when no FOR clause is written; printing FOR ALL reads the same.
  p.command_written = p.command != "all";
  p.roles = roles_of(n->roles, n->n_roles);
  // TO PUBLIC is what an absent TO clause means too.
  if (p.roles.size() == 1 && p.roles[0] == Ident{"public", false}) p.roles.clear();
  if (n->qual) p.using_expr = TARVIK_TRY(transform_expr(c, n->qual));
  if (n->with_check) p.with_check = TARVIK_TRY(transform_expr(c, n->with_check));
  return Statement(std::move(p));
}

}  // namespace tarvik::sql::transform
