/*
 * Serves the console's account flows and a proxy through which the browser's cookie session calls
 * the /v1 API. The same flow coroutines stand behind two sets of routes: the /api ones pass the
 * console guard first and answer with a cookie, the /v1/console ones skip it and answer with JSON.
 * Work on the store runs on the blocking pool through on_pool, which also brings back the warning
 * about unconfirmed writes. Sign-in, setup and recovery share the failed_attempts counters: a try
 * is counted before the store sees it and stays counted only when the store refuses it.
 */
#include "console/console_endpoints.hpp"

#include "endpoint/api_bodies.hpp"
#include "access/caller.hpp"
#include "console/console_cookies.hpp"
#include "access/console_store.hpp"
#include "http/error_note.hpp"
#include "http/json_out.hpp"
#include "console/public_urls.hpp"
#include "runtime/replicated_job.hpp"
#include "runtime/text.hpp"
#include "access/tokens.hpp"
#include "access/passwords.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "access/lockout.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {
namespace {

using json::field;

struct LoginIn {
  std::string email;
  std::string password;
  // The record is a function-local static: it is built on the first call, just once even when
  // several threads arrive together, and the returned reference stays valid for later ones.
  static const json::JsonRecord<LoginIn>& json_record() {
    static const json::JsonRecord<LoginIn> r("struct LoginIn",
                                             {field("email", &LoginIn::email), field("password", &LoginIn::password)});
    return r;
  }
};

struct SetupIn {
  std::string setup_code;
  std::string email;
  std::string name;
  std::string password;
  // No value differs from the current version just as an outdated text does, so console_setup
  // answers both with the request to accept the terms.
  std::optional<std::string> accepted_terms_version;
  static const json::JsonRecord<SetupIn>& json_record() {
    static const json::JsonRecord<SetupIn> r(
        "struct SetupIn", {field("setupCode", &SetupIn::setup_code), field("email", &SetupIn::email),
                           field("name", &SetupIn::name), field("password", &SetupIn::password),
                           field("acceptedTermsVersion", &SetupIn::accepted_terms_version)});
    return r;
  }
};

struct RecoverIn {
  std::string recovery_code;
  std::string new_password;
  static const json::JsonRecord<RecoverIn>& json_record() {
    static const json::JsonRecord<RecoverIn> r(
        "struct RecoverIn",
        {field("recoveryCode", &RecoverIn::recovery_code), field("newPassword", &RecoverIn::new_password)});
    return r;
  }
};

struct PasswordIn {
  std::string current_password;
  std::string new_password;
  static const json::JsonRecord<PasswordIn>& json_record() {
    static const json::JsonRecord<PasswordIn> r(
        "struct In",
        {field("currentPassword", &PasswordIn::current_password), field("newPassword", &PasswordIn::new_password)});
    return r;
  }
};

ErrorNote too_large_note() { return {"request too large", sqlstate::protocol_violation}; }
ErrorNote not_console_session() { return {"this is not a console session", sqlstate::invalid_parameter_value}; }
// `kind` lands in the sentence and in the command name: "setup" gives `tarvik setup-link`,
// "recovery" gives `tarvik recovery-link`. A new kind therefore has to match a command.
ErrorNote link_not_valid(std::string_view kind) {
  std::string k(kind);
  return {"this " + k + " link is not valid any more; get a new one with `tarvik " + k + "-link` on the server",
          sqlstate::invalid_authorization_specification};
}

// The body of an account flow: at most 1 MiB, read whole, then parsed as the record.
template <class T>
std::expected<T, ErrorNote> read_account_body(const Request& req) {
  // A body flagged as refused is turned down before its size or text is looked at. One of exactly
  // default_body_limit bytes still passes.
  if (req.body_refusal != BodyRefusal::none || req.body.size() > default_body_limit)
    return std::unexpected(too_large_note());
  return parse_json_body<T>(req.body);
}

// What the client of an account flow is told when the synchronous replicas did not confirm
// its writes in time; none when they did or nothing was written.
using Unconfirmed = std::optional<std::string>;

// A blocking job that threw: the answer is "internal error", never a dropped connection.
// Sessions, accounts and passwords reach the replicas before the client hears of them, as a
// commit does, so that a fail-over keeps a signed-out session ended and a new password new;
// `unconfirmed` gets the warning when the replicas did not confirm them in time.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, ErrorNote>> on_pool(AppState& state, F work,
                                                                            Unconfirmed& unconfirmed) {
  using R = std::invoke_result_t<F&>;
  // An exception becomes an empty optional, which keeps a throw apart from a failure that the work
  // returns as a value; the latter travels inside R and is left to the caller.
  auto guarded = [work = std::move(work)]() mutable -> std::optional<R> {
    try {
      return work();
    } catch (...) {
      return std::nullopt;
    }
  };
  auto got = co_await on_blocking_pool_replicated(*state.blocking, std::move(guarded));
  // Filled in before the failure check, so the caller's variable is set on both paths. It is a
  // reference held across a suspension, so the caller's variable must live until this coroutine
  // has finished, as the locals of the awaiting handlers do.
  unconfirmed = std::move(got.unconfirmed);
  if (!got.result) co_return std::unexpected(internal_error_note());
  co_return std::move(*got.result);
}

// The reply with the warning of writes the replicas did not confirm, when there is one.
Reply with_unconfirmed(Reply reply, const Unconfirmed& unconfirmed) {
  add_unconfirmed_warning(reply.msg.body(), unconfirmed);
  return reply;
}

// Wrong passwords for an e-mail count per client address, so that failures from one address
// never keep the operator out from another; with no known address they count under the e-mail
// alone.
std::string email_key(std::string_view email, const std::optional<std::string>& address) {
  std::string key = email_lockout_key(email);
  return address ? login_lockout_key("console", *address, key) : key;
}

// Sign-in with e-mail and password. The attempt is counted before the password is checked
// and taken back when it was right, so parallel wrong passwords cannot pass the limit.
asio::awaitable<std::expected<ConsoleStore::SignedIn, ErrorNote>> console_login(std::shared_ptr<AppState> state,
                                                                                 LoginIn in,
                                                                                 std::optional<std::string> address,
                                                                                 Unconfirmed& unconfirmed) {
  // Position matters below: keys[0] is the e-mail's key with a limit of 5; keys[1], there only
  // when the address is known, counts tries from that address for whatever e-mail, with a limit of
  // 20.
  std::vector<std::pair<std::string, std::uint32_t>> keys{{email_key(in.email, address), 5}};
  if (address) keys.emplace_back("addr:" + *address, 20);
  if (!state->failed_attempts->count_unless_locked(keys)) co_return std::unexpected(too_many_attempts_note());
  // For failures that say nothing about the password: a job that threw or a database error must
  // not bring the operator closer to a lock-out.
  auto take_back_all = [&] {
    for (const auto& [key, limit] : keys) state->failed_attempts->take_back(key);
  };
  // The job runs on another thread, so it owns its copies: the shared pointer keeps the engine's
  // owner alive, and the input does not depend on this coroutine's frame.
  auto job = [state, in] { return ConsoleStore::sign_in(state->engine->system(), in.email, in.password); };
  auto done = co_await on_pool(*state, std::move(job), unconfirmed);
  if (!done) {
    take_back_all();
    co_return std::unexpected(done.error());
  }
  if (!*done) {
    take_back_all();
    co_return std::unexpected(note_of(std::move(done->error())));
  }
  // `done` has three layers: the pool's result, the store's result, and an optional that is empty
  // for a wrong e-mail or password. Only this last case returns with the attempt still counted.
  if (!**done) co_return std::unexpected(ErrorNote{"wrong email or password", sqlstate::invalid_authorization_specification});
  // Success wipes the count of the e-mail, but the address gets back just this one try. After 7
  // failures on other accounts the address goes to 8 and returns to 7, so one good account does
  // not reset the guesses made at others.
  state->failed_attempts->clear(keys[0].first);
  if (address) state->failed_attempts->take_back(keys[1].first);
  co_return std::move(***done);
}

// The link lock-out around one try of a setup or recovery code: the key it counts under, or
// the refusal. The try is counted now and taken back unless the code is refused.
std::expected<std::pair<std::string, std::uint32_t>, ErrorNote> link_key(const std::optional<std::string>& address) {
  // "addr:" is the same key that console_login uses, so wrong passwords and wrong codes from one
  // address add up: 12 of one and 8 of the other reach the 20. Requests with no known address
  // share a single counter, hence its higher limit.
  if (address) return std::pair<std::string, std::uint32_t>{"addr:" + *address, 20};
  return std::pair<std::string, std::uint32_t>{"links:shared", 100};
}

asio::awaitable<std::expected<ConsoleStore::SignedIn, ErrorNote>> console_setup(std::shared_ptr<AppState> state,
                                                                                 SetupIn in,
                                                                                 std::optional<std::string> address,
                                                                                 Unconfirmed& unconfirmed) {
  // Both branches of link_key return a value, which is what makes this dereference valid. A
  // refusal added there would need a check here and in console_recover.
  auto key = *link_key(address);
  // This first look does not count anything. A locked client hears of the lock before the terms
  // are checked, while a request that lacks the acceptance does not use up a try; the counting
  // call comes after that test.
  if (state->failed_attempts->is_locked(key.first, key.second)) co_return std::unexpected(too_many_attempts_note());
  if (in.accepted_terms_version != std::optional<std::string>(std::string(console_terms_version)))
    co_return std::unexpected(
        ErrorNote{"please read and accept the current Terms of Use to continue", sqlstate::invalid_parameter_value});
  if (!state->failed_attempts->count_unless_locked({key})) co_return std::unexpected(too_many_attempts_note());
  // Each outcome fixes which field of Done is set: `failed` has an error, `signed_in` a session,
  // `refused` neither. The code after the job dereferences them on that basis, so each return in
  // the job has to keep the pairing.
  enum class Outcome { refused, failed, signed_in };
  struct Done {
    Outcome outcome;
    std::optional<values::SqlError> error;
    std::optional<ConsoleStore::SignedIn> session;
  };
  auto job = [state, in]() -> Done {
    Database& system = state->engine->system();
    // The steps build on each other: the terms are recorded under the e-mail of the operator that
    // setup returned, and the sign-in needs that account to exist.
    auto op = ConsoleStore::setup(system, in.setup_code, in.email, in.name, in.password);
    if (!op) return {Outcome::failed, std::move(op.error()), std::nullopt};
    if (!*op) return {Outcome::refused, std::nullopt, std::nullopt};
    if (auto r = record_terms_acceptance(*state->engine, (*op)->email, console_terms_version); !r)
      return {Outcome::failed, std::move(r.error()), std::nullopt};
    auto session = ConsoleStore::sign_in(system, in.email, in.password);
    if (!session) return {Outcome::failed, std::move(session.error()), std::nullopt};
    // An empty result would mean that the account just made rejects its own password, so it is
    // reported as an internal error and not as wrong credentials.
    if (!*session) return {Outcome::failed, values::SqlError{sqlstate::internal_error, "could not sign in"}, std::nullopt};
    return {Outcome::signed_in, std::nullopt, std::move(**session)};
  };
  auto done = co_await on_pool(*state, std::move(job), unconfirmed);
  // Only a refused code stays on the counter. `!done` comes first because a job that threw has no
  // outcome to read.
  if (!done || done->outcome != Outcome::refused) state->failed_attempts->take_back(key.first);
  if (!done) co_return std::unexpected(done.error());
  if (done->outcome == Outcome::refused) co_return std::unexpected(link_not_valid("setup"));
  if (done->outcome == Outcome::failed) co_return std::unexpected(note_of(std::move(*done->error)));
  co_return std::move(*done->session);
}

asio::awaitable<std::expected<void, ErrorNote>> console_recover(std::shared_ptr<AppState> state, RecoverIn in,
                                                                std::optional<std::string> address,
                                                                Unconfirmed& unconfirmed) {
  auto key = *link_key(address);
  if (!state->failed_attempts->count_unless_locked({key})) co_return std::unexpected(too_many_attempts_note());
  auto job = [state, in] {
    return ConsoleStore::recover(state->engine->system(), in.recovery_code, in.new_password);
  };
  auto done = co_await on_pool(*state, std::move(job), unconfirmed);
  // True only when the store ran without an error and found no operator for the code. The order of
  // the tests keeps each dereference behind its check, and a throw or a database error leaves this
  // false, so the try is taken back.
  const bool refused = done && *done && !**done;
  if (!refused) state->failed_attempts->take_back(key.first);
  if (!done) co_return std::unexpected(done.error());
  if (!*done) co_return std::unexpected(note_of(std::move(done->error())));
  if (refused) co_return std::unexpected(link_not_valid("recovery"));
  // Lifts the e-mail's lock-out for this address and the one used when no address is known, so the
  // new password can be tried at once. Counts under other addresses stay. Without an address both
  // calls name the same key.
  state->failed_attempts->clear(email_key((**done)->email, address));
  state->failed_attempts->clear(email_key((**done)->email, std::nullopt));
  co_return std::expected<void, ErrorNote>();
}

asio::awaitable<Reply> console_status_response(std::shared_ptr<AppState> state) {
  auto job = [state] { return ConsoleStore::operators(state->engine->system()); };
  Unconfirmed none;  // a read: nothing to confirm
  auto ops = co_await on_pool(*state, std::move(job), none);
  if (!ops) co_return error_note_response(ops.error());
  if (!*ops) co_return error_note_response(note_of(std::move(ops->error())));
  // setupRequired is true while the store has no operator, and a single one makes it false. The
  // handler asks for no credential, so the reply tells whether operators exist but nothing about
  // them.
  co_return json_reply(http::status::ok, "{\"minPasswordLength\":" + std::to_string(min_password_chars) +
                                             ",\"setupRequired\":" + ((*ops)->empty() ? "true" : "false") +
                                             ",\"termsVersion\":" + json_string(console_terms_version) +
                                             ",\"version\":" + json_string(version_text) + "}");
}

Handler status_handler(std::shared_ptr<AppState> state) {
  return [state](Request&) -> asio::awaitable<Reply> { co_return co_await console_status_response(state); };
}

// An account flow's handler: the body read and the flow run the same way for the browser's
// "/api" routes (behind the console guard, answered with the session cookie) and for the
// "/v1/console" ones (answered with JSON); `answer` makes the reply of a success.
template <class In, class Out, class Answer>
Handler account_flow_handler(std::shared_ptr<AppState> state, bool guarded,
                             asio::awaitable<std::expected<Out, ErrorNote>> (*flow)(std::shared_ptr<AppState>, In,
                                                                                   std::optional<std::string>,
                                                                                   Unconfirmed&),
                             Answer answer) {
  return [state, guarded, flow, answer](Request& req) -> asio::awaitable<Reply> {
    // The guard comes before the body is parsed and before the flow counts an attempt, so a
    // request it refuses costs the client's address nothing.
    if (guarded)
      if (auto ok = console_request_guard(req.headers); !ok) co_return error_note_response(ok.error());
    auto address = client_address(req, trusted_proxies());
    auto body = read_account_body<In>(req);
    if (!body) co_return error_note_response(body.error());
    Unconfirmed unconfirmed;
    // The body and the address go to the flow by value. `unconfirmed` goes by reference and lives
    // in this handler's frame, which stays in place until the flow has ended.
    auto done = co_await flow(state, std::move(*body), std::move(address), unconfirmed);
    if (!done) co_return error_note_response(done.error());
    // `done` holds a value from here on, which lets the answer functions read the session through
    // `s->` without a check.
    co_return with_unconfirmed(answer(*state, req, done), unconfirmed);
  };
}

auto cookie_answer(http::status status) {
  return [status](AppState& state, const Request& req, const std::expected<ConsoleStore::SignedIn, ErrorNote>& s) {
    return session_cookie(s->op, s->token, s->expires, wants_secure_cookie(state, req.headers), status);
  };
}

auto json_session_answer(http::status status) {
  return [status](AppState&, const Request&, const std::expected<ConsoleStore::SignedIn, ErrorNote>& s) {
    return json_reply(status, console_session_json(s->op, s->token, s->expires));
  };
}

// Takes the empty result only to fit the call in account_flow_handler. Recovery opens no session,
// so the operator signs in with the new password afterwards.
Reply reset_answer(AppState&, const Request&, const std::expected<void, ErrorNote>&) {
  return json_reply(http::status::ok, "{\"reset\":true}");
}

Handler sign_in_handler(std::shared_ptr<AppState> state) {
  return account_flow_handler(std::move(state), true, console_login, cookie_answer(http::status::ok));
}

Handler setup_handler(std::shared_ptr<AppState> state) {
  return account_flow_handler(std::move(state), true, console_setup, cookie_answer(http::status::created));
}

Handler recover_handler(std::shared_ptr<AppState> state) {
  return account_flow_handler(std::move(state), true, console_recover, reset_answer);
}

// Sign-out ends the session in the store before the browser is told to forget it: a session
// that could not be ended is reported, so the operator does not walk away from a live one.
Handler sign_out_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto ok = console_request_guard(req.headers); !ok) co_return error_note_response(ok.error());
    Unconfirmed unconfirmed;
    // Without a cookie there is nothing to end in the store, and the answer is still a success
    // that clears the cookie, so signing out twice works.
    if (auto token = read_session_cookie(req.headers)) {
      auto job = [state, token = *token] { return ConsoleStore::sign_out(state->engine->system(), token); };
      auto done = co_await on_pool(*state, std::move(job), unconfirmed);
      if (!done) co_return error_note_response(done.error());
      if (!*done) co_return error_note_response(note_of(std::move(done->error())));
    }
    Reply r = with_unconfirmed(json_reply(http::status::ok, "{\"signedOut\":true}"), unconfirmed);
    // Added only on the way to success: when the store fails, the returns above leave the browser
    // its cookie, and the sign-out can be tried again.
    r.msg.insert(http::field::set_cookie, clear_session_cookie(wants_secure_cookie(*state, req.headers)));
    co_return r;
  };
}

// Written without a leading slash because they are compared with `rest`. Login and setup answer
// with the session token in JSON, where the page's scripts could read it; the browser has its own
// /api routes for all three.
const std::string_view blocked_rests[] = {"v1/console/login", "v1/console/setup", "v1/console/recover"};

// Lets through visible ASCII only. A space or line break would split the request line, and '#'
// starts a fragment, which has no place in a request target.
bool valid_target_text(std::string_view target) {
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  return true;
}

// The router is held weakly: a handler stored in the very router it points to would otherwise keep
// that router alive for ever.
Handler proxy_handler(std::shared_ptr<AppState> state, std::weak_ptr<Router> api) {
  return [state, api](Request& req) -> asio::awaitable<Reply> {
    if (auto ok = console_request_guard(req.headers); !ok) co_return error_note_response(ok.error());
    // Worked out before the dispatch, which gets the request by reference and may change the
    // headers this depends on.
    const bool secure = wants_secure_cookie(*state, req.headers);
    auto target = console_proxy_target(req.path);
    if (!target) co_return error_note_response(no_such_endpoint_note());
    // A view into *target: it must not be used once the target has been moved into req.path below.
    std::string_view rest = std::string_view(*target).substr(1);
    if (!rest.starts_with("v1/")) co_return error_note_response(no_such_endpoint_note());
    for (std::string_view blocked : blocked_rests)
      if (rest == blocked) co_return error_note_response(no_such_endpoint_note());
    // Checks each piece between slashes. "v1/a//b" and "v1/a/" fail on an empty piece, "v1/../x"
    // on "..". The exact comparison with blocked_rests relies on this, since "v1/console//login"
    // equals no entry there.
    for (std::string_view left = rest;;) {
      auto slash = left.find('/');
      std::string_view piece = left.substr(0, slash);
      if (piece.empty() || piece == "..") co_return error_note_response(no_such_endpoint_note());
      if (slash == std::string_view::npos) break;
      left.remove_prefix(slash + 1);
    }
    auto token = read_session_cookie(req.headers);
    if (!token) co_return error_note_response(ErrorNote{"sign in first", sqlstate::invalid_authorization_specification});
    std::string new_target = *target;
    // The target is searched, not the query, so that a bare "?" at the end is kept.
    if (req.target.find('?') != std::string::npos) new_target += "?" + req.query;
    if (!valid_target_text(new_target)) co_return error_note_response(no_such_endpoint_note());
    if (!visible_ascii(*token)) co_return error_note_response(ErrorNote{"sign in first", sqlstate::invalid_authorization_specification});
    auto router = api.lock();
    if (!router) co_return error_note_response(internal_error_note());

    // The request is changed only after the last refusal. Target and path have to change together,
    // and the parameters matched by the proxy's own pattern are dropped so that they do not mix
    // with those of the API route.
    req.target = std::move(new_target);
    req.path = std::move(*target);
    req.params.clear();
    // No handler behind the proxy ever sees the session cookie; it sees a bearer credential.
    req.headers.erase(http::field::cookie);
    // set() replaces an Authorization header the browser may have sent, so the session's token is
    // the one credential the API sees.
    req.headers.set(http::field::authorization, "Bearer " + *token);
    Reply reply = co_await router->dispatch(req);
    // The API no longer accepts the token, so the browser is told to drop the cookie and does not
    // keep sending it.
    if (reply.msg.result() == http::status::unauthorized)
      reply.msg.insert(http::field::set_cookie, clear_session_cookie(secure));
    co_return reply;
  };
}

// The caller of a "/v1/console" session endpoint.
asio::awaitable<std::expected<ApiCaller, ErrorNote>> console_caller(std::shared_ptr<AppState> state, Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  // authenticate can succeed for a caller that has no operator or no session. Past this test both
  // are set, and the logout, account and password handlers dereference them without a check of
  // their own.
  if (!caller->op || !caller->session) co_return std::unexpected(not_console_session());
  co_return std::move(*caller);
}

}  // namespace

void add_console_routes(Router& router, const std::shared_ptr<AppState>& state, std::weak_ptr<Router> api) {
  // The guard comes before the body, so these routes answer an oversized body themselves.
  const BodyLimit own{default_body_limit, true};
  router.add("/api/status", http::verb::get, status_handler(state));
  router.add("/api/session", http::verb::post, sign_in_handler(state), own);
  router.add("/api/session", http::verb::delete_, sign_out_handler(state), own);
  router.add("/api/setup", http::verb::post, setup_handler(state), own);
  router.add("/api/recover", http::verb::post, recover_handler(state), own);
  router.add_any("/api/tarvik/{*path}", proxy_handler(state, std::move(api)), BodyLimit{std::nullopt, true});
  // Maps a path to the one whose body limit applies, so a proxied request gets the room of the API
  // route it is bound for. With no proxy target there is no alias.
  router.set_limit_alias([](std::string_view path) -> std::optional<std::string> {
    auto target = console_proxy_target(path);
    // The proxy's own refusals need no body; a path it refuses gets no room for one.
    if (target && !target->starts_with("/v1/")) return std::string("/api/status");
    return target;
  });
}

Handler v1_console_status_handler(std::shared_ptr<AppState> state) { return status_handler(std::move(state)); }

// No guard is needed here: the credentials come in the body and the token goes back in the body,
// so a cookie that a browser attaches by itself plays no part.
Handler v1_console_login_handler(std::shared_ptr<AppState> state) {
  return account_flow_handler(std::move(state), false, console_login, json_session_answer(http::status::ok));
}

Handler v1_console_setup_handler(std::shared_ptr<AppState> state) {
  return account_flow_handler(std::move(state), false, console_setup, json_session_answer(http::status::created));
}

Handler v1_console_recover_handler(std::shared_ptr<AppState> state) {
  return account_flow_handler(std::move(state), false, console_recover, reset_answer);
}

Handler v1_console_logout_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await console_caller(state, req);
    if (!caller) co_return error_note_response(caller.error());
    // The session to end is the one the caller authenticated with. Unlike the cookie sign-out,
    // this one therefore fails without a valid credential.
    auto job = [state, token = *caller->session] { return ConsoleStore::sign_out(state->engine->system(), token); };
    Unconfirmed unconfirmed;
    auto done = co_await on_pool(*state, std::move(job), unconfirmed);
    if (!done) co_return error_note_response(done.error());
    if (!*done) co_return error_note_response(note_of(std::move(done->error())));
    co_return with_unconfirmed(json_reply(http::status::ok, "{\"signedOut\":true}"), unconfirmed);
  };
}

Handler v1_console_me_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await console_caller(state, req);
    if (!caller) co_return error_note_response(caller.error());
    co_return json_reply(http::status::ok, "{\"operator\":" + console_account_json(*caller->op) + "}");
  };
}

Handler v1_console_password_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // The body is collected before the credential is looked at, and parsed after it.
    if (req.body_refusal != BodyRefusal::none || req.body.size() > default_body_limit)
      co_return error_note_response(too_large_note());
    auto caller = co_await console_caller(state, req);
    if (!caller) co_return error_note_response(caller.error());
    auto body = parse_json_body<PasswordIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    // The job takes its own copies of the caller's principal and id, and the parsed body by move.
    // Its error type is ErrorNote because it has two kinds of failure to report, a database error
    // and a wrong password.
    auto job = [state, principal = caller->principal, id = caller->op->id,
                in = std::move(*body)]() -> std::expected<void, ErrorNote> {
      Database& system = state->engine->system();
      // A live session is not enough to change the password: the current one is checked first, and
      // nothing is written unless it matches.
      auto ok = ConsoleStore::check_password(system, id, in.current_password);
      if (!ok) return std::unexpected(note_of(std::move(ok.error())));
      if (!*ok) return std::unexpected(ErrorNote{"the current password is wrong", sqlstate::invalid_authorization_specification});
      auto set = ConsoleStore::set_password(system, principal, id, in.new_password);
      if (!set) return std::unexpected(note_of(std::move(set.error())));
      return {};
    };
    Unconfirmed unconfirmed;
    auto done = co_await on_pool(*state, std::move(job), unconfirmed);
    if (!done) co_return error_note_response(done.error());
    // Already an ErrorNote made inside the job, so it goes out as it is, without note_of.
    if (!*done) co_return error_note_response(done->error());
    co_return with_unconfirmed(json_reply(http::status::ok, "{\"changed\":true}"), unconfirmed);
  };
}

}  // namespace tarvik::server
