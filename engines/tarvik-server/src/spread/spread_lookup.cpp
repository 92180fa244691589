#include "spread/spread_lookup.hpp"

#include "cluster/cluster_slot.hpp"
#include "spread/commit_events.hpp"
#include "spread/spread_move_in.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-spread/layout_installation.hpp"
#include "tarvik-spread/remote_member.hpp"
#include "tarvik-spread/shard_reader.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

namespace tarvik::server {

namespace {

spread::SpreadStores::ReaderFactory reader_for(AppState& state, const std::shared_ptr<mesh::Node>& node,
                                       const std::string& name, const mesh::SpreadDb& layout) {
  return [&state, node, name, layout]() -> SqlResult<std::shared_ptr<const ShardReader>> {
    return spread::build_shard_reader(spread::node_link(node), node->id(), state.cluster->spread_shares(), name, layout);
  };
}

}  // namespace

bool spread_unknown_yet(AppState& state, const mesh::Node& node, const std::string& name) {
  if (node.caught_up()) return false;
  if (node.spread_db(name)) return true;
  if (auto local = state.engine->database(name); local && core::commit_queue(**local).moved.load()) return true;
  // A share on disk: this member held part of the database when it stopped (its home keeps
  // slot 0, and a move-in writes the home's share before the layout is proposed).
  if (name.empty() || name.find('/') != std::string::npos || name.starts_with('.')) return false;
  std::error_code ec;
  return std::filesystem::exists(state.data_dir / "spread" / (name + ".vell"), ec);
}

SqlResult<std::shared_ptr<core::SpreadDatabase>> lookup_spread_database(AppState& state, const std::string& name) {
  auto node = cluster_node(state);
  if (!node) return nullptr;
  // Neither its rows, which may be gone, nor the local record, which holds none of them.
  if (state.cluster->move_ins().held_drop(name))
    return std::unexpected(SqlError{std::string(kNotReadyState), std::string(kDropNotKnown)});
  if (spread_unknown_yet(state, *node, name)) {
    const auto end = std::chrono::steady_clock::now() + kReadyWait;
    while (!node->caught_up() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!node->caught_up()) return std::unexpected(SqlError{std::string(kNotReadyState), std::string(kStartingUp)});
  }
  auto layout = node->spread_db(name);
  if (!layout) {
    // A local database moving into the cluster refuses writes from the copy's start; its
    // requests wait for the spread layout instead, the thread blocked, up to 30 s.
    auto local = state.engine->database(name);
    if (!local || !core::commit_queue(**local).moved.load()) return nullptr;
    for (int i = 0; i < 1200 && !layout; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      layout = node->spread_db(name);
    }
    if (!layout)
      return std::unexpected(
          SqlError{std::string(sqlstate::serialization_failure), "the database is moving to the cluster; run again"});
  }
  if (layout->home != node->id()) {
    std::string where;
    for (const auto& m : node->status().members)
      if (m.member.id == layout->home) where = m.member.api_url ? *m.member.api_url : m.member.name;
    return std::unexpected(SqlError{std::string(sqlstate::invalid_parameter_value),
                                    "\"" + name + "\" is spread over the cluster and runs on its home server (" + where +
                                        "); connect there"});
  }
  auto& shares = state.cluster->spread_shares();
  return shares.home_handle(
      name, layout->version, reader_for(state, node, name, *layout),
      [&](std::shared_ptr<const ShardReader> reader) -> SqlResult<std::shared_ptr<core::SpreadDatabase>> {
        // The home keeps the database's local record of the same name (its cipher and its
        // change listeners); appends to "changes" wake those listeners.
        auto local = TARVIK_TRY(state.engine->database(name));
        auto share = TARVIK_TRY(shares.open(name));
        std::weak_ptr<Database> weak_local = local;
        share->set_append_listener([weak_local](const std::string& tree, std::uint64_t last) {
          if (tree != "changes") return;
          if (auto db = weak_local.lock()) db->notify_hub().notify(last);
        });
        auto handle = core::SpreadDatabase::make(std::move(reader), local->cipher(), state.engine->statement_engine());
        handle->set_observer(commit_events_observer(name, state.self().value_or(std::weak_ptr<AppState>()), node));
        return handle;
      });
}

std::expected<std::uint64_t, std::string> spread_key_count(AppState& state, const std::shared_ptr<mesh::Node>& node,
                                                           const std::string& name, mesh::MemberId id) {
  if (id == node->id()) {
    auto share = state.cluster->spread_shares().open(name);
    if (!share) return std::unexpected(share.error().message);
    auto counts = (*share)->key_counts();
    if (!counts) return std::unexpected(counts.error().message);
    std::uint64_t total = 0;
    for (auto n : *counts) total += n;
    return total;
  }
  spread::RemoteMember remote(std::nullopt, name, spread::node_link(node), id);
  auto n = remote.count();
  if (!n) return std::unexpected(n.error().message);
  return *n;
}

void refresh_home_handle(AppState& state, mesh::Node& node, const std::string& name, const mesh::SpreadDb& layout) {
  if (!state.cluster) return;
  auto kept = state.cluster->spread_shares().kept_handle(name);
  if (!kept || kept->first == layout.version) return;
  (void)state.cluster->spread_shares().home_handle(name, layout.version,
                                                   reader_for(state, node.shared_from_this(), name, layout), nullptr);
}

void install_spread_layouts(AppState& state, mesh::Node& node) {
  if (!state.cluster) return;
  // Only the layouts are read: a copy of the whole view would take every open invitation
  // along, with each change the cluster applies.
  auto [layouts, commit_index] = node.spread_layouts();
  mesh::ClusterState v;
  v.spread = std::move(layouts);
  spread::apply_spread_layouts(v, commit_index, node.id(), state.cluster->spread_shares(),
                               [&](const std::string& name, const mesh::SpreadDb& layout) {
                                 refresh_home_handle(state, node, name, layout);
                               });
}

}  // namespace tarvik::server
