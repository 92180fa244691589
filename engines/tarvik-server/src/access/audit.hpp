#pragma once

// Audit entries for acts that have no transaction of their own (token issue, run-as, database
// management): written at once when the database's writer slot comes free within 20 ms (at
// once or not at all while its commit thread runs), otherwise left on the database's pending
// list for its next write transaction.

#include <expected>
#include <string>

#include "tarvik-json/value.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"

namespace tarvik::server {

// Entries taken off the pending list go back to its front when their write fails, so an entry
// once accepted is never lost while the process runs.
std::expected<void, values::SqlError> write_audit_entry(Database& db, const Principal& principal,
                                                      std::string action, json::JsonValue detail);

// {"role","sql","tenant","userId"}: the run-as identity as the request gave it and the first
// 2000 characters of its SQL.
json::JsonValue run_as_to_json(const std::string& role, const std::optional<std::string>& tenant,
                               const std::optional<std::string>& user_id, std::string_view sql);

}  // namespace tarvik::server
