#include "spread/spread_create.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "cluster/cluster_slot.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "spread/spread_lookup.hpp"
#include "spread/spread_move_in.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-mesh/node/proposal_failure.hpp"
#include "tarvik-spread/spread_creation.hpp"
#include "tarvik-storage/engine.hpp"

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

void hold_open_creation(AppState& state, const std::string& name, std::uint64_t rid, std::uint64_t created_ms) {
  if (!state.cluster || !state.engine) return;
  auto path = state.cluster->spread_shares().store_path(name);
  auto db = state.engine->database(name);
  SqlResult<void> held = std::unexpected(SqlError{std::string(sqlstate::internal_error), "the database is gone"});
  if (!path) held = std::unexpected(path.error());
  else if (db) held = state.cluster->move_ins().hold(**db, name, *path, rid, created_ms);
  if (!held)
    log_warn("tarvik::spread", "spread " + name + ": whether the cluster recorded it is not known, and its writes " +
                                   "could not be held: " + held.error().message);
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
  const std::uint64_t created_ms = now_ms();
  mesh::SpreadDb layout = spread::new_database_layout(node->id(), members, created_ms);
  const std::size_t owners = spread::owner_count(layout);
  mesh::Command cmd{mesh::Command::Spread{name, std::move(layout)}};
  const std::uint64_t rid = mesh::random_u64();
  // The proposal runs on the member's own executor; this handler waits without blocking.
  auto outcome =
      co_await asio::co_spawn(node->runtime().executor, node->propose_with_rid(rid, std::move(cmd)), asio::use_awaitable);
  if (!outcome) {
    // Not taken now is not refused: the entry may sit in a log and be applied once a majority
    // is back, and its layout would then hide the local database. Its writes wait for the
    // cluster's word, settled under the same request id as a move-in is.
    if (mesh::is_not_ready(outcome.error())) hold_open_creation(*state, name, rid, created_ms);
    co_return std::unexpected(proposal_failed(outcome.error()));
  }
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
  if (!node) co_return SqlResult<void>{};
  auto& drops = state->cluster->move_ins();
  // The proposal runs on the member's own executor; this handler waits without blocking. The
  // command is named in a plain function, not a temporary inside a co_await: g++ 12 destroys
  // such temporaries twice, and the heap that breaks hangs a runtime thread at its exit.
  auto propose = [&node, &name](std::uint64_t rid) {
    mesh::Command cmd{mesh::Command::Unspread{name}};
    return asio::co_spawn(node->runtime().executor, node->propose_with_rid(rid, std::move(cmd)), asio::use_awaitable);
  };
  // A drop asked again while an earlier one is held goes under the earlier one's request id:
  // the cluster applies it once, whichever copy arrives first.
  if (auto rid = drops.held_drop(name)) {
    const mesh::Outcome asked = co_await propose(*rid);
    if (!asked && mesh::is_not_ready(asked.error())) co_return std::unexpected(proposal_failed(asked.error()));
    const MoveInCluster cluster = node_move_in_cluster(node);
    const DropStep step = co_await on_blocking_pool(*state->blocking, [&] { return drops.drop_outcome(name, cluster, asked); });
    if (step.end == DropEnd::not_known) co_return std::unexpected(SqlError{std::string(kNotReadyState), step.why});
    if (step.end == DropEnd::dropped) {
      state->cluster->spread_shares().remove(name);
      co_return SqlResult<void>{};
    }
    // Never recorded: this request drops it afresh.
  }
  const auto layout = node->spread_db(name);
  // A database whose own spread has no known outcome yet may still be given a layout homed
  // here; dropped now, that layout would stand for a database this server no longer has.
  if (!layout && drops.unsettled(name))
    co_return std::unexpected(SqlError{std::string(kNotReadyState), std::string(kSpreadNotKnown)});
  if (!layout) co_return SqlResult<void>{};
  const std::uint64_t rid = mesh::random_u64();
  auto outcome = co_await propose(rid);
  if (!outcome) {
    // Not taken now is not refused: the entry may sit in a log and be applied once a majority
    // is back, and the local record, which holds none of the rows, would then answer for the
    // name. So the database is held until the cluster tells.
    if (mesh::is_not_ready(outcome.error())) {
      auto path = state->cluster->spread_shares().store_path(name);
      if (!path)
        log_warn("tarvik::spread", "spread " + name + ": whether its drop was recorded is not known, and it could " +
                                       "not be held: " + path.error().message);
      else if (auto held = drops.hold_drop(name, *path, rid, layout->created_ms); !held)
        log_warn("tarvik::spread", "spread " + name + ": whether its drop was recorded is not known; it is held, " +
                                       "but a restart would not know: " + held.error().message);
    }
    co_return std::unexpected(proposal_failed(outcome.error()));
  }
  state->cluster->spread_shares().remove(name);
  co_return SqlResult<void>{};
}

}  // namespace tarvik::server
