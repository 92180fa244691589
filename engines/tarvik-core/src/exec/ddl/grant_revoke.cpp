// GRANT and REVOKE: per table and view a map from role to privileges, per routine the set of
// roles that may execute it. WITH GRANT OPTION, GRANTED BY and CASCADE change nothing: there
// is no chain of grantors to follow.

#include "access_statements.hpp"
#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-values/catalog/view_def.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

StatementResult done(const sql::Grant& g) { return command_only(g.revoke ? "REVOKE" : "GRANT"); }

SqlResult<std::vector<std::string>> grantee_names(const sql::Grant& g) {
  std::vector<std::string> out;
  for (const auto& who : g.grantees) {
    // CURRENT_USER and its kin name no role of their own here: callers have roles, not users.
    if (!who.quoted && (who.value == "current_user" || who.value == "session_user" || who.value == "current_role"))
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "grantee is not supported"));
    if (who.value.empty()) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "grantee is not supported"));
    out.push_back(TARVIK_TRY(resolve_relation_name(sql::ObjectName{{who}})));
  }
  return out;
}

// Rebuilds the privilege for an error message, with ASCII letters raised to capitals and its
// columns in parentheses: select with columns a and b gives "SELECT (a, b)".
std::string privilege_text(const sql::Grant& g, std::size_t i) {
  std::string text = g.privileges[i];
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (i < g.privilege_columns.size() && !g.privilege_columns[i].empty()) {
    text += " (";
    for (std::size_t k = 0; k < g.privilege_columns[i].size(); ++k) {
      if (k) text += ", ";
      text += sql::to_sql(g.privilege_columns[i][k]);
    }
    text += ")";
  }
  return text;
}

// Turns the written words, expected in lower case, into a set, so a repeated privilege counts
// once. An empty list means all four privileges, just as ALL does.
SqlResult<std::set<Privilege>> table_privileges(const sql::Grant& g) {
  static const std::set<Privilege> every = {Privilege::Select, Privilege::Insert, Privilege::Update,
                                            Privilege::Delete};
  std::set<Privilege> out;
  for (std::size_t i = 0; i < g.privileges.size(); ++i) {
    const std::string& p = g.privileges[i];
    // The column lists run parallel to the privileges but may be shorter, so the index is tested
    // before the list is read.
    const bool has_columns = i < g.privilege_columns.size() && !g.privilege_columns[i].empty();
    if (p == "all" && !has_columns) return every;
    std::optional<Privilege> known;
    if (p == "select") known = Privilege::Select;
    if (p == "insert") known = Privilege::Insert;
    if (p == "update") known = Privilege::Update;
    if (p == "delete") known = Privilege::Delete;
    // A column list is refused even on a known privilege: the grants map holds privileges for a
    // whole table or view and has no place for columns.
    if (!known || has_columns)
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "privilege " + privilege_text(g, i) + " is not supported"));
    out.insert(*known);
  }
  if (g.privileges.empty()) return every;
  return out;
}

// Edits the map in place for tables and views alike. With {Select, Insert} held, revoking Select
// leaves {Insert}, and revoking Insert as well removes the role's entry.
void change_grants(GrantMap& grants, const std::vector<std::string>& roles, const std::set<Privilege>& privileges,
                   bool revoke) {
  for (const auto& role : roles) {
    // Indexing creates an empty entry for a role not yet in the map. Revoking from such a role
    // therefore adds nothing lasting, since the empty entry is erased at the end of the pass.
    auto& set = grants[role];
    for (Privilege p : privileges) {
      if (revoke) set.erase(p);
      else set.insert(p);
    }
    // A role keeps an entry only while it holds something.
    if (set.empty()) grants.erase(role);
  }
}

// EXECUTE and ALL mean the same here, so once the words are checked only the set of roles changes.
// The routine's record is loaded, edited and written back whole under its "routine/" key.
SqlResult<StatementResult> grant_on_routines(ExecContext& ctx, const sql::Grant& g) {
  for (const auto& p : g.privileges)
    if (p != "execute" && p != "all")
      return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "functions take the EXECUTE privilege only"));
  const auto roles = TARVIK_TRY(grantee_names(g));
  for (const auto& signature : g.routines) {
    const std::string name = TARVIK_TRY(resolve_relation_name(signature.name));
    auto stored = TARVIK_TRY(ctx.tx.get_meta("routine/" + name));
    if (!stored) return std::unexpected(SqlError::make(sqlstate::undefined_function, "function " + name + " does not exist"));
    auto routine = TARVIK_TRY(load_record<RoutineDef>(*stored));
    // No set recorded means every role may execute it.
    std::set<std::string> allowed = routine.execute.value_or(std::set<std::string>{"public"});
    for (const auto& role : roles) {
      // Revoking from public on a routine with no recorded set leaves an empty set, which is
      // stored as such and differs from no set at all: the default for every role is gone.
      // Granting to app on the same routine would store {app, public}.
      if (g.revoke) allowed.erase(role);
      else allowed.insert(role);
    }
    // The default is written back as no set, so a routine has one form for "every role may execute
    // it" however it got there.
    if (allowed == std::set<std::string>{"public"}) routine.execute.reset();
    else routine.execute = std::move(allowed);
    TARVIK_TRY(ctx.tx.put_meta("routine/" + name, encode_routine_def(routine)));
  }
  return done(g);
}

}  // namespace

// Routines branch off first, since they take other privilege words than tables. For tables and
// views, privileges and roles are worked out once, before the loop, so a bad word or grantee fails
// before any record is changed.
SqlResult<StatementResult> execute_grant_revoke(ExecContext& ctx, const sql::Grant& g) {
  using T = sql::Grant::Target;
  if (g.target == T::Function || g.target == T::Procedure || g.target == T::Routine) return grant_on_routines(ctx, g);
  const auto privileges = TARVIK_TRY(table_privileges(g));
  if (g.target != T::Table || g.objects.empty())
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "privileges can be granted on tables only"));
  const auto roles = TARVIK_TRY(grantee_names(g));
  for (const auto& role : roles)
    if (role == "admin") return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "the admin role already has every privilege"));
  for (const auto& object : g.objects) {
    const std::string name = TARVIK_TRY(resolve_relation_name(object));
    // A view is looked for before a table, because require_table reports an error when it finds no
    // table and would refuse a view's name. Both kinds keep the same map of grants and differ only
    // in how they are loaded and saved.
    if (auto stored = TARVIK_TRY(ctx.tx.get_meta("view/" + name))) {
      auto view = TARVIK_TRY(load_record<ViewDef>(*stored));
      change_grants(view.grants, roles, privileges, g.revoke);
      TARVIK_TRY(ctx.tx.put_meta("view/" + name, encode_view_def(view)));
      continue;
    }
    auto def = TARVIK_TRY(require_table(ctx, name));
    change_grants(def.grants, roles, privileges, g.revoke);
    TARVIK_TRY(save_table_def(ctx.tx, def));
  }
  return done(g);
}

}  // namespace tarvik::core
