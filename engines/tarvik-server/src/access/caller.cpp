/*
 * Turns the Authorization header of a request, and an optional run-as header, into an ApiCaller.
 * The prefix of the credential selects a key, a signed token or a console session, and each is
 * looked up in the stores on every request, so a revoked key stops working at once. A run-as
 * header then replaces the resolved principal with a narrower one. authenticate reads the headers
 * on the coroutine and leaves the store lookups to the blocking pool.
 */
#include "access/caller.hpp"

#include "access/console_store.hpp"
#include "http/json_out.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

// Leaves the database unset; resolve_credential fills it in from where the key was found.
Principal principal_for_key(const values::ApiKey& key) {
  Principal p;
  p.role = key.role;
  p.tenant = key.tenant;
  p.user_id = key.user_id;
  p.label = key.id;
  p.admin = key.admin;
  return p;
}

Principal principal_from_claims(const Claims& claims) {
  Principal p;
  p.role = claims.role;
  p.tenant = claims.tenant;
  p.user_id = claims.uid;
  p.label = claims.kid;
  // A token never carries admin rights, even when an admin key issued it.
  p.admin = false;
  if (claims.db) p.database = *claims.db;
  return p;
}

// A token is labelled with the id of its issuing key, so it reads "key:<id>" just like the key
// itself; owner_identity adds the word that tells them apart.
std::string principal_label(const ApiCaller& caller) {
  if (caller.op) return "operator:" + caller.op->id;
  if (caller.principal.label) return "key:" + *caller.principal.label;
  return "anonymous";
}

// Two callers get the same text only when kind, rights and identity all agree. A key k1 with role
// app on shop gives: key:k1 key role="app" tenant=null user=null db="shop". A user whose id is the
// word null appears quoted, so it differs from no user.
std::string owner_identity(const ApiCaller& caller) {
  const Principal& p = caller.principal;
  // Each part is quoted, so no value can pass for the separator.
  auto part = [](const std::optional<std::string>& v) { return v ? json_string(*v) : std::string("null"); };
  return principal_label(caller) + (caller.key ? " key" : caller.op ? " operator" : " token") +
         (p.admin ? " admin" : "") + " role=" + json_string(p.role) + " tenant=" + part(p.tenant) +
         " user=" + part(p.user_id) + " db=" + json_string(p.database);
}

std::expected<ApiCaller, ErrorNote> resolve_credential(AppState& state, const std::string& credential) {
  if (credential.size() < 3 || !state.engine) return std::unexpected(missing_credential_error());
  Engine& engine = *state.engine;
  const std::string_view kind = std::string_view(credential).substr(0, 3);
  if (kind == "tk_") {
    auto found = engine.resolve_key(credential);
    if (!found) return std::unexpected(note_of(std::move(found.error())));
    // While catching_up holds, an unknown key is answered as not ready instead of as a bad
    // credential. A key that is found but revoked is refused either way.
    if (!*found && catching_up(state)) return std::unexpected(not_ready_note());
    if (!*found || (*found)->key.revoked_at) return std::unexpected(missing_credential_error());
    ApiCaller c;
    c.principal = principal_for_key((*found)->key);
    c.database = (*found)->database;
    if (c.database) c.principal.database = *c.database;
    c.key = std::move((*found)->key);
    return c;
  }
  if (kind == "tt_") {
    auto claims = verify_token(state.token_secret, credential);
    if (!claims) return std::unexpected(claims.error());
    if (!claims->db) return std::unexpected(invalid_token_error());
    // The issuing key lives in the token's database, or in the system store for a token that a
    // server admin key issued.
    std::optional<values::ApiKey> key;
    // A database that cannot be opened is no refusal here; the lookup goes on to the system store.
    if (auto db = engine.database(*claims->db); db) {
      auto k = KeyStore::get(**db, claims->kid);
      if (!k) return std::unexpected(note_of(std::move(k.error())));
      key = std::move(*k);
    }
    auto sys = KeyStore::get(engine.system(), claims->kid);
    if (!sys) return std::unexpected(note_of(std::move(sys.error())));
    // The database's own key takes precedence: if it is revoked, the token is refused even when
    // the system store holds a key with the same id.
    if (!key) key = std::move(*sys);
    if (!key && catching_up(state)) return std::unexpected(not_ready_note());
    if (!key || key->revoked_at) return std::unexpected(invalid_token_error());
    // The key field stays empty although the issuing key was read, so checks that ask for a key do
    // not take a token for one.
    ApiCaller c;
    c.principal = principal_from_claims(*claims);
    c.database = claims->db;
    return c;
  }
  if (kind == "ts_") {
    auto op = ConsoleStore::session_operator(engine.system(), credential);
    if (!op) return std::unexpected(note_of(std::move(op.error())));
    if (!*op) return std::unexpected(ErrorNote{"your console session has ended; sign in again", sqlstate::invalid_authorization_specification});
    ApiCaller c;
    // Must come before the next line, which moves the operator away.
    c.principal = principal_for_operator(**op);
    c.op = std::move(**op);
    c.session = credential;
    return c;
  }
  return std::unexpected(missing_credential_error());
}

std::expected<RunWith, ErrorNote> apply_run_as(const ApiCaller& caller, const std::optional<RunAs>& run_as) {
  if (!run_as) return RunWith{caller.principal, std::nullopt};
  auto identity = check_run_as(caller.principal.admin, caller.run_as, caller.key.has_value() || caller.op.has_value(),
                               *run_as);
  if (!identity) return std::unexpected(identity.error());
  Principal p;
  p.role = identity->role;
  p.tenant = identity->tenant;
  p.user_id = identity->user_id;
  // The label stays that of the real credential, so principal_label still names who acted, and the
  // database stays too: run-as changes the identity, not the database.
  p.label = caller.principal.label;
  p.session = caller.principal.session;  // the settings map is shared, not copied
  p.database = caller.principal.database;
  p.admin = false;
  p.run_as = true;
  return RunWith{std::move(p), run_as};
}

std::expected<CredentialRequest, ErrorNote> credential_request(const http::fields& headers) {
  auto credential = parse_authorization(headers);
  if (!credential) return std::unexpected(missing_credential_error());
  // The credential and the header are copied into owned strings because the request is used later
  // on another thread. An empty run-as header still counts as present.
  CredentialRequest r{std::move(*credential), std::nullopt};
  if (auto it = headers.find("x-tarvik-run-as"); it != headers.end())
    r.run_as_header.emplace(it->value().data(), it->value().size());
  return r;
}

std::expected<ApiCaller, ErrorNote> resolve_caller(AppState& state, const CredentialRequest& request) {
  auto caller = resolve_credential(state, request.credential);
  if (!caller || !request.run_as_header) return caller;
  // A header that cannot be read is refused, never ignored: ignoring it would run the request
  // with the caller's own (admin) rights instead of the narrower ones it asked for.
  const std::string& value = *request.run_as_header;
  if (!visible_ascii(value))
    return std::unexpected(ErrorNote{"x-tarvik-run-as must be JSON with role, tenant and userId", sqlstate::invalid_parameter_value});
  auto run_as = read_run_as_header(value);
  if (!run_as) return std::unexpected(run_as.error());
  auto applied = apply_run_as(*caller, *run_as);
  if (!applied) return std::unexpected(applied.error());
  // The real principal is kept in header_actor before being replaced. This has to follow
  // apply_run_as, which reads it.
  caller->header_actor = std::move(caller->principal);
  caller->principal = std::move(applied->principal);
  caller->run_as = true;
  caller->run_as_header = std::move(*run_as);
  return caller;
}

asio::awaitable<std::expected<ApiCaller, ErrorNote>> authenticate(std::shared_ptr<AppState> state,
                                                                  const http::fields& headers) {
  auto request = credential_request(headers);
  if (!request) co_return std::unexpected(request.error());
  // The job owns its request and a share of the state, so it refers to nothing in the caller's
  // headers while it runs on the pool.
  auto job = [state, request = std::move(*request)] { return resolve_caller(*state, request); };
  co_return co_await on_blocking_pool(*state->blocking, std::move(job));
}

}  // namespace tarvik::server
