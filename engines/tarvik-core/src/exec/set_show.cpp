// SET and SHOW: the one writable session setting (hnsw.ef_search), the fixed server values
// that clients ask for, and the caller's identity under the reserved "tarvik." names.

#include <algorithm>
#include <cctype>

#include "set_show.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> fixed_setting(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> fixed[] = {
      {"timezone", "UTC"},
      {"time zone", "UTC"},
      {"datestyle", "ISO, MDY"},
      {"search_path", "public"},
      {"server_version", "16.0"},
      {"server_encoding", "UTF8"},
      {"client_encoding", "UTF8"},
      {"integer_datetimes", "on"},
      {"standard_conforming_strings", "on"},
      {"transaction_isolation", "serializable"},
      {"transaction isolation level", "serializable"},
      {"default_transaction_isolation", "serializable"},
  };
  for (const auto& [n, v] : fixed)
    if (n == name) return std::string(v);
  return std::nullopt;
}

}  // namespace

std::string session_setting(const Principal& principal, const std::string& name) {
  std::lock_guard lock(principal.session->mutex);
  auto it = principal.session->values.find(name);
  return it == principal.session->values.end() ? std::string() : it->second;
}

SqlResult<StatementResult> execute_set(ExecContext& ctx, const sql::SetVariable& set) {
  StatementResult done;
  done.command = "SET";
  if (set.form != sql::SetVariable::Form::Assign || set.name.empty()) return done;
  std::string name;
  for (std::size_t i = 0; i < set.name.size(); ++i) {
    if (i) name += '.';
    name += set.name[i].quoted ? "\"" + set.name[i].value + "\"" : set.name[i].value;
  }
  name = lower(std::move(name));
  if (name.starts_with("tarvik."))
    return std::unexpected(
        SqlError::make(sqlstate::insufficient_privilege, "tarvik.* settings come from the verified key or token and cannot be set"));
  if (name != "hnsw.ef_search") return done;
  if (set.values.size() != 1)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "SET hnsw.ef_search takes one value"));
  auto value = TARVIK_TRY(eval_const_expr(ctx, set.values[0]));
  auto n = TARVIK_TRY(value.cast(DataType::Int));
  if (n.is_null() || n.as_int() < 1 || n.as_int() > 1000)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "hnsw.ef_search must be between 1 and 1000"));
  std::lock_guard lock(ctx.principal.session->mutex);
  ctx.principal.session->values["hnsw.ef_search"] = std::to_string(n.as_int());
  return done;
}

SqlResult<StatementResult> execute_show(ExecContext& ctx, const sql::Show& show) {
  std::vector<std::string> parts;
  for (const auto& p : show.name) parts.push_back(p.quoted ? p.value : lower(p.value));
  std::string dotted, spaced;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    dotted += (i ? "." : "") + parts[i];
    spaced += (i ? " " : "") + parts[i];
  }
  const bool own = dotted.starts_with("tarvik.") || dotted.starts_with("hnsw.");
  const std::string name = own ? dotted : spaced;
  std::optional<std::string> value = fixed_setting(name);
  if (!value && name == "hnsw.ef_search") {
    std::string v = session_setting(ctx.principal, name);
    value = v.empty() ? "40" : v;
  }
  if (!value && name.starts_with("tarvik.")) {
    auto v = builtin_setting(ctx.principal, name);
    value = v ? v->to_text() : std::string();
  }
  // Other servers' SHOW statements read as settings here; they are refused as statements.
  constexpr std::string_view kOtherDialectShows[] = {"tables", "databases", "schemas", "columns", "indexes",
                                                      "status", "variables", "processlist", "grants", "warnings",
                                                      "errors", "engines", "triggers", "views", "functions",
                                                      "users", "roles", "keys", "fields", "index"};
  if (!value && parts.size() == 1 && !show.name[0].quoted &&
      std::find(std::begin(kOtherDialectShows), std::end(kOtherDialectShows), name) != std::end(kOtherDialectShows)) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "SHOW " + upper + " is not supported yet"));
  }
  if (!value)
    return std::unexpected(SqlError::make(sqlstate::undefined_object, "unrecognized configuration parameter \"" + name + "\""));
  return StatementResult::single_text_column("SHOW", name, {*value});
}

}  // namespace tarvik::core
