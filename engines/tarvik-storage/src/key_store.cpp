/*
 * Creates API keys and looks them up by id, by secret or by the secret's digest. Two trees work
 * together: keys maps a key id to its record, and key_hashes maps the SHA-256 digest of a secret
 * to that id. Creation fills both in one write transaction along with an audit note, and gives the
 * secret itself only to the caller. A lookup by secret goes the other way: digest, id, record.
 */
#include "tarvik-storage/key_store.hpp"

#include "tarvik-values/datetime.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-text/text_util.hpp"
#include "tarvik-text/zero_byte.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

SqlError bad(std::string m) { return SqlError{sqlstate::invalid_parameter_value, std::move(m)}; }

}  // namespace

// The role given here matches what create would choose by itself: for an admin request it never
// reads the role field.
NewKey admin_identity(const std::string& name) { return NewKey{name, "admin", std::nullopt, std::nullopt, true}; }

// Accepts 1 to 63 characters: _app and app_1 pass, while 1app, App and an empty role fail. The
// explicit ranges do not depend on the locale, so bytes outside ASCII fail too.
bool valid_role_name(std::string_view role) {
  if (role.empty() || role.size() > 63) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(role[0]) && role[0] != '_') return false;
  for (char c : role)
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::expected<ApiKeyCreated, SqlError> KeyStore::create(Database& db, const Principal& caller,
                                                        const NewKey& request) {
  return contain_faults([&]() -> std::expected<ApiKeyCreated, SqlError> {
    if (!caller.admin) return std::unexpected(SqlError{sqlstate::insufficient_privilege, "creating keys needs an admin key"});
    // The trimmed name is the one checked and stored, so a name of nothing but white space counts
    // as empty.
    std::string name(trim_white(request.name));
    if (name.empty() || name.size() > 200) return std::unexpected(bad("a key needs a name of 1–200 characters"));
    if (holds_zero_byte(name)) return std::unexpected(bad("a key name cannot contain a zero byte"));
    std::string role = "admin";
    if (!request.admin) {
      if (!valid_role_name(request.role))
        return std::unexpected(bad("role must be lowercase letters, digits and underscores"));
      // The word admin passes valid_role_name, so it needs a refusal of its own; otherwise a key
      // could carry that role without the admin flag.
      if (request.role == "admin")
        return std::unexpected(bad("the admin role is only for admin keys; set admin: true"));
      role = request.role;
    }
    // No tenant is said by leaving the optional unset. An empty string is refused, not read as
    // none; the user id below follows the same rule.
    if (request.tenant && (request.tenant->empty() || request.tenant->size() > 200))
      return std::unexpected(bad("tenant must be 1–200 characters"));
    if (request.tenant && holds_zero_byte(*request.tenant)) return std::unexpected(bad("tenant cannot contain a zero byte"));
    if (request.user_id && (request.user_id->empty() || request.user_id->size() > 200))
      return std::unexpected(bad("userId must be 1–200 characters"));
    if (request.user_id && holds_zero_byte(*request.user_id))
      return std::unexpected(bad("userId cannot contain a zero byte"));
    ApiKeyCreated out;
    out.secret = "tk_" + random_hex(24);
    out.key = ApiKey{"key_" + random_hex(8), name, role, request.tenant, request.user_id, request.admin,
                     format_timestamp(now_micros()), std::nullopt};
    // The transaction starts after all the checks, so a refused request never opens one.
    StorageTx tx = TARVIK_TRY(begin_store_write(db.store(), db.cipher()));
    TARVIK_TRY(tx.put("keys", out.key.id, out.key.to_json()));
    // Only the digest is stored. It shares the transaction with the key record, so neither is
    // committed without the other.
    TARVIK_TRY(tx.put("key_hashes", sha256_hex(out.secret), out.key.id));
    JsonObject detail;
    detail.set("admin", JsonValue(out.key.admin));
    detail.set("id", JsonValue(out.key.id));
    detail.set("name", JsonValue(out.key.name));
    detail.set("role", JsonValue(out.key.role));
    detail.set("tenant", out.key.tenant ? JsonValue(*out.key.tenant) : JsonValue());
    // The note goes into the same transaction: a key is never stored without its audit entry.
    TARVIK_TRY(append_audit(tx, caller, {AuditNote{"key.create", JsonValue(std::move(detail))}}));
    // The secret leaves this method only after the commit succeeds, so no caller holds one for a
    // key that was not stored.
    TARVIK_TRY(std::move(tx).commit());
    return out;
  });
}

// An unknown id gives an empty optional; errors are kept for a failed read or a record that cannot
// be parsed.
std::expected<std::optional<ApiKey>, SqlError> KeyStore::get(Database& db, const std::string& id) {
  return contain_faults([&]() -> std::expected<std::optional<ApiKey>, SqlError> {
    StorageTx snap = TARVIK_TRY(db.begin_snapshot());
    auto v = TARVIK_TRY(snap.get("keys", id));
    if (!v) return std::optional<ApiKey>();
    return std::optional<ApiKey>(TARVIK_TRY(ApiKey::from_json(*v)));
  });
}

std::expected<std::optional<ApiKey>, SqlError> KeyStore::find_by_secret(Database& db,
                                                                        const std::string& secret) {
  return find_by_digest(db, sha256_hex(secret));
}

// The digest's entry and the key record are read from one snapshot, so both belong to the same
// committed state of the key store.
std::expected<std::optional<ApiKey>, SqlError> KeyStore::find_by_digest(Database& db,
                                                                        const std::string& digest) {
  return contain_faults([&]() -> std::expected<std::optional<ApiKey>, SqlError> {
    StorageTx snap = TARVIK_TRY(db.begin_snapshot());
    return find_by_digest(snap, digest);
  });
}

// Reads through the caller's snapshot, so the caller can combine the key with other reads of the
// same state.
std::expected<std::optional<ApiKey>, SqlError> KeyStore::find_by_digest(StorageTx& snap, const std::string& digest) {
  return contain_faults([&]() -> std::expected<std::optional<ApiKey>, SqlError> {
    auto id = TARVIK_TRY(snap.get("key_hashes", digest));
    if (!id) return std::optional<ApiKey>();
    auto v = TARVIK_TRY(snap.get("keys", *id));
    // A digest entry whose key record is gone gives the same answer as an unknown digest: no key.
    if (!v) return std::optional<ApiKey>();
    return std::optional<ApiKey>(TARVIK_TRY(ApiKey::from_json(*v)));
  });
}

}  // namespace tarvik::storage
