#pragma once

#include <memory>
#include <string>

#include "http/http.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

struct AppState;

// Turns a following replica into a primary, once per process: a new log is made and hooked to
// every store before the read-only marks are cleared, so that no write escapes the replicas
// of this server; place.json is emptied, so that a restart with --replica-of starts over from
// a snapshot instead of applying records over stores that have gone their own way.
void promote_to_primary(AppState& state, const std::string& reason);

// A replica that follows its primary (not yet promoted).
bool following_primary(const AppState& state);

// The replica, primary or standalone report of GET /v1/replication.
json::JsonValue replication_status(AppState& state);

// On a following replica, refuses with 503 the paths of the engines that live only on the
// primary.
Service replica_path_layer(std::shared_ptr<AppState> state, Service inner);

}  // namespace tarvik::server
