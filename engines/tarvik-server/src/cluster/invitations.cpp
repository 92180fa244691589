#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cluster/build_handover.hpp"
#include "cluster/cluster_endpoints.hpp"
#include "cluster/cluster_slot.hpp"
#include "cluster/health_sampler.hpp"
#include "cluster/install_command.hpp"
#include "access/crypto.hpp"
#include "http/error_note.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/state/invitation_text.hpp"

namespace tarvik::server {

namespace {

constexpr std::uint64_t kDefaultTtlMinutes = 60;

// "ttlMinutes" when it is a non-negative integer, clamped to 5..1440; 60 otherwise.
std::uint64_t ttl_minutes_of(const json::JsonValue& body) {
  const json::JsonValue* ttl = body.is_object() ? body.as_object().find("ttlMinutes") : nullptr;
  if (!ttl || ttl->kind() != json::JsonValue::Kind::U64) return kDefaultTtlMinutes;
  return std::clamp<std::uint64_t>(ttl->as_u64(), 5, 1440);
}

struct Started {
  std::shared_ptr<mesh::Node> node;
  bool created = false;
  std::string error;
};

// Under the slot's creation lock from the look at the slot to the new member's place in it:
// a first invitation that arrives while another one starts the cluster waits, then finds the
// member and only invites into it.
Started start_or_find_cluster(AppState& state) {
  ClusterSlot& slot = *state.cluster;
  std::lock_guard lock(slot.creation());
  if (auto node = slot.node()) return {node, false, {}};
  auto made = mesh::create_cluster(*slot.settings(), slot.runtime(), make_health_sampler(state.engine));
  if (!made) return {nullptr, false, made.error()};
  log_info("tarvik::cluster", "cluster: started a new cluster with this server", {{"node", mesh::member_text((*made)->id())}});
  mesh::start_spread_threads(*made);
  slot.put(*made);
  return {*made, true, {}};
}

// The new member elects itself within a few ticks; the Invite proposal waits for a leader
// anyway, so running out of checks is not a failure.
asio::awaitable<void> wait_until_usable(const std::shared_ptr<mesh::Node>& node) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 100; ++i) {
    auto s = node->status();
    if (s.leader && !s.cluster_id.empty()) co_return;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::optional<std::string> header_text(const Request& req, std::string_view name) {
  auto v = req.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::string("\x01");  // unreadable: fails the check
  return std::string(*v);
}

}  // namespace

Handler create_invitation_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto ok = co_await require_cluster_admin(state, req); !ok) co_return error_note_response(ok.error());
    if (!state->cluster || !state->cluster->settings())
      co_return error_note_response({"a read replica cannot start or grow a cluster", sqlstate::read_only_sql_transaction});
    std::uint64_t ttl = kDefaultTtlMinutes;
    if (!req.body.empty()) {
      auto body = json::parse_json_value(req.body);
      if (!body)
        co_return error_note_response({"invalid request body: " + body.error().to_string(), sqlstate::protocol_violation});
      ttl = ttl_minutes_of(*body);
    }

    auto node = cluster_node(*state);
    if (!node) {
      auto job = [state] { return start_or_find_cluster(*state); };
      Started started = co_await on_blocking_pool(*state->blocking, std::move(job));
      // Making the cluster's authority, its store or its listener failed here: not the request's fault.
      if (!started.node) co_return error_note_response({started.error, sqlstate::internal_error});
      node = started.node;
      if (started.created) co_await wait_until_usable(node);
    }

    const std::string token = mesh::random_hex(24);
    const std::uint64_t now = mesh::now_ms();
    const std::uint64_t expires = now + ttl * 60'000;
    mesh::Command invite;
    invite.value = mesh::Command::Invite{mesh::sha256_hex(token), now, expires};
    auto proposed = co_await node->propose(std::move(invite));
    // An invitation is always applied once committed, so a failure is the cluster not being
    // ready (no leader yet, no majority, a leader change, a stop): the not-ready answer (503
    // with Retry-After), worth asking again, with the reason.
    if (!proposed) co_return error_note_response({proposed.error(), not_ready_note().code});

    mesh::Invitation inv;
    auto [addresses, cluster_id] = node->member_addresses();
    const std::string mine = node->mesh_addr();
    inv.mesh.push_back(mine);
    for (std::string& addr : addresses)
      if (addr != mine) inv.mesh.push_back(std::move(addr));
    inv.cluster = std::move(cluster_id);
    auto ca = mesh::cert_sha256(node->identity().caCertPem);
    if (!ca) co_return error_note_response({ca.error(), sqlstate::internal_error});  // this member's own authority
    inv.ca = *ca;
    inv.token = token;
    inv.api = node->settings().api_url;
    inv.expiresMs = expires;
    auto digest_job = [] { return own_build_sha256(); };
    inv.bin = co_await on_blocking_pool(*state->blocking, std::move(digest_job));
    inv.arch = "x86_64";
    const std::string link = mesh::encode_invitation(inv);

    auto base = install_base_url({state->public_url, header_text(req, "x-forwarded-host"), header_text(req, "host"),
                                  header_text(req, "x-forwarded-proto"), state->http_tls});
    json::JsonWriter w;
    w.begin_object();
    w.key("command");
    if (base)
      w.string(install_command_text(*base, sha256_hex(installer_script()), link));
    else
      w.null();
    w.key("expiresAt");
    w.string(values::format_timestamp(static_cast<std::int64_t>(expires) * 1000));
    w.key("joinCommand");
    w.string("sudo tarvik join '" + link + "'");
    w.key("link");
    w.string(link);
    w.key("meshAddresses");
    w.begin_array();
    for (const auto& a : inv.mesh) w.string(a);
    w.end_array();
    w.end_object();
    co_return json_reply(http::status::ok, std::move(w).take());
  };
}

}  // namespace tarvik::server
