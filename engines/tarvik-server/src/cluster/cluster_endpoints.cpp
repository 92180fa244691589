#include "cluster/cluster_endpoints.hpp"

#include <charconv>

#include "access/access.hpp"
#include "access/caller.hpp"
#include "cluster/cluster_slot.hpp"
#include "cluster/cluster_view_json.hpp"
#include "cluster/mesh_options.hpp"
#include "http/error_note.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-mesh/node/proposal_failure.hpp"

namespace tarvik::server {

asio::awaitable<std::expected<void, ErrorNote>> require_cluster_admin(std::shared_ptr<AppState> state,
                                                                     const Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  co_return require_server_admin(*caller);
}

namespace {

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> member_id_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Handler remove_member_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // The id is read before anything else: a path that names no member id is refused even
    // without a credential.
    auto id = member_id_of(req.params.at("id"));
    if (!id)
      co_return error_note_response(
          {"the member id in the path must be an unsigned decimal number", sqlstate::invalid_text_representation});
    if (auto ok = co_await require_cluster_admin(state, req); !ok) co_return error_note_response(ok.error());
    auto node = cluster_node(*state);
    if (!node) co_return error_note_response({"this server is not in a cluster", sqlstate::invalid_parameter_value});
    // Decided on a copy; the leader checks again against the state it applies to.
    const mesh::ClusterState cluster = node->cluster_state();
    bool holds_data = false;
    for (const auto& [name, db] : cluster.spread) holds_data = holds_data || spread_involves(db, *id);
    // A voter whose going would leave the voters that stay short of a majority drains first,
    // data or not: the drain hands its vote to a member that stays, and its Leave comes after.
    // Once a Leave is applied the others refuse the member's frames, so a vote it still held
    // would be gone with it and the cluster would never elect a leader again.
    const mesh::ClusterView view = node->view();
    if (view.voters.contains(*id)) {
      std::size_t staying = 0;
      for (mesh::MemberId v : view.voters)
        staying += v != *id && cluster.members.contains(v) && !cluster.draining.contains(v);
      holds_data = holds_data || staying < view.voters.size() / 2 + 1;
    }
    mesh::Command cmd;
    if (holds_data)
      cmd.value = mesh::Command::Drain{*id};
    else
      cmd.value = mesh::Command::Leave{*id};
    auto outcome = co_await node->propose(std::move(cmd));
    // A cluster that could not take the proposal now is not the request's fault: the not-ready
    // answer (503 with Retry-After); a refusal (no such member, the last server) stays 400.
    if (!outcome)
      co_return error_note_response({outcome.error(), mesh::is_not_ready(outcome.error())
                                                          ? std::string(not_ready_note().code)
                                                          : std::string(sqlstate::invalid_parameter_value)});
    co_return json_reply(http::status::ok,
                         std::string(holds_data ? "{\"draining\":" : "{\"removed\":") + std::to_string(*id) + "}");
  };
}

}  // namespace tarvik::server
