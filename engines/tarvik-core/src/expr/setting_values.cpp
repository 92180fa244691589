// The one table of settings that SHOW and current_setting read: the fixed server values that
// clients ask for, the session's own settings, and the caller's identity.

#include <cstdint>
#include <string>
#include <utility>

#include "tarvik-core/expr/compile.hpp"

namespace tarvik::core {

namespace {

std::optional<std::string_view> fixed_setting(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> fixed[] = {
      {"timezone", "UTC"},
      {"datestyle", "ISO, MDY"},
      {"search_path", "public"},
      {"server_version", "16.0"},
      {"server_version_num", "160000"},
      {"server_encoding", "UTF8"},
      {"client_encoding", "UTF8"},
      {"integer_datetimes", "on"},
      {"standard_conforming_strings", "on"},
      {"transaction_isolation", "serializable"},
      {"default_transaction_isolation", "serializable"},
  };
  for (const auto& [n, v] : fixed)
    if (n == name) return v;
  return std::nullopt;
}

// As PostgreSQL shows a time setting: in the largest unit that divides it.
std::string timeout_text(std::int64_t ms) {
  if (ms == 0) return "0";
  static const std::pair<std::string_view, std::int64_t> units[] = {
      {"d", 86'400'000}, {"h", 3'600'000}, {"min", 60'000}, {"s", 1000}};
  for (const auto& [u, scale] : units)
    if (ms % scale == 0) return std::to_string(ms / scale) + std::string(u);
  return std::to_string(ms) + "ms";
}

std::optional<std::string> session_value(const Principal& principal, const std::string& name) {
  if (!principal.session) return std::nullopt;
  std::lock_guard lock(principal.session->mutex);
  auto it = principal.session->values.find(name);
  if (it == principal.session->values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<Value> setting_value(const Principal& principal, std::optional<bool> transaction_read_only,
                                   std::string_view name) {
  if (auto v = fixed_setting(name)) return Value::text(std::string(*v));
  if (auto v = builtin_setting(principal, name)) return v;
  const std::string key(name);
  if (key == "is_superuser") return Value::text(principal.admin ? "on" : "off");
  if (key == "statement_timeout")
    return Value::text(timeout_text(principal.session ? principal.session->statement_timeout_ms() : 0));
  if (key == "application_name") {
    if (auto v = session_value(principal, key)) return Value::text(std::move(*v));
    return Value::text(principal.session ? principal.session->default_application_name : std::string());
  }
  if (key == "hnsw.ef_search") return Value::text(session_value(principal, key).value_or("40"));
  if (key == "default_transaction_read_only") return Value::text(session_value(principal, key).value_or("off"));
  // A statement outside BEGIN ... COMMIT is a transaction of its own, in the session's default mode.
  if (key == "transaction_read_only") {
    if (transaction_read_only) return Value::text(*transaction_read_only ? "on" : "off");
    return Value::text(session_value(principal, "default_transaction_read_only").value_or("off"));
  }
  return std::nullopt;
}

}  // namespace tarvik::core
