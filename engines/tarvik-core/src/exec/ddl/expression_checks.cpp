// What index expressions and predicates may contain: the columns they name, and whether
// anything in them can give a different value for the same row another time.

#include <algorithm>
#include <array>

#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::core {

namespace {

constexpr std::array<std::string_view, 17> kNonImmutable = {
    "now", "random", "current_date", "current_user", "current_role", "session_user",
    "user", "localtimestamp", "current_tenant", "clock_timestamp", "gen_random_uuid",
    "current_setting", "current_user_id", "uuid_generate_v4", "current_timestamp",
    "statement_timestamp", "transaction_timestamp"};

bool non_immutable_name(std::string_view name) {
  return std::find(kNonImmutable.begin(), kNonImmutable.end(), name) != kNonImmutable.end();
}

}  // namespace

std::vector<std::string> referenced_columns(const TableDef& def, const sql::Expr& expr) {
  std::vector<std::string> out;
  sql::visit(expr, [&](const sql::Expr& e) {
    auto* ref = e.as<sql::ColumnRef>();
    if (!ref || ref->star || ref->parts.empty() || ref->parts.size() > 2) return sql::Walk::Continue;
    std::string name = ident_to_name(ref->parts.back());
    if (def.find_column(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return sql::Walk::Continue;
  });
  return out;
}

std::optional<std::string> non_immutable_part(const sql::Expr& expr) {
  std::optional<std::string> found;
  sql::visit(expr, [&](const sql::Expr& e) {
    if (auto* ref = e.as<sql::ColumnRef>(); ref && ref->parts.size() == 1 && !ref->parts[0].quoted) {
      std::string name = ascii_lower(ref->parts[0].value);
      if (non_immutable_name(name)) found = name;
    } else if (auto* call = e.as<sql::FunctionCall>()) {
      if (auto name = resolve_relation_name(call->name); name && non_immutable_name(*name)) found = *name + "()";
    } else if (e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>()) {
      found = "a subquery";
    } else if (e.is<sql::Param>()) {
      found = "a parameter";
    }
    return found ? sql::Walk::Stop : sql::Walk::Continue;
  });
  return found;
}

SqlResult<void> require_immutable(const sql::Expr& expr, std::string_view context) {
  auto part = non_immutable_part(expr);
  if (!part) return {};
  if (*part == "a subquery") return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "cannot use subquery in " + std::string(context)));
  return std::unexpected(SqlError::make(sqlstate::invalid_object_definition, std::string(context) + " must be immutable; " + *part + " is not"));
}

}  // namespace tarvik::core
