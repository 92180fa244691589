#pragma once

// The HTTP and WebSocket endpoints of the streams and consumer groups of a database, under
// "/v1" (the credential's database) and "/v1/db/{db}". Every one needs an admin credential
// with no run-as in force.

#include <memory>

#include "runtime/app_state.hpp"
#include "http/http.hpp"

namespace tarvik::server {

// Topics: {p}/streams, {p}/streams/{name}, .../offsets, .../compact, .../trim.
Handler list_streams_handler(std::shared_ptr<AppState> state);
Handler create_stream_handler(std::shared_ptr<AppState> state);
Handler alter_stream_handler(std::shared_ptr<AppState> state);
Handler delete_stream_handler(std::shared_ptr<AppState> state);
Handler stream_offsets_handler(std::shared_ptr<AppState> state);
Handler compact_stream_handler(std::shared_ptr<AppState> state);
Handler trim_stream_handler(std::shared_ptr<AppState> state);

// Records: POST and GET {p}/streams/{name}.
Handler publish_records_handler(std::shared_ptr<AppState> state);
Handler read_records_handler(std::shared_ptr<AppState> state);

// Group membership: {p}/groups/{group}/join, heartbeat, leave, commit.
Handler group_join_handler(std::shared_ptr<AppState> state);
Handler group_heartbeat_handler(std::shared_ptr<AppState> state);
Handler group_leave_handler(std::shared_ptr<AppState> state);
Handler group_commit_handler(std::shared_ptr<AppState> state);

// Group administration: {p}/groups, {p}/groups/{group}, {p}/groups/{group}/offsets.
Handler list_groups_handler(std::shared_ptr<AppState> state);
Handler get_group_handler(std::shared_ptr<AppState> state);
Handler delete_group_handler(std::shared_ptr<AppState> state);
Handler group_offsets_handler(std::shared_ptr<AppState> state);

// Per-stream delivery: {p}/streams/{name}/groups/{group}, .../next, .../ack, .../nack.
Handler stream_group_handler(std::shared_ptr<AppState> state);
Handler delete_stream_group_handler(std::shared_ptr<AppState> state);
Handler stream_next_handler(std::shared_ptr<AppState> state);
Handler stream_ack_handler(std::shared_ptr<AppState> state);
Handler stream_nack_handler(std::shared_ptr<AppState> state);

// WebSockets: /v1/db/{db}/changes/ws and /v1/db/{db}/streams/{name}/ws.
Handler changes_ws_handler(std::shared_ptr<AppState> state);
Handler stream_ws_handler(std::shared_ptr<AppState> state);

}  // namespace tarvik::server
