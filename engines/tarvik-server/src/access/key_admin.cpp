/*
 * Lists a store's API keys, revokes one of them and writes a key record as JSON. Listing and
 * revoking both read through keys_in, the first on a snapshot and the second inside its write
 * transaction. A revocation keeps the record and stamps its time, so the key goes on appearing in
 * lists.
 */
#include "access/key_admin.hpp"

#include <algorithm>

#include "access/login_recheck.hpp"
#include "http/json_out.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

using values::SqlError;

namespace {

// Reads through the caller's transaction, so revoke_key judges the same state it writes to. One
// record that does not parse fails the whole read.
std::expected<std::vector<values::ApiKey>, SqlError> keys_in(StorageTx& tx) {
  auto pairs = TARVIK_TRY(tx.scan_tree("keys"));
  std::vector<values::ApiKey> out;
  for (auto& [id, v] : pairs) out.push_back(TARVIK_TRY(values::ApiKey::from_json(v)));
  std::stable_sort(out.begin(), out.end(), [](const values::ApiKey& a, const values::ApiKey& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  return out;
}

}  // namespace

namespace {
std::string optional_json(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

}  // namespace

// The key record with the database that holds it and, right after its creation, its secret.
std::string key_answer_json(const values::ApiKey& k, std::string_view database,
                            const std::optional<std::string>& secret) {
  // The fields stand in alphabetical order. An absent tenant, user id or revocation time is
  // written as null, while an absent secret leaves out its field.
  std::string out = "{\"admin\":" + std::string(k.admin ? "true" : "false") +
                    ",\"createdAt\":" + json_string(k.created_at) + ",\"database\":" + json_string(database) +
                    ",\"id\":" + json_string(k.id);
  if (secret) out += ",\"key\":" + json_string(*secret);
  out += ",\"name\":" + json_string(k.name) + ",\"revokedAt\":" + optional_json(k.revoked_at) +
         ",\"role\":" + json_string(k.role) + ",\"tenant\":" + optional_json(k.tenant) +
         ",\"userId\":" + optional_json(k.user_id) + "}";
  return out;
}

std::expected<std::vector<values::ApiKey>, SqlError> list_keys(Database& db) {
  StorageTx snap = TARVIK_TRY(db.begin_snapshot());
  return keys_in(snap);
}

std::expected<values::ApiKey, SqlError> revoke_key(Database& db, const Principal& actor,
                                                 const std::string& id) {
  if (!actor.admin) return std::unexpected(SqlError{sqlstate::insufficient_privilege, "revoking keys needs an admin key"});
  // The search for another admin key and the write share this transaction; apart, two admins
  // revoking themselves at once could each count the other's key as active.
  StorageTx tx = TARVIK_TRY(begin_store_write(db.store(), db.cipher()));
  auto keys = TARVIK_TRY(keys_in(tx));
  auto it = std::find_if(keys.begin(), keys.end(), [&](const values::ApiKey& k) { return k.id == id; });
  if (it == keys.end()) return std::unexpected(SqlError{sqlstate::undefined_object, "key " + id + " does not exist"});
  // A repeated call keeps the first revocation time and adds no second audit entry.
  if (it->revoked_at) return *it;
  // Revoked admin keys do not count as another: with A active and B revoked, A cannot revoke
  // itself.
  if (it->admin && actor.label == id) {
    bool another = std::any_of(keys.begin(), keys.end(),
                               [&](const values::ApiKey& k) { return k.id != id && k.admin && !k.revoked_at; });
    if (!another)
      return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "this is the last admin key; create another before revoking it"});
  }
  values::ApiKey key = *it;
  key.revoked_at = values::format_timestamp(values::now_micros());
  TARVIK_TRY(tx.put("keys", key.id, key.to_json()));
  json::JsonObject detail;
  detail.set("id", json::JsonValue(key.id));
  detail.set("name", json::JsonValue(key.name));
  TARVIK_TRY(append_audit(tx, actor, {AuditNote{"key.revoke", json::JsonValue(std::move(detail))}}));
  TARVIK_TRY(std::move(tx).commit());
  // Comes after the commit, so a revocation that failed to commit is not announced.
  note_access_change();
  return key;
}

}  // namespace tarvik::server
