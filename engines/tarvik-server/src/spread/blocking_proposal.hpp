#pragma once

// Proposals made from plain threads (the mover, the takeover pass, the move-ins), driven to
// their end on the node's own runtime while the thread waits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include "tarvik-mesh/node/node.hpp"

namespace tarvik::server {

// Waits up to `limit` for `work`, run on `ex`. A runtime that ends before the work does (the
// member is stopping) drops the work unfinished, and the waiting thread is told so as of any
// failed proposal, rather than the process ending on the broken promise.
template <class Executor>
mesh::Outcome finish_blocking(const Executor& ex, boost::asio::awaitable<mesh::Outcome> work,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto done = boost::asio::co_spawn(ex, std::move(work), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready)
    return std::unexpected(std::string("the proposal did not finish in time"));
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the member stopped before the proposal finished"));
  }
}

inline mesh::Outcome propose_blocking(mesh::Node& node, mesh::Command cmd) {
  return finish_blocking(node.runtime().executor, node.propose(std::move(cmd)));
}

// Under a chosen request id, so that asking again cannot apply the command twice.
inline mesh::Outcome propose_blocking(mesh::Node& node, std::uint64_t rid, mesh::Command cmd) {
  return finish_blocking(node.runtime().executor, node.propose_with_rid(rid, std::move(cmd)));
}

}  // namespace tarvik::server
