#include "spread/spread_layer.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "cluster/cluster_slot.hpp"
#include "runtime/log.hpp"
#include "spread/blocking_proposal.hpp"
#include "spread/forward_layer.hpp"
#include "spread/home_login.hpp"
#include "spread/spread_move_in.hpp"
#include "spread/spread_mover.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-mesh/node/spread_hooks.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "tarvik-spread/recovery.hpp"
#include "tarvik-spread/request_server.hpp"
#include "tarvik-spread/takeover.hpp"

namespace tarvik::server {

namespace {

// Every 3 s: the layouts, and the transactions a failure left prepared. Finding none costs a
// look at this member's own shares, so the rows a lost coordinator left held are freed within
// a turn of its entries growing stale, and those of a home that was out of reach within a turn
// of its return. It holds the server's state only for one turn, so it never keeps a stopping
// server alive.
void spread_thread_main(std::weak_ptr<AppState> weak, std::shared_ptr<mesh::Node> node) {
  pthread_setname_np(pthread_self(), "tarvik-spread");
  spread::ReturnTimes returns;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto state = weak.lock();
    if (!state || node->is_stopped() || !state->cluster) return;
    install_spread_layouts(*state, *node);
    state->cluster->spread_mover().pass(*state, node);
    {
      const std::uint64_t now = mesh::now_ms();
      for (const auto& m : node->status().members)
        if (m.member.id != node->id()) returns.observe(m.member.id, m.online, now);
    }
    // How long the home has been up and in reach without a break, as far as this member knows.
    const spread::UpFor up_for = [&node, &returns](mesh::MemberId id) -> std::optional<std::chrono::milliseconds> {
      const auto started = node->started_ms(id);
      const std::uint64_t now = mesh::now_ms();
      if (!started || *started > now) return std::nullopt;
      auto up = std::chrono::milliseconds(now - *started);
      if (auto back = returns.back_for(id, now)) up = std::min(up, *back + spread::kReturnSeenLate);
      return up;
    };
    spread::recover_stale_spread_transactions(node->cluster_state(), node->id(), spread::node_link(node),
                                              state->cluster->spread_shares(),
                                              [](const std::string& w) { log_warn("tarvik::spread", w); },
                                              spread::kStaleAfter, up_for);
  }
}

// Once a second while the member runs: the leader hands lost members' slots to their copies.
void takeover_thread_main(std::shared_ptr<mesh::Node> node) {
  pthread_setname_np(pthread_self(), "tarvik-takeover");
  spread::DownSince down_since;
  while (!node->is_stopped()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (node->is_stopped()) return;
    spread::takeover_pass(
        node->status(), node->cluster_state(), down_since, std::chrono::steady_clock::now(),
        [&](mesh::MemberId id) { return propose_blocking(*node, mesh::Command{mesh::Command::Promote{id}}); },
        [](const std::string& w) { log_warn("tarvik::spread", w); });
  }
}

}  // namespace

void register_spread_layer(const std::shared_ptr<AppState>& state, KeyDatabase key_database) {
  std::weak_ptr<AppState> weak = state;
  state->login_elsewhere = [weak](std::string_view front, const std::string& credential) -> std::optional<std::string> {
    auto app = weak.lock();
    if (!app) return std::nullopt;
    auto elsewhere = login_elsewhere(*app, front, credential);
    if (!elsewhere) return std::nullopt;
    return std::move(elsewhere->message);
  };
  mesh::set_spread_starter([weak, key_database](const std::shared_ptr<mesh::Node>& node) {
    auto st = weak.lock();
    if (!st || !st->cluster) return;
    st->cluster->spread_shares().set_directory(st->data_dir / "spread");
    hold_unsettled_move_ins(*st, *node);
    spread::install_distributed_commit();
    node->set_call_handler([weak, key_database](mesh::MemberId, std::string_view body) -> mesh::CallOutcome {
      auto app = weak.lock();
      if (!app || !app->cluster) return std::unexpected(std::string("the server is stopping"));
      auto* shares = &app->cluster->spread_shares();
      return spread::serve_spread_request(
          body, [shares](const std::string& db) { return shares->open(db); },
          [&app](const spread::Passed& p) { return receive_passed(*app, p); },
          [&app, key_database](const spread::req::Login& login) {
            return check_home_login(*app, login, key_database);
          });
    }, [weak](mesh::MemberId, std::string_view body) -> std::optional<mesh::CallOutcome> {
      auto app = weak.lock();
      if (!app || !app->cluster) return std::nullopt;
      auto* shares = &app->cluster->spread_shares();
      return spread::serve_spread_request_now(body, [shares](const std::string& db) { return shares->find_now(db); });
    });
    std::weak_ptr<mesh::Node> weak_node = node;
    node->set_on_change([weak, weak_node] {
      auto app = weak.lock();
      auto n = weak_node.lock();
      if (app && n) install_spread_layouts(*app, *n);
    });
    install_spread_layouts(*st, *node);
    try {
      std::thread(takeover_thread_main, node).detach();
      std::thread(spread_thread_main, weak, node).detach();
    } catch (const std::system_error&) {
      // A thread that cannot start is missing; layouts still arrive through the change hook.
    }
  });
}

}  // namespace tarvik::server
