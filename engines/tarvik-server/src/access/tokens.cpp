/*
 * Decides what a token may claim, signs it and checks it again when it comes back.
 * token_claims_for turns a key's request into Claims, issue_token encodes and signs them, and
 * verify_token undoes that, testing the signature before it reads the claims. No state is kept
 * between calls. Nothing here looks up the key named by kid or compares db with the database being
 * used, so a caller of verify_token has both checks still to make.
 */
#include "access/tokens.hpp"

#include <chrono>

#include "access/credentials.hpp"
#include "access/crypto.hpp"
#include "tarvik-text/zero_byte.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

// These names are the keys of the signed JSON, so renaming one changes how tokens already handed
// out are read.
const json::JsonRecord<Claims>& Claims::json_record() {
  using json::field;
  static const json::JsonRecord<Claims> r("struct Claims", {
                                                               field("kid", &Claims::kid),
                                                               field("db", &Claims::db),
                                                               field("role", &Claims::role),
                                                               field("tenant", &Claims::tenant),
                                                               field("uid", &Claims::uid),
                                                               field("exp", &Claims::exp),
                                                           });
  return r;
}

ErrorNote invalid_token_error() { return {"invalid or expired token", sqlstate::invalid_authorization_specification}; }

std::uint64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; casting the negative count to unsigned would give a huge time
  // instead.
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string issue_token(std::string_view secret, const Claims& claims) {
  std::string payload = base64url_encode(json::encode_json(claims));
  // The signature covers the encoded text, not the JSON, so the verifier can check the bytes as
  // received without encoding the claims again.
  Digest mac = hmac_sha256(secret, payload);
  return "tt_" + payload + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Every failure gives the same answer: nothing tells which check failed.
std::expected<Claims, ErrorNote> verify_token(std::string_view secret, std::string_view credential,
                                              std::uint64_t now_seconds) {
  if (credential.size() < 3 || !credential.starts_with("tt_")) return std::unexpected(invalid_token_error());
  std::string_view rest = credential.substr(3);
  // The Base64url alphabet has no dot, so the first one is the separator: in "tt_abc.def" the
  // payload is "abc" and the signature "def".
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::unexpected(invalid_token_error());
  std::string_view payload = rest.substr(0, dot);
  auto signature = base64url_decode(rest.substr(dot + 1));
  // An HMAC-SHA256 is 32 bytes; a signature of any other length cannot match.
  if (!signature || signature->size() != 32) return std::unexpected(invalid_token_error());
  Digest mac = hmac_sha256(secret, payload);
  // Compared in constant time, so that the time taken does not tell how many leading bytes were
  // right.
  if (!constant_time_eq(*signature, std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())))
    return std::unexpected(invalid_token_error());
  // Only a payload whose signature matched is decoded, so the JSON reader never sees text that was
  // not signed with this secret.
  auto json = base64url_decode(payload);
  if (!json) return std::unexpected(invalid_token_error());
  auto claims = json::decode_json<Claims>(*json);
  if (!claims) return std::unexpected(invalid_token_error());
  // The expiry second itself is already too late: with exp 1000 the token is good at 999 and
  // refused at 1000.
  if (now_seconds >= claims->exp) return std::unexpected(invalid_token_error());
  return std::move(*claims);
}

std::expected<Claims, ErrorNote> verify_token(std::string_view secret, std::string_view credential) {
  return verify_token(secret, credential, unix_now_seconds());
}

std::expected<Claims, ErrorNote> token_claims_for(const IssuingKey& key, const std::string& database,
                                                  const TokenRequest& request, std::uint64_t now_seconds) {
  // Holds for admin keys as well, since it comes before the test of key.admin. A malformed role
  // name gets the same answer.
  if (request.role == "admin" || !valid_role_name(request.role))
    return std::unexpected(ErrorNote{"tokens cannot carry the admin role", sqlstate::insufficient_privilege});
  if (!key.admin) {
    if (request.role != key.role)
      return std::unexpected(ErrorNote{"a key can only issue tokens for its own role", sqlstate::insufficient_privilege});
    // Compared as optionals: a key bound to a tenant needs that tenant named in the request, and a
    // key without one accepts only a request without one.
    if (request.tenant != key.tenant)
      return std::unexpected(ErrorNote{"a key can only issue tokens for its own tenant", sqlstate::insufficient_privilege});
    // A key bound to one user hands that user's identity on and no other: row-level security
    // that reads tarvik.user_id would otherwise open every user's rows to it.
    if (key.user_id && request.user_id && request.user_id != key.user_id)
      return std::unexpected(ErrorNote{"a key can only issue tokens for its own user", sqlstate::insufficient_privilege});
  }
  if (request.user_id && (request.user_id->empty() || request.user_id->size() > 200))
    return std::unexpected(ErrorNote{"userId must be 1\u2013200 characters", sqlstate::invalid_parameter_value});
  if (request.tenant && holds_zero_byte(*request.tenant))
    return std::unexpected(ErrorNote{"tenant cannot contain a zero byte", sqlstate::invalid_parameter_value});
  if (request.user_id && holds_zero_byte(*request.user_id))
    return std::unexpected(ErrorNote{"userId cannot contain a zero byte", sqlstate::invalid_parameter_value});
  // Without a request the lifetime is 900 seconds, a quarter of an hour. Both bounds are allowed
  // values.
  std::uint64_t ttl = request.ttl_seconds.value_or(900);
  if (ttl < 30 || ttl > 3600) return std::unexpected(ErrorNote{"ttlSeconds must be between 30 and 3600", sqlstate::invalid_parameter_value});
  Claims c;
  c.kid = key.id;
  c.db = database;
  c.role = request.role;
  c.tenant = key.admin ? request.tenant : key.tenant;
  // A key bound to a user fills in that user even when the request names none: key user "u1" and
  // an empty request give uid "u1". An admin key, or a key bound to nobody, passes on what was
  // requested, which may be no user at all.
  c.uid = !key.admin && key.user_id ? key.user_id : request.user_id;
  c.exp = now_seconds + ttl;
  return c;
}

}  // namespace tarvik::server
