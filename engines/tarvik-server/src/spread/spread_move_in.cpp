#include "spread/spread_move_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cluster/cluster_slot.hpp"
#include "cluster/cluster_view_json.hpp"
#include "replication/promotion.hpp"
#include "runtime/log.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-spread/layout_installation.hpp"
#include "tarvik-spread/spread_creation.hpp"

namespace tarvik::server {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex making_mu;
std::multiset<std::string>& making() {
  static std::multiset<std::string> names;
  return names;
}

bool being_made(const std::string& name) {
  std::lock_guard lock(making_mu);
  return making().contains(name);
}

template <class Unit>
std::uint64_t since_epoch() {
  const auto n = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
std::uint64_t now_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t now_seconds() { return since_epoch<std::chrono::seconds>(); }

// The cluster can hold spread databases: a known leader, no membership change under way, and
// at least two members that are not draining online.
bool ready_for_spread(const mesh::ClusterStatus& status, const mesh::ClusterState& cluster) {
  if (!status.leader || status.change_pending) return false;
  std::size_t live = 0;
  for (auto id : spread::eligible_member_ids(cluster))
    for (const auto& m : status.members)
      if (m.member.id == id && m.online) ++live;
  return live >= 2;
}

// A proposal driven to its end from this plain thread, on the node's own runtime.
mesh::Outcome propose_blocking(mesh::Node& node, mesh::Command cmd) {
  auto done = boost::asio::co_spawn(node.runtime().executor, node.propose(std::move(cmd)), boost::asio::use_future);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::unexpected(std::string("the proposal did not finish in time"));
  return done.get();
}

// Up to 200 looks at this server's cluster state, 25 ms apart.
bool layout_seen(mesh::Node& node, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (node.spread_db(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// A file at `path` goes aside under "<name>.vell.old-<seconds>"; none is fine.
SqlResult<void> keep_aside(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::filesystem::rename(path, path.string() + ".old-" + std::to_string(now_seconds()), ec);
  if (ec) return std::unexpected(SqlError{std::string(sqlstate::io_error), ec.message()});
  return {};
}

}  // namespace

DatabaseBeingMade::DatabaseBeingMade(std::string name) : name_(std::move(name)) {
  std::lock_guard lock(making_mu);
  making().insert(name_);
}

DatabaseBeingMade::~DatabaseBeingMade() {
  std::lock_guard lock(making_mu);
  making().erase(making().find(name_));
}

void move_databases_in(AppState& state, const std::shared_ptr<mesh::Node>& node, SpreadMover& mover) {
  if (!state.cluster || !state.engine || following_primary(state)) return;
  if (!ready_for_spread(node->status(), node->cluster_state())) return;
  auto& shares = state.cluster->spread_shares();
  for (const auto& name : state.engine->database_names()) {
    // Asked before the cluster state: a creation that ends meanwhile has its layout applied
    // here by the time it lets go of the name.
    if (being_made(name)) continue;
    if (node->spread_db(name)) continue;
    auto db = state.engine->database(name);
    if (!db || core::commit_queue(**db).moved.load()) continue;
    if (mover.backing_off(name, Clock::now())) continue;

    std::optional<std::filesystem::path> written;
    mover.set_note(name, std::string(kMovingToTheCluster));
    auto attempt = [&]() -> SqlResult<void> {
      const auto path = TARVIK_TRY(shares.store_path(name));
      // A leftover of an earlier attempt is kept aside, never overwritten; the open share of
      // it, if any, is let go so that the next open reads the new file.
      TARVIK_TRY(keep_aside(path));
      shares.remove(name);
      written = path;
      // From here on the database refuses writes; the copy is taken under its writer slot.
      TARVIK_TRY((*db)->freeze_and_copy(path.string()));
      mesh::Command cmd{mesh::Command::Spread{name, spread::in_place_layout(node->id(), now_ms())}};
      auto proposed = propose_blocking(*node, std::move(cmd));
      // Recorded but not applied here yet counts as moved: the layout will come, and the copy
      // is what it stands for, so nothing is undone and requests wait for it.
      if (layout_seen(*node, name) || proposed) return {};
      return std::unexpected(SqlError{std::string(sqlstate::lock_not_available), proposed.error()});
    };
    auto ran = attempt();
    if (ran) {
      const mesh::ClusterView v = node->view();
      spread::apply_spread_layouts(v.state, v.commit_index, node->id(), shares,
                                   [&](const std::string& n, const mesh::SpreadDb& layout) {
                                     refresh_home_handle(state, *node, n, layout);
                                   });
      log_info("tarvik::spread", "spread " + name + ": moved to the cluster; its slots spread from here");
    } else {
      if (written) {
        // The local database serves again; the half-made copy goes aside, so that a layout
        // recorded late never opens it as the database's share.
        core::commit_queue(**db).moved.store(false);
        (void)keep_aside(*written);
      }
      log_warn("tarvik::spread", "spread " + name + ": could not move to the cluster: " + ran.error().message);
    }
    mover.set_note(name, "");
    mover.record_outcome(name, ran.has_value(), Clock::now());
  }
}

}  // namespace tarvik::server
