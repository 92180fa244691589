// CREATE POLICY and DROP POLICY: they edit a table's list of row-level security policies.
// Policies are permissive only, so a row passes when any policy that applies lets it.

#include <algorithm>

#include "access_statements.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// The word is compared exactly, so it must arrive in lower case; anything else is a syntax error
// that quotes it as written.
SqlResult<PolicyCommand> policy_command(std::string_view written) {
  if (written == "all") return PolicyCommand::All;
  if (written == "select") return PolicyCommand::Select;
  if (written == "insert") return PolicyCommand::Insert;
  if (written == "update") return PolicyCommand::Update;
  if (written == "delete") return PolicyCommand::Delete;
  return std::unexpected(SqlError::make(sqlstate::syntax_error, "unknown policy command " + std::string(written)));
}

}  // namespace

// Works on a loaded copy of the table definition: the policy is checked, added to the copy and
// compiled with it, and the copy is saved last. An error at any step before that leaves the stored
// definition as it was.
SqlResult<StatementResult> execute_create_policy(ExecContext& ctx, const sql::CreatePolicy& p) {
  if (!p.permissive) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only permissive policies are supported yet"));
  const std::string table = TARVIK_TRY(resolve_relation_name(p.table));
  auto def = TARVIK_TRY(require_table(ctx, table));
  PolicyDef policy;
  policy.name = ident_to_name(p.name);
  // Names need to be unique within one table only, so two tables may each have a policy called
  // owner_only.
  if (std::any_of(def.policies.begin(), def.policies.end(), [&](const PolicyDef& q) { return q.name == policy.name; }))
    return std::unexpected(SqlError::make(
        sqlstate::duplicate_object, "policy \"" + policy.name + "\" for table \"" + table + "\" already exists"));
  policy.command = TARVIK_TRY(policy_command(p.command));
  using C = PolicyCommand;
  // USING filters rows that exist already and WITH CHECK tests rows about to be written. SELECT
  // and DELETE write no new row, and INSERT has no old one, so each takes just one of the two;
  // UPDATE and ALL may have both.
  if ((policy.command == C::Select || policy.command == C::Delete) && p.with_check)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "WITH CHECK cannot be applied to SELECT or DELETE"));
  if (policy.command == C::Insert && p.using_expr)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "only WITH CHECK expression allowed for INSERT"));
  for (const auto& role : p.roles) {
    // Only the unquoted words are refused: a quoted "current_user" is taken as the name of a role.
    if (!role.quoted && (role.value == "current_user" || role.value == "current_role" || role.value == "session_user"))
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "policies apply to named roles or PUBLIC"));
    std::string name = ident_to_name(role);
    // An empty list already means every role.
    if (name != "public") policy.roles.push_back(std::move(name));
  }
  // The condition is kept as printed SQL text, not as a tree, and the compile step below works
  // from the definition that holds this text.
  if (p.using_expr) policy.using_sql = sql::to_sql(*p.using_expr);
  if (p.with_check) policy.with_check = sql::to_sql(*p.with_check);
  def.policies.push_back(std::move(policy));
  // A policy that names an unknown column or function fails here, before anything is saved.
  const CompiledTable compiled = TARVIK_TRY(compile_table(ctx, def, def.name));
  // The new policy was appended to the definition, so it is read back as the last compiled one;
  // this relies on compile_table keeping the order of the list.
  const CompiledPolicy& added = compiled.policies.back();
  // Either condition may be absent, so each is tested before it is checked as a boolean.
  for (const auto* condition : {&added.using_expr, &added.check_expr})
    if (*condition) TARVIK_TRY(require_condition(**condition, def.columns, "POLICY"));
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return command_only("CREATE POLICY");
}

// DROP POLICY takes exactly one name and needs its table, because policy names are unique only per
// table.
SqlResult<StatementResult> execute_drop_policy(ExecContext& ctx, const sql::Drop& d) {
  if (!d.table || d.names.size() != 1) return std::unexpected(SqlError::make(sqlstate::syntax_error, "DROP POLICY name ON table"));
  const std::string table = TARVIK_TRY(resolve_relation_name(*d.table));
  auto def = TARVIK_TRY(require_table(ctx, table));
  const auto& written = d.names[0].parts;
  const std::string name = written.empty() ? std::string() : ident_to_name(written.back());
  const auto removed = std::erase_if(def.policies, [&](const PolicyDef& q) { return q.name == name; });
  // With IF EXISTS a missing policy is no error: the unchanged definition is saved again and the
  // statement succeeds. The table itself must exist either way, as it was required above.
  if (removed == 0 && !d.if_exists)
    return std::unexpected(
        SqlError::make(sqlstate::undefined_object, "policy \"" + name + "\" for table \"" + table + "\" does not exist"));
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return command_only("DROP POLICY");
}

}  // namespace tarvik::core
