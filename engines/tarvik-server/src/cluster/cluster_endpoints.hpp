#pragma once

// The cluster section of the HTTP API: removing a member, invitations (the first one starts the cluster), the
// running executable for invited servers and the installer script.

#include <memory>

#include "runtime/app_state.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"

namespace tarvik::server {

// The console account or a server admin key, never under run-as.
asio::awaitable<std::expected<void, ErrorNote>> require_cluster_admin(std::shared_ptr<AppState> state,
                                                                     const Request& req);

Handler remove_member_handler(std::shared_ptr<AppState> state);
Handler create_invitation_handler(std::shared_ptr<AppState> state);
Handler cluster_binary_handler(std::shared_ptr<AppState> state);
Handler installer_script_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
