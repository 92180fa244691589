#pragma once

// Registers the spread layer with the mesh: when this server's member starts (at serve, or
// when a first invitation starts a cluster), the member answers other members' requests on
// this server's shares, and spread commits run through the distributed commit.

#include <memory>

#include "runtime/app_state.hpp"
#include "spread/home_login.hpp"

namespace tarvik::server {

// `key_database` gives the homes' answer to cache and Kafka logins that reach other members.
void register_spread_layer(const std::shared_ptr<AppState>& state, KeyDatabase key_database);

}  // namespace tarvik::server
