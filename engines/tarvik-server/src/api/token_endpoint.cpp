// POST {p}/tokens: an API key hands out a short-lived signed token for one database.

#include "access/access.hpp"
#include "endpoint/api_bodies.hpp"
#include "api/api_handlers.hpp"
#include "access/audit.hpp"
#include "access/caller.hpp"
#include "http/json_out.hpp"
#include "runtime/runtime.hpp"
#include "access/tokens.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

// Exchanges an API key for a signed token bound to one database and leaves an audit entry for it.
// The caller, the database and the body are checked in that order, then the claims are derived
// from the key's record and the request. The token is signed before the audit write but is sent
// only after that write succeeds, so a failed audit gives an error and no token.
Handler token_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    // A run-as header changes none of the checks below: they all look at the key record.
    if (!caller->key) co_return error_note_response({"tokens can only be issued with an API key", sqlstate::insufficient_privilege});
    auto name = resolve_database(*caller, req.params);
    if (!name) co_return error_note_response(name.error());
    if (auto db = open_writable_database(*state, *name); !db) co_return error_note_response(db.error());
    auto body = parse_json_body<TokenIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    const values::ApiKey& key = *caller->key;
    auto claims = token_claims_for(IssuingKey{key.id, key.role, key.tenant, key.admin, key.user_id}, *name,
                                   TokenRequest{body->role, body->tenant, body->user_id, body->ttl_seconds},
                                   unix_now_seconds());
    if (!claims) co_return error_note_response(claims.error());
    std::string token = issue_token(state->token_secret, *claims);

    json::JsonObject detail;
    detail.set("role", json::JsonValue(claims->role));
    detail.set("tenant", claims->tenant ? json::JsonValue(*claims->tenant) : json::JsonValue(nullptr));
    // Without a lifetime in the body, the entry records 900 seconds.
    detail.set("ttlSeconds", json::JsonValue(static_cast<std::uint64_t>(body->ttl_seconds.value_or(900))));
    detail.set("userId", claims->uid ? json::JsonValue(*claims->uid) : json::JsonValue(nullptr));
    // The database is looked up again by name, as the handle from the earlier check lived only
    // within its if. The job is mutable so that it can move detail into the entry.
    auto job = [state, db_name = *name, actor = caller->principal,
                detail = json::JsonValue(std::move(detail))]() mutable -> std::expected<void, ErrorNote> {
          auto db = state->engine->database(db_name);
          if (!db) return std::unexpected(note_of(std::move(db.error())));
          auto w = write_audit_entry(**db, actor, "token.issue", std::move(detail));
          if (!w) return std::unexpected(note_of(std::move(w.error())));
          return {};
        };
    auto audited = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!audited) co_return error_note_response(audited.error());

    std::string out = "{\"expiresAt\":";
    // The expiry is in seconds and the formatter takes microseconds: 1700000000 becomes
    // 1700000000000000, hence the widening to 64 bits before the product.
    json_append_string(out, values::format_timestamp(static_cast<std::int64_t>(claims->exp) * 1000000));
    out += ",\"token\":";
    json_append_string(out, token);
    out += '}';
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace tarvik::server
