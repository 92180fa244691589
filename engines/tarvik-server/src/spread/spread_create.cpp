#include "spread/spread_create.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "cluster/cluster_slot.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-mesh/node/proposal_failure.hpp"
#include "tarvik-spread/spread_creation.hpp"

namespace tarvik::server {

namespace {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SqlError refused(std::string message) { return SqlError{std::string(sqlstate::invalid_parameter_value), std::move(message)}; }
// A proposal's failure: 57P03 while the cluster could not take it now, else the refusal.
SqlError proposal_failed(std::string message) {
  if (mesh::is_not_ready(message)) return SqlError{kNotReadyState, std::move(message)};
  return refused(std::move(message));
}

}  // namespace

boost::asio::awaitable<SqlResult<std::optional<std::size_t>>> create_spread_database(std::shared_ptr<AppState> state,
                                                                                   std::string name) {
  namespace asio = boost::asio;
  auto node = cluster_node(*state);
  if (!node || node->is_stopped()) co_return std::nullopt;
  if (spread::eligible_member_ids(node->cluster_state()).size() < 2) co_return std::nullopt;
  const auto members = node->member_ids();
  if (members.empty()) co_return std::unexpected(refused("the cluster has no members yet"));
  mesh::SpreadDb layout = spread::new_database_layout(node->id(), members, now_ms());
  const std::size_t owners = spread::owner_count(layout);
  mesh::Command cmd{mesh::Command::Spread{name, std::move(layout)}};
  // The proposal runs on the member's own executor; this handler waits without blocking.
  auto outcome = co_await asio::co_spawn(node->runtime().executor, node->propose(std::move(cmd)), asio::use_awaitable);
  if (!outcome) co_return std::unexpected(proposal_failed(outcome.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 200; ++i) {
    if (node->spread_db(name)) co_return owners;
    timer.expires_after(std::chrono::milliseconds(25));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(refused("the cluster recorded the database, but this server has not heard yet; try again"));
}

boost::asio::awaitable<SqlResult<void>> unspread_database(std::shared_ptr<AppState> state, std::string name) {
  namespace asio = boost::asio;
  auto node = cluster_node(*state);
  if (!node || !node->spread_db(name)) co_return SqlResult<void>{};
  mesh::Command cmd{mesh::Command::Unspread{name}};
  auto outcome = co_await asio::co_spawn(node->runtime().executor, node->propose(std::move(cmd)), asio::use_awaitable);
  if (!outcome) co_return std::unexpected(proposal_failed(outcome.error()));
  state->cluster->spread_shares().remove(name);
  co_return SqlResult<void>{};
}

}  // namespace tarvik::server
