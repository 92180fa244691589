#pragma once

// The console's own API under "/api" (status, sign-in, sign-up, recovery, sign-out and the
// proxy into "/v1"), and the "/v1/console" endpoints that share its account flows.

#include <memory>

#include "runtime/app_state.hpp"
#include "http/console_proxy_target.hpp"
#include "http/http.hpp"

namespace tarvik::server {

inline constexpr std::string_view console_terms_version = "2026-10-22";

// Mounts "/api/status", "/api/session", "/api/setup", "/api/recover" and the proxy
// "/api/tarvik/{*path}", which hands its requests to `api` (the router it is mounted on).
void add_console_routes(Router& router, const std::shared_ptr<AppState>& state, std::weak_ptr<Router> api);


Handler v1_console_status_handler(std::shared_ptr<AppState> state);
Handler v1_console_login_handler(std::shared_ptr<AppState> state);
Handler v1_console_setup_handler(std::shared_ptr<AppState> state);
Handler v1_console_recover_handler(std::shared_ptr<AppState> state);
Handler v1_console_logout_handler(std::shared_ptr<AppState> state);
Handler v1_console_me_handler(std::shared_ptr<AppState> state);
Handler v1_console_password_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
