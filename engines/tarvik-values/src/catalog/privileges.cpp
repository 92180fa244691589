/*
 * Answers access questions about a table and finds what in it refers to a column. Grant checks let
 * Privilege::All stand for any privilege and the role name public for every role; policy checks
 * apply the same idea to commands and roles. The dependency search compares structured column
 * lists exactly and passes SQL fragments to sql_mentions_name, which searches lowered text for
 * whole words and does not parse it.
 */
#include <algorithm>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline values {

namespace {

bool grants_privilege(const GrantMap& grants, std::string_view role, Privilege privilege) {
  auto it = grants.find(std::string(role));
  return it != grants.end() && (it->second.contains(privilege) || it->second.contains(Privilege::All));
}

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Byte length of a UTF-8 character from its lead byte: 0xC3 >> 5 is 6, so 2; 0xE2 >> 4 is 14, so
// 3. Other bytes, such as a continuation byte, give 1, so the search in mentions_lowered moves
// forward each time.
std::size_t char_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
}

}  // namespace

bool has_table_privilege(const GrantMap& grants, std::string_view role, Privilege privilege) {
  if (grants.empty()) return false;
  return grants_privilege(grants, role, privilege) || grants_privilege(grants, "public", privilege);
}

PrivilegedRoles privileged_roles(const GrantMap& grants, Privilege privilege) {
  PrivilegedRoles out;
  for (const auto& [role, privileges] : grants) {
    if (!privileges.contains(privilege) && !privileges.contains(Privilege::All)) continue;
    out.roles.push_back(role);
    // The public entry stays in roles as well as setting the flag.
    if (role == "public") out.everyone = true;
  }
  return out;
}

bool policy_applies(const PolicyDef& policy, PolicyCommand command, std::string_view role) {
  if (policy.command != PolicyCommand::All && policy.command != command) return false;
  // A policy with no role list applies to every role.
  if (policy.roles.empty()) return true;
  for (const auto& r : policy.roles)
    if (r == role || r == "public") return true;
  return false;
}

namespace {

// Both arguments must be lowered already. With total in "total_x + total", the hit at 0 fails
// because _ follows it, and the search resumes at 1 and accepts the hit at 10, which ends the
// text.
bool mentions_lowered(const std::string& text, const std::string& name) {
  std::size_t p = text.find(name);
  while (p != std::string::npos) {
    std::size_t e = p + name.size();
    bool left = p == 0 || !word_byte(static_cast<unsigned char>(text[p - 1]));
    bool right = e == text.size() || !word_byte(static_cast<unsigned char>(text[e]));
    if (left && right) return true;
    // Occurrences may overlap; step one whole character so the search never lands inside one.
    p = text.find(name, p + char_length(static_cast<unsigned char>(text[p])));
  }
  return false;
}

}  // namespace

bool sql_mentions_name(std::string_view sql, std::string_view name) {
  if (name.empty()) return false;
  // The name is lowered as the text is: a quoted name with capitals ("Total") is stored with
  // them, and a dependency missed is an object left naming a column that is gone.
  std::string text = unicode_lower(sql);
  std::string lowered = unicode_lower(name);
  if (mentions_lowered(text, lowered)) return true;
  // A double quote inside a name is written twice in the name's quoted form.
  if (lowered.find('"') == std::string::npos) return false;
  // A name a"b is looked for a second time as a""b.
  std::string doubled;
  for (char c : lowered) doubled += c == '"' ? std::string("\"\"") : std::string(1, c);
  return mentions_lowered(text, doubled);
}

std::optional<std::size_t> TableDef::find_column(std::string_view n) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == n) return i;
  return std::nullopt;
}

SqlResult<std::size_t> TableDef::column_index(std::string_view n) const {
  if (auto i = find_column(n)) return *i;
  return std::unexpected(
      SqlError::make(sqlstate::undefined_column, "column \"" + std::string(n) + "\" of table \"" + name + "\" does not exist"));
}

// Index names are listed with the constraints; the primary key adds no entry.
std::vector<std::string> TableDef::constraint_names() const {
  std::vector<std::string> out;
  for (const auto& u : uniques) out.push_back(u.name);
  for (const auto& f : foreign_keys) out.push_back(f.name);
  for (const auto& c : checks) out.push_back(c.name);
  for (const auto& i : indexes) out.push_back(i.name);
  return out;
}

// Returns a phrase for the first dependent found, in the order of the checks below, so a column in
// both the primary key and a check constraint reports only the primary key. nullopt means that
// none of these refers to it.
std::optional<std::string> TableDef::column_dependency(std::string_view n) const {
  auto has = [&](const std::vector<std::string>& cols) {
    for (const auto& c : cols)
      if (c == n) return true;
    return false;
  };
  if (has(primary_key)) return "the primary key";
  for (const auto& u : uniques)
    if (has(u.columns) || (u.predicate && sql_mentions_name(*u.predicate, n)) ||
        std::any_of(u.exprs.begin(), u.exprs.end(), [&](const std::string& e) { return sql_mentions_name(e, n); }))
      return "constraint " + u.name;
  for (const auto& f : foreign_keys)
    if (has(f.columns)) return "constraint " + f.name;
  for (const auto& c : checks)
    if (sql_mentions_name(c.expr, n)) return "constraint " + c.name;
  for (const auto& p : policies)
    if ((p.using_sql && sql_mentions_name(*p.using_sql, n)) || (p.with_check && sql_mentions_name(*p.with_check, n)))
      return "policy " + p.name;
  // A column's own default does not count as a dependency on it.
  for (const auto& c : columns)
    if (c.name != n && c.default_sql && sql_mentions_name(*c.default_sql, n)) return "the default of column " + c.name;
  return std::nullopt;
}

}  // namespace tarvik::values
