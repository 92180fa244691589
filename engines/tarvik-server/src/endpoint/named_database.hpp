#pragma once

// The database an API handler or a background task works on, looked up by name. A database
// spread over cluster members answers the same calls as a local one; until this server has a
// cluster layout every database is local.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/app_state.hpp"
#include "http/error_note.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-core/session/interactive_tx.hpp"

namespace tarvik::server {

class DatabaseRef {
 public:
  explicit DatabaseRef(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  explicit DatabaseRef(std::shared_ptr<core::SpreadDatabase> db) : db_(std::move(db)) {}

  // The local database, or none for a spread one.
  const std::shared_ptr<Database>* local() const { return std::get_if<std::shared_ptr<Database>>(&db_); }

  std::expected<StatementResult, values::SqlError> run_sql(const Principal& principal,
                                                               const std::string& sql,
                                                               const std::vector<values::Value>& params = {}) const {
    return std::visit([&](const auto& d) { return d->run_sql(principal, sql, params); }, db_);
  }
  std::expected<std::uint64_t, values::SqlError> latest_change_seq() const {
    return std::visit([](const auto& d) { return d->latest_change_seq(); }, db_);
  }
  std::expected<std::vector<values::Change>, values::SqlError> read_changes(std::uint64_t after, std::size_t limit) const {
    return std::visit([&](const auto& d) { return d->read_changes(after, limit); }, db_);
  }
  std::expected<std::vector<StatementResult>, values::SqlError> apply_statements(
      const Principal& principal, const std::vector<StatementInput>& statements) const {
    if (const auto* l = local()) return (*l)->apply_statements(principal, statements);
    return std::get<std::shared_ptr<core::SpreadDatabase>>(db_)->run_statements(principal, statements);
  }
  std::expected<core::InteractiveTx, values::SqlError> begin_interactive(const Principal& principal,
                                                                        std::chrono::milliseconds wait) const {
    if (const auto* l = local()) return core::InteractiveTx::begin(*l, principal, wait);
    return std::get<std::shared_ptr<core::SpreadDatabase>>(db_)->begin_interactive(principal, wait);
  }
  std::expected<json::JsonValue, values::SqlError> describe_schema() const {
    return std::visit([](const auto& d) { return d->describe_schema(); }, db_);
  }
  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, values::SqlError> table_stats() const {
    return std::visit([](const auto& d) { return d->table_stats(); }, db_);
  }

 private:
  std::variant<std::shared_ptr<Database>, std::shared_ptr<core::SpreadDatabase>> db_;
};

// The database of that name: 42501 for "system", which is read-only here, and the engine's
// 3D000 for a name it does not know.
std::expected<DatabaseRef, ErrorNote> open_named_database(AppState& state, const std::string& name);

}  // namespace tarvik::server
