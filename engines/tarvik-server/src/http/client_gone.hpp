#pragma once

// Whether the peer of a connection has closed its end, asked while one of its statements runs
// and nothing else reads the socket: a statement whose client went away stops instead of
// running to its end.

#include <cstdint>
#include <functional>
#include <type_traits>

#include "runtime/runtime.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"

namespace tarvik::server {

// A look at the socket without taking anything from it: bytes waiting (a pipelined request)
// mean the client is still there; an orderly close or a reset mean it is gone.
std::function<bool()> client_gone_check(int fd);

// Runs engine work that executes a client's statements on the blocking pool, so that they stop
// at their next batch of rows (57014) once `client_gone` (empty: never asked) says so, or once
// `limit_ms` (the server's statement_timeout; 0: none) has passed since the work began.
template <class F>
auto on_pool_for_client(BlockingPool& pool, std::function<bool()> client_gone, std::int64_t limit_ms, F work)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  auto guarded = [check = std::move(client_gone), limit_ms, work = std::move(work)]() mutable {
    core::StatementInterrupt interrupt(std::move(check));
    interrupt.limit_to(limit_ms);
    core::InterruptScope scope(&interrupt);
    return work();
  };
  co_return co_await on_blocking_pool(pool, std::move(guarded));
}

}  // namespace tarvik::server
