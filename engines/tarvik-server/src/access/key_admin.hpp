#pragma once

// Listing and revoking the API keys of one store; creation is the key store's own.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"

namespace tarvik::server {

// Every key of the store, revoked ones included, by creation time and then id.
std::expected<std::vector<values::ApiKey>, values::SqlError> list_keys(Database& db);

// Sets revokedAt once, with its audit entry in the same transaction; a revoked key is answered
// unchanged. An admin key may not revoke itself while it is the store's last active admin key.
std::expected<values::ApiKey, values::SqlError> revoke_key(Database& db, const Principal& actor,
                                                       const std::string& id);

// {"admin","createdAt","database","id"[,"key"],"name","revokedAt","role","tenant","userId"}: the key
// with the database that holds it and, only right after its creation, its secret.
std::string key_answer_json(const values::ApiKey& k, std::string_view database,
                            const std::optional<std::string>& secret);

}  // namespace tarvik::server
