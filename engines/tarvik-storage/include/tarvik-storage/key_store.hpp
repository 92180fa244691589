#pragma once

// The API keys of one database: the public record in "keys" under the key id, and the
// SHA-256 of the secret in "key_hashes" (the secret itself is shown once and never stored).

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-text/sha256.hpp"

namespace tarvik::inline storage {

struct NewKey {
  std::string name;
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  bool admin = false;
};

// {name, role "admin", no tenant, no user id, admin}.
NewKey admin_identity(const std::string& name);

struct ApiKeyCreated {
  ApiKey key;
  std::string secret;
};

bool valid_role_name(std::string_view role);

struct KeyStore {
  static std::expected<ApiKeyCreated, SqlError> create(Database& db, const Principal& caller,
                                                       const NewKey& request);
  static std::expected<std::optional<ApiKey>, SqlError> get(Database& db, const std::string& id);
  static std::expected<std::optional<ApiKey>, SqlError> find_by_secret(Database& db,
                                                                       const std::string& secret);
  // The same by the secret's SHA-256 in lower-case hex, for callers that look in several stores.
  static std::expected<std::optional<ApiKey>, SqlError> find_by_digest(Database& db,
                                                                       const std::string& digest);
  // The same in a snapshot the caller holds, so that one snapshot serves several look-ups.
  static std::expected<std::optional<ApiKey>, SqlError> find_by_digest(StorageTx& snap,
                                                                       const std::string& digest);
};

}  // namespace tarvik::storage
