/*
 * Resolves a login's password to a key and then holds that key against the database named. The
 * order of the tests matters: the key is proved good before any answer depends on whether the name
 * exists.
 */
#include "access/login_key.hpp"

#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

values::SqlError password_failed(const std::string& database) {
  return {std::string(sqlstate::invalid_password), "password authentication failed for database \"" + database + "\""};
}

values::SqlError no_such_database(const std::string& database) {
  return {std::string(sqlstate::invalid_catalog_name), "database \"" + database + "\" does not exist"};
}

}  // namespace

std::expected<LoginKey, values::SqlError> login_key(Engine& engine, const std::string& credential,
                                                    const std::string& database) {
  auto found = engine.resolve_key(credential);
  // A failed lookup and an unknown key get the same refusal.
  if (!found || !*found) return std::unexpected(password_failed(database));
  ResolvedKey& rk = **found;
  if (rk.key.revoked_at) return std::unexpected(password_failed(database));
  // A caller with a good key learns that the name is wrong; a stranger learns nothing of the
  // names that exist.
  auto db = engine.database(database);
  if (!db && !database.empty()) return std::unexpected(no_such_database(database));
  // A key bound to "sales" that asks for an existing "hr" is refused as a bad password; a key
  // bound to no database needs only a name.
  if (rk.database ? *rk.database != database : database.empty()) return std::unexpected(password_failed(database));
  if (!db) return std::unexpected(no_such_database(database));
  return LoginKey{std::move(rk), std::move(*db)};
}

}  // namespace tarvik::server
