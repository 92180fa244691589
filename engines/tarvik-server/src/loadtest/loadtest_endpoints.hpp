#pragma once

// The HTTP face of the built-in load test under "/v1/loadtest": the status, start, stop,
// users, the run log, the last report and the AI settings. Every endpoint is for the server
// admin (a server admin key or the console account) alone.

#include <memory>

#include "http/http.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

Handler loadtest_status_handler(std::shared_ptr<AppState> state);
Handler loadtest_start_handler(std::shared_ptr<AppState> state);
Handler loadtest_stop_handler(std::shared_ptr<AppState> state);
Handler loadtest_users_handler(std::shared_ptr<AppState> state);
Handler loadtest_log_handler(std::shared_ptr<AppState> state);
Handler loadtest_report_handler(std::shared_ptr<AppState> state);
Handler loadtest_ai_put_handler(std::shared_ptr<AppState> state);
Handler loadtest_ai_delete_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
