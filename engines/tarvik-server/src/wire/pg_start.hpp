#pragma once

// serve's start call for the PostgreSQL listener.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "wire/pg_listener.hpp"

namespace tarvik::server {

struct AppState;

// Spawns the listener on the address of `--pg-listen` when one was given; the state's engine,
// blocking pool and idle-transaction limit serve every session.
void start_pg_listener(asio::io_context& io, AppState& state, std::shared_ptr<ProtocolTls> tls);

}  // namespace tarvik::server
