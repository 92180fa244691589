/*
 * Reports whether this server acts as a replica, a primary or on its own, and carries out the
 * one-way change from replica to primary. The replica's promoted flag steers all of it: while it
 * is false, the status describes the follower and the path layer refuses some routes; once it is
 * true, the status comes from the serving log and requests pass through. The replica state stays
 * in place after promotion, so its presence alone does not mean that the server still follows.
 */
#include "replication/promotion.hpp"

#include "http/console_proxy_target.hpp"

#include "runtime/app_state.hpp"
#include "runtime/log.hpp"
#include "replication/place.hpp"
#include "replication/replication_state.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

constexpr auto promoted_timeout = std::chrono::seconds(10);

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  // A negative duration would become a huge number in the unsigned cast, so it counts as 0. Other
  // values are cut down to whole seconds: 1.9 s gives 1.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

json::JsonValue replica_report(ReplicaState& r) {
  // One lock covers the whole report, so that position, run, error and contact time belong to the
  // same moment.
  std::lock_guard lock(r.mu);
  json::JsonObject o;
  o.set("appliedLsn", json::JsonValue(r.applied_lsn));
  o.set("connected", json::JsonValue(r.connected));
  o.set("error", r.last_error ? json::JsonValue(*r.last_error) : json::JsonValue(nullptr));
  o.set("failoverAfterSeconds", r.failover_after_seconds
                                    ? json::JsonValue(static_cast<std::uint64_t>(*r.failover_after_seconds))
                                    : json::JsonValue(nullptr));
  o.set("primary", json::JsonValue(r.primary));
  o.set("resyncs", json::JsonValue(r.resyncs));
  o.set("role", json::JsonValue("replica"));
  o.set("run", json::JsonValue(r.run));
  o.set("secondsSinceContact", r.last_contact ? json::JsonValue(whole_seconds(ReplicaState::Clock::now() -
                                                                              *r.last_contact))
                                              : json::JsonValue(nullptr));
  return json::JsonValue(std::move(o));
}

json::JsonValue primary_report(const ReplicationLog& log, bool promoted) {
  const std::uint64_t last = log.last_lsn();
  json::JsonValue::Array replicas;
  for (const ReplicaInfo& r : log.replicas()) {
    json::JsonObject e;
    e.set("address", json::JsonValue(r.address));
    e.set("appliedLsn", json::JsonValue(r.acknowledged));
    // The last LSN was read before the list of replicas, so a replica may have acknowledged a
    // later record by now. The comparison keeps the unsigned subtraction from wrapping: with last
    // 100, an acknowledged 97 gives 3 and an acknowledged 102 gives 0.
    e.set("behind", json::JsonValue(last > r.acknowledged ? last - r.acknowledged : 0));
    // A replica silent for 60 seconds or more is reported as disconnected, even while the log
    // still counts it as connected.
    e.set("connected", json::JsonValue(r.connected && r.seconds_since_contact < 60));
    e.set("id", json::JsonValue(r.id));
    e.set("secondsSinceContact", json::JsonValue(r.seconds_since_contact));
    replicas.push_back(json::JsonValue(std::move(e)));
  }
  json::JsonObject o;
  o.set("lastLsn", json::JsonValue(last));
  o.set("promoted", json::JsonValue(promoted));
  o.set("replicas", json::JsonValue(std::move(replicas)));
  o.set("role", json::JsonValue("primary"));
  o.set("run", json::JsonValue(log.run_id()));
  o.set("synchronousReplicas", json::JsonValue(log.synchronous_replicas()));
  o.set("synchronousTimeouts", json::JsonValue(log.synchronous_timeouts()));
  return json::JsonValue(std::move(o));
}

}  // namespace

bool following_primary(const AppState& state) {
  return state.replication_state && state.replication_state->replica &&
         !state.replication_state->replica->promoted.load();
}

void promote_to_primary(AppState& state, const std::string& reason) {
  if (!state.replication_state || !state.engine) return;
  ReplicationState& repl = *state.replication_state;
  if (!repl.replica) return;
  // Held from before the flag changes until the position is emptied, so that whoever applies
  // records under this mutex meets either a replica or a finished promotion, not a state in
  // between.
  std::unique_lock applying(repl.replica->apply_mu);
  // A promotion can be asked for more than once. The exchange lets the first caller through, and
  // later ones return with nothing changed.
  if (repl.replica->promoted.exchange(true)) return;
  repl.install_log(*state.engine, 0, promoted_timeout);
  state.engine->set_replica(false);
  // An empty run matches no primary's run id, so the old position cannot be taken up again.
  save_place(state.data_dir, "", 0);
  applying.unlock();
  log_warn("tarvik::replication", "replication: promoted to primary; this server now takes writes",
           {{"reason", reason}, {"primary", repl.replica->primary}});
  // Called after apply_mu is released, so the hook may take that mutex itself.
  if (repl.after_promotion) repl.after_promotion();
}

json::JsonValue replication_status(AppState& state) {
  if (following_primary(state)) return replica_report(*state.replication_state->replica);
  if (state.replication_state)
    if (auto log = state.replication_state->serving_log())
      return primary_report(*log, state.replication_state->replica != nullptr);
  json::JsonObject o;
  o.set("role", json::JsonValue("standalone"));
  return json::JsonValue(std::move(o));
}

Service replica_path_layer(std::shared_ptr<AppState> state, Service inner) {
  return [state = std::move(state), inner = std::move(inner)](Request& req) -> asio::awaitable<Reply> {
    // The console's proxy reaches the same routes under "/api/tarvik/": it is refused alike.
    std::optional<std::string> path = req.path;
    if (req.path.starts_with("/api/")) path = console_proxy_target(req.path);
    // The role is looked up for each request, so the refusals end with the promotion without this
    // layer being built again.
    if (following_primary(*state) && path) {
      for (std::string_view part : {"/cache", "/streams", "/groups", "/buckets", "/objects", "/migrations", "/s3", "/o/"})
        if (path->find(part) != std::string::npos)
          co_return json_reply(http::status::service_unavailable,
                               R"({"error":{"code":"25006","message":"this server is a read replica of SQL )"
                               R"(databases; caches, streams, objects and migrations are served by the primary"}})");
    }
    co_return co_await inner(req);
  };
}

}  // namespace tarvik::server
