#include "replication/promotion.hpp"

#include "app_state.hpp"
#include "log.hpp"
#include "replication/place.hpp"
#include "replication/replication_state.hpp"
#include "tarvik-core/storage/engine.hpp"

namespace tarvik::server {

namespace {

constexpr auto promoted_timeout = std::chrono::seconds(10);

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

core::JsonValue replica_report(ReplicaState& r) {
  std::lock_guard lock(r.mu);
  core::JsonObject o;
  o.set("appliedLsn", core::JsonValue(r.applied_lsn));
  o.set("connected", core::JsonValue(r.connected));
  o.set("error", r.last_error ? core::JsonValue(*r.last_error) : core::JsonValue(nullptr));
  o.set("failoverAfterSeconds", r.failover_after_seconds
                                    ? core::JsonValue(static_cast<std::uint64_t>(*r.failover_after_seconds))
                                    : core::JsonValue(nullptr));
  o.set("primary", core::JsonValue(r.primary));
  o.set("resyncs", core::JsonValue(r.resyncs));
  o.set("role", core::JsonValue("replica"));
  o.set("run", core::JsonValue(r.run));
  o.set("secondsSinceContact", r.last_contact ? core::JsonValue(whole_seconds(ReplicaState::Clock::now() -
                                                                              *r.last_contact))
                                              : core::JsonValue(nullptr));
  return core::JsonValue(std::move(o));
}

core::JsonValue primary_report(const core::ReplicationLog& log, bool promoted) {
  const std::uint64_t last = log.last_lsn();
  core::JsonValue::Array replicas;
  for (const core::ReplicaInfo& r : log.replicas()) {
    core::JsonObject e;
    e.set("address", core::JsonValue(r.address));
    e.set("appliedLsn", core::JsonValue(r.acknowledged));
    e.set("behind", core::JsonValue(last > r.acknowledged ? last - r.acknowledged : 0));
    e.set("connected", core::JsonValue(r.connected && r.seconds_since_contact < 60));
    e.set("id", core::JsonValue(r.id));
    e.set("secondsSinceContact", core::JsonValue(r.seconds_since_contact));
    replicas.push_back(core::JsonValue(std::move(e)));
  }
  core::JsonObject o;
  o.set("lastLsn", core::JsonValue(last));
  o.set("promoted", core::JsonValue(promoted));
  o.set("replicas", core::JsonValue(std::move(replicas)));
  o.set("role", core::JsonValue("primary"));
  o.set("run", core::JsonValue(log.run_id()));
  o.set("synchronousReplicas", core::JsonValue(log.synchronous_replicas()));
  o.set("synchronousTimeouts", core::JsonValue(log.synchronous_timeouts()));
  return core::JsonValue(std::move(o));
}

bool following(const AppState& state) {
  return state.replication_state && state.replication_state->replica &&
         !state.replication_state->replica->promoted.load();
}

}  // namespace

void promote_to_primary(AppState& state, const std::string& reason) {
  if (!state.replication_state || !state.engine) return;
  ReplicationState& repl = *state.replication_state;
  if (!repl.replica || repl.replica->promoted.exchange(true)) return;
  repl.install_log(*state.engine, 0, promoted_timeout);
  state.engine->set_replica(false);
  save_place(state.data_dir, "", 0);
  log_warn("tarvik::replication", "replication: promoted to primary; this server now takes writes",
           {{"reason", reason}, {"primary", repl.replica->primary}});
}

core::JsonValue replication_status(AppState& state) {
  if (following(state)) return replica_report(*state.replication_state->replica);
  if (state.replication_state)
    if (auto log = state.replication_state->serving_log())
      return primary_report(*log, state.replication_state->replica != nullptr);
  core::JsonObject o;
  o.set("role", core::JsonValue("standalone"));
  return core::JsonValue(std::move(o));
}

Service replica_path_layer(std::shared_ptr<AppState> state, Service inner) {
  return [state = std::move(state), inner = std::move(inner)](Request& req) -> asio::awaitable<Reply> {
    if (following(*state) && !req.path.starts_with("/api/")) {
      for (std::string_view part : {"/cache", "/streams", "/groups", "/buckets", "/objects", "/migrations", "/s3", "/o/"})
        if (req.path.find(part) != std::string::npos)
          co_return json_reply(http::status::service_unavailable,
                               R"({"error":{"code":"25006","message":"this server is a read replica of SQL )"
                               R"(databases; caches, streams, objects and migrations are served by the primary"}})");
    }
    co_return co_await inner(req);
  };
}

}  // namespace tarvik::server
