#include "serve/cluster_member.hpp"

#include "api/api_handlers.hpp"

#include "cluster/cluster_slot.hpp"
#include "cluster/health_sampler.hpp"
#include "spread/spread_layer.hpp"
#include "cluster/mesh_options.hpp"
#include "kafka/kafka_credentials.hpp"
#include "redis/server_credentials.hpp"
#include "spread/spread_move_in.hpp"
#include "spread/spread_mover.hpp"
#include "runtime/log.hpp"
#include "replication/replication_state.hpp"
#include "runtime/runtime.hpp"

namespace tarvik::server {

std::expected<void, std::string> open_cluster_member(const std::shared_ptr<AppState>& state,
                                                    const ServeConfig& config, boost::asio::io_context& io) {
  auto settings = mesh_settings_from_args(state->data_dir, config.mesh_listen, config.mesh_public, config.public_url);
  if (!settings) return std::unexpected(settings.error());
  // Without a public address of its own, serve keeps the one the membership recorded (given
  // to join, or learnt by the cluster then); one given here is announced and recorded instead.
  auto identity = mesh::read_identity(state->data_dir);
  if (!settings->advertise && identity) settings->advertise = identity->meshAddr;
  // A read replica follows its primary's data and is never a member.
  const bool replica = state->replication_state && state->replication_state->replica;
  std::optional<mesh::MeshSettings> kept;
  if (!replica) kept = *settings;
  state->cluster = std::make_shared<ClusterSlot>(std::move(kept),
                                                 node_runtime(io.get_executor(), *state->blocking, state->connections),
                                                 std::make_shared<SpreadMover>(), std::make_shared<MoveIns>(),
                                                 drop_recorded_database);
  // The cache's and Kafka's own rules, for logins that other members pass on to this home.
  std::weak_ptr<AppState> weak = state;
  register_spread_layer(state, [weak](std::string_view front, const std::string& credential) -> std::optional<std::string> {
    auto app = weak.lock();
    if (!app || !app->engine) return std::nullopt;
    if (front == "kafka") return engine_kafka_credentials(*app->engine)(credential);
    auto login = check_cache_credential(ServerCredentials(weak), credential);
    if (!login) return std::nullopt;
    return std::move(login->database);
  });
  if (replica || !identity) return {};

  auto node = mesh::Node::open(*settings, state->cluster->runtime(), make_health_sampler(state->engine));
  if (!node) {
    log_error("tarvik::cluster", "cluster: could not start (" + node.error() + ")");
    return {};
  }
  mesh::start_spread_threads(*node);
  state->cluster->put(*node);
  log_info("tarvik::cluster", "cluster: this server is a member",
           {{"node", mesh::member_text((*node)->id())}, {"cluster", (*node)->identity().clusterId}});
  return {};
}

void stop_cluster_member(AppState& state) {
  if (!state.cluster) return;
  // The audit entries of spread reads answered before they were durable go in while the
  // links to the other members are still up.
  state.cluster->spread_shares().flush_audit(std::chrono::seconds(10));
  if (auto node = state.cluster->take()) node->shutdown();
}

}  // namespace tarvik::server
