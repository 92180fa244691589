/*
 * Answers two read-only cluster queries as JSON. Both handlers check for cluster admin rights
 * first, then look up this server's node, and treat having no node as a normal 200 answer rather
 * than an error. Status is put together on the request's own coroutine, while the holders' list
 * moves to the blocking pool because it waits on other members.
 */
#include "spread/cluster_view_endpoints.hpp"

#include "cluster/cluster_endpoints.hpp"
#include "cluster/cluster_slot.hpp"
#include "cluster/cluster_view_json.hpp"
#include "cluster/mesh_options.hpp"
#include "runtime/runtime.hpp"
#include "spread/spread_lookup.hpp"
#include "spread/spread_mover.hpp"

namespace tarvik::server {

Handler cluster_status_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto ok = co_await require_cluster_admin(state, req); !ok) co_return error_note_response(ok.error());
    auto node = cluster_node(*state);
    if (!node) {
      // True only when the cluster slot exists and has settings, so the answer can tell a server
      // that has them from one that does not.
      const bool available = state->cluster && state->cluster->settings().has_value();
      co_return json_reply(http::status::ok, outside_cluster_json(available, server_name()));
    }
    const auto status = node->status();
    const auto cluster = node->cluster_state();
    co_return json_reply(http::status::ok, cluster_answer_json(status, cluster, node->mesh_addr(),
                                                               state->cluster->spread_mover().notes()));
  };
}

Handler cluster_databases_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto ok = co_await require_cluster_admin(state, req); !ok) co_return error_note_response(ok.error());
    auto node = cluster_node(*state);
    // Keeps the "databases" key with an empty list, so a client can parse the reply the same way
    // in or out of a cluster.
    if (!node) co_return json_reply(http::status::ok, "{\"databases\":[]}");
    // Each holder is asked for its key count: calls to other members, on a blocking thread.
    auto job = [state, node] {
      return database_holders_json(node->cluster_state(), [&](const std::string& db, mesh::MemberId id) {
        return spread_key_count(*state, node, db, id);
      });
    };
    co_return json_reply(http::status::ok, co_await on_blocking_pool(*state->blocking, std::move(job)));
  };
}

}  // namespace tarvik::server
