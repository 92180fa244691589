#include "access/credential_lockout.hpp"

#include "access/credentials.hpp"
#include "access/lockout.hpp"
#include "access/trusted_proxies.hpp"
#include "http/error_note.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

std::string lockout_target(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/v1/databases/"), std::string_view("/v1/db/")}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  return {};
}

std::string lockout_address(const Request& req) {
  return client_address(req, trusted_proxies()).value_or(std::string());
}

Service credential_lockout_layer(std::shared_ptr<AppState> state, Service inner) {
  return [state = std::move(state), inner = std::move(inner)](Request& req) -> asio::awaitable<Reply> {
    // Requests without a credential have nothing to guess; the S3 front counts its signatures
    // itself, and the console's own sign-in has its own limits.
    const bool counted = req.headers.find(http::field::authorization) != req.headers.end() &&
                         !req.path.starts_with("/s3") && !req.path.starts_with("/api/") &&
                         !req.path.starts_with("/v1/console/");
    if (!counted) co_return co_await inner(req);
    // Failures for a name the server holds no database under all count under one target: the
    // name comes from the path, and counted by name, every name a client makes up would be kept
    // for the whole window.
    std::string target = lockout_target(req.path);
    if (!target.empty() && state->engine && !state->engine->database(target)) target = "?";
    const std::string key = login_lockout_key("http", lockout_address(req), target);
    // A look and a count rather than a count taken back: this runs for every request.
    if (state->failed_attempts->login_locked(key)) co_return error_note_response(too_many_attempts_note());
    Reply reply = co_await inner(req);
    if (reply.msg.result() != http::status::unauthorized) co_return reply;
    // A path that names no database takes it from the credential; on a cluster member the key
    // may be one of a spread database homed on another member, which alone keeps it. That key
    // is right: the caller is told where the database runs, and nothing is counted.
    if (state->login_elsewhere && state->blocking && req.path.starts_with("/v1/") && lockout_target(req.path).empty()) {
      const std::string bearer = parse_authorization(req.headers).value_or(std::string());
      if (!bearer.empty()) {
        auto ask = [state, bearer] { return state->login_elsewhere("resp", bearer); };
        std::optional<std::string> elsewhere = co_await on_blocking_pool(*state->blocking, std::move(ask));
        if (elsewhere) co_return error_note_response(ErrorNote{*elsewhere, sqlstate::invalid_parameter_value});
      }
    }
    state->failed_attempts->record_login_failure(key);
    co_return reply;
  };
}

}  // namespace tarvik::server
