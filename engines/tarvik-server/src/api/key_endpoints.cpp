// {p}/keys (POST, GET), {p}/keys/{id} (DELETE) and /v1/databases/{name}/url (GET, POST).

#include "access/access.hpp"
#include "endpoint/api_bodies.hpp"
#include "api/api_handlers.hpp"
#include "access/caller.hpp"
#include "access/key_admin.hpp"
#include "http/json_out.hpp"
#include "console/public_urls.hpp"
#include "runtime/replicated_job.hpp"
#include "tarvik-storage/key_store.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

// Checks run from caller to content: authentication, admin right, database, then body, so a caller
// without the right gets that error even when the JSON is malformed. This reply carries the new
// key's secret; listing and revoking pass nullopt in its place.
Handler create_key_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_admin(*caller); !ok) co_return error_note_response(ok.error());
    auto name = resolve_database(*caller, req.params);
    if (!name) co_return error_note_response(name.error());
    auto body = parse_json_body<NewKeyIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    NewKey request{body->name, body->role, body->tenant, body->user_id, body->admin};
    // Keys of the system database take their own path twice: a stricter check with a forced
    // identity here, and KeyStore::create instead of create_database_key inside the job.
    const bool system = *name == "system";
    if (system) {
      // Passing require_admin above is not enough for this database, because a key made in it is a
      // server admin key.
      if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
      if (!body->admin)
        co_return error_note_response(
            {"keys in the system database are server admin keys; set admin: true", sqlstate::invalid_parameter_value});
      // Replaces the whole request, so a role, tenant or user_id sent in the body has no effect on
      // a system key; only the name is kept.
      request = admin_identity(body->name);
    }
    // The job owns everything it uses by value, since it runs on a pool thread. The outer request
    // is moved from here and must not be read afterwards.
    auto job = [state, p = caller->principal, db_name = *name, request = std::move(request), system] {
      if (system) return KeyStore::create(state->engine->system(), p, request);
      return state->engine->create_database_key(p, db_name, request);
    };
    auto [made, unconfirmed] = co_await on_blocking_pool_replicated(*state->blocking, std::move(job));
    if (!made) co_return error_note_response(note_of(std::move(made.error())));
    std::string out = key_answer_json(made->key, *name, made->secret);
    // An unconfirmed replication adds a warning to the 201 reply instead of failing it, so the
    // caller still receives the secret.
    add_unconfirmed_warning(out, unconfirmed);
    co_return json_reply(http::status::created, std::move(out));
  };
}

// Authentication, the admin check and the choice of database all come from admin_target, whose
// result also gives the name printed with each key.
Handler list_keys_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req);
    if (!target) co_return error_note_response(target.error());
    auto job = [db = target->db] { return list_keys(*db); };
    auto keys = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!keys) co_return error_note_response(note_of(std::move(keys.error())));
    std::string out = "{\"keys\":[";
    for (std::size_t i = 0; i < keys->size(); ++i) {
      // The comma goes before each entry but the first: two keys give {"keys":[a,b]}, and none
      // gives {"keys":[]}.
      if (i) out += ',';
      out += key_answer_json((*keys)[i], target->name, std::nullopt);
    }
    out += "]}";
    co_return json_reply(http::status::ok, std::move(out));
  };
}

Handler revoke_key_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req);
    if (!target) co_return error_note_response(target.error());
    // The id is copied out of the path parameters, so the job does not depend on the request while
    // it runs. The route has to supply an id parameter.
    auto job = [db = target->db, p = target->caller.principal, id = req.params.at("id")] {
      return revoke_key(*db, p, id);
    };
    auto [key, unconfirmed] = co_await on_blocking_pool_replicated(*state->blocking, std::move(job));
    if (!key) co_return error_note_response(note_of(std::move(key.error())));
    // The answer is built from the key that revoke_key returns, not from a second lookup.
    std::string out = key_answer_json(*key, target->name, std::nullopt);
    add_unconfirmed_warning(out, unconfirmed);
    co_return json_reply(http::status::ok, std::move(out));
  };
}

// Reads only: no key is made, so the URLs hold the literal word secret in angle brackets where the
// rotate handler puts a real one.
Handler connection_urls_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string name = req.params.at("name");
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_admin(*caller); !ok) co_return error_note_response(ok.error());
    // The URLs name the database and its hosts: a key of another database has no business there.
    if (caller->database && *caller->database != name)
      co_return error_note_response(
          ErrorNote{"this key belongs to database \"" + *caller->database + "\"", sqlstate::insufficient_privilege});
    // Looked up only to turn a failed lookup into an error reply; the handle is not used further.
    // As this follows the ownership check, a key bound to another database gets the privilege
    // error whether or not the name exists.
    if (auto db = state->engine->database(name); !db) co_return error_note_response(note_of(std::move(db.error())));
    std::string s3 = "{\"endpoint\":" + json_string(public_base_url(*state, req) + "/s3") +
                     ",\"forcePathStyle\":true,\"region\":\"tarvik\"}";
    co_return json_reply(http::status::ok, "{\"s3\":" + s3 + ",\"urls\":" +
                                               connection_urls(*state, req, name, "<secret>") + "}");
  };
}

// Needs a server admin, while reading the URLs needs only an admin key that is not bound to
// another database.
Handler rotate_connection_secret_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string name = req.params.at("name");
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
    // The new key is made before any old one is revoked: a failure on the way leaves the
    // database with a working connection key, never with none.
    auto job = [state, p = caller->principal, name]() -> std::expected<ApiKeyCreated, values::SqlError> {
      auto db = state->engine->database(name);
      if (!db) return std::unexpected(db.error());
      // Listed before the new key is made. The new key is also named "connection", so a list taken
      // later would include it and the loop below would revoke it too.
      auto old = list_keys(**db);
      if (!old) return std::unexpected(old.error());
      auto made = state->engine->create_database_key(p, name, admin_identity("connection"));
      if (!made) return made;
      // Matching is by name alone, and already revoked keys are skipped: with an active
      // "connection", a revoked "connection" and an active "app", only the first is revoked. The
      // first failed revocation ends the loop and becomes the job's result.
      for (const auto& k : *old)
        if (k.name == "connection" && !k.revoked_at)
          if (auto r = revoke_key(**db, p, k.id); !r) return std::unexpected(r.error());
      return made;
    };
    auto [made, unconfirmed] = co_await on_blocking_pool_replicated(*state->blocking, std::move(job));
    if (!made) co_return error_note_response(note_of(std::move(made.error())));
    // The secret goes into the key object and the URLs, while the s3 part is given only the key's
    // id.
    std::string out = "{\"key\":" + key_answer_json(made->key, name, made->secret) +
                      ",\"s3\":" + s3_endpoint_json(*state, req, made->key.id) +
                      ",\"urls\":" + connection_urls(*state, req, name, made->secret) + "}";
    add_unconfirmed_warning(out, unconfirmed);
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace tarvik::server
