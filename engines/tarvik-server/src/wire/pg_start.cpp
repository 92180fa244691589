#include "wire/pg_start.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "app_state.hpp"

namespace tarvik::server {

void start_pg_listener(asio::io_context& io, const AppState& state, std::shared_ptr<ProtocolTls> tls) {
  if (!state.pg_listen || !state.engine || !state.blocking) return;
  auto ctx = std::make_shared<PgServerContext>();
  ctx->engine = state.engine;
  ctx->pool = state.blocking;
  ctx->tx_idle = state.tx_idle;
  ctx->tls = std::move(tls);
  ctx->process_id = static_cast<std::int32_t>(::getpid());
  asio::co_spawn(io, pg_listener(*state.pg_listen, std::move(ctx)), [](std::exception_ptr) {});
}

}  // namespace tarvik::server
