/*
 * Turns tables of paths into a router and wraps it in the layers a request crosses before it is
 * dispatched. One group of tables says which methods and paths exist and what to call the service
 * behind them; served_routes says which factory makes the handler. handler_for joins the two by
 * exact method and path text, so both must spell a path alike: a path only in the first group
 * refuses, and one only in served_routes is not routed from here. build_router registers the rows,
 * then picks the fallback, then stacks the layers, and returns the router together with the
 * outermost service.
 */
#include "spread/forward_layer.hpp"
#include "serve/routes.hpp"

#include <string>
#include <utility>

#include "access/credential_lockout.hpp"
#include "api/api_handlers.hpp"
#include "flow/flow_endpoints.hpp"
#include "replication/replication_endpoints.hpp"
#include "cluster/cluster_endpoints.hpp"
#include "spread/cluster_view_endpoints.hpp"
#include "console/console_assets.hpp"
#include "console/console_endpoints.hpp"
#include "http/error_note.hpp"
#include "objects/object_endpoints.hpp"
#include "replication/promotion.hpp"
#include "serve/request_layer.hpp"
#include "migrate/migration_endpoints.hpp"
#include "loadtest/loadtest_endpoints.hpp"
#include "stream/stream_handlers.hpp"
#include "search/search_endpoints.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-server/version.hpp"

namespace tarvik::server {
namespace {

using V = http::verb;

// One method and path to register. The row does not say who answers it: handler_for looks that up
// in served_routes, so a new endpoint needs a row in both places.
struct RouteRow {
  V method;  // V::unknown: any method
  std::string_view path;
  // Opens the refusal sentence, so it has to read well before "is not available in this build
  // yet". The health row leaves it empty because handler_for answers that path before any refusal
  // can be built.
  std::string_view what;  // the service behind it, for the refusal of the engines not yet built in
  // Becomes BodyLimit::none() in add_row. The rows that name an object by key under "/objects" and
  // the S3 rows set it; the public "/o/" reads keep the default limit.
  bool no_limit = false;
};

// Fixed routes.
const RouteRow fixed_routes[] = {
    {V::get, "/v1/health", ""},
    {V::get, "/v1/databases", "database management"},
    {V::post, "/v1/databases", "database management"},
    {V::delete_, "/v1/databases/{name}", "database management"},
    {V::get, "/v1/databases/{name}/url", "connection details"},
    {V::post, "/v1/databases/{name}/url", "connection details"},
    {V::get, "/v1/stats", "server statistics"},
    {V::get, "/v1/engines", "the engines report"},
    {V::get, "/v1/db/{db}/flow", "the flow feed"},
    {V::get, "/v1/db/{db}/flow/ws", "the flow feed"},
    {V::get, "/v1/cluster", "the cluster"},
    {V::post, "/v1/cluster/invites", "the cluster"},
    {V::get, "/v1/cluster/databases", "the cluster"},
    {V::delete_, "/v1/cluster/members/{id}", "the cluster"},
    {V::get, "/v1/cluster/binary", "the cluster"},
    {V::get, "/install.sh", "the installer"},
    {V::get, "/v1/loadtest", "the load test"},
    {V::post, "/v1/loadtest/start", "the load test"},
    {V::post, "/v1/loadtest/stop", "the load test"},
    {V::get, "/v1/loadtest/log", "the load test"},
    {V::post, "/v1/loadtest/users", "the load test"},
    {V::get, "/v1/loadtest/report", "the load test"},
    {V::put, "/v1/loadtest/ai", "the load test"},
    {V::delete_, "/v1/loadtest/ai", "the load test"},
    {V::get, "/v1/console/status", "the console"},
    {V::post, "/v1/console/setup", "the console"},
    {V::post, "/v1/console/login", "the console"},
    {V::post, "/v1/console/logout", "the console"},
    {V::post, "/v1/console/recover", "the console"},
    {V::get, "/v1/console/me", "the console"},
    {V::post, "/v1/console/password", "the console"},
    {V::post, "/v1/tx/{id}/query", "interactive transactions"},
    {V::post, "/v1/tx/{id}/commit", "interactive transactions"},
    {V::post, "/v1/tx/{id}/rollback", "interactive transactions"},
    {V::get, "/metrics", "metrics"},
    {V::get, "/v1/replication", "replication"},
    {V::post, "/v1/replication/promote", "replication"},
    {V::get, "/v1/replication/snapshot", "replication"},
    {V::get, "/v1/replication/records", "replication"},
};

// Routes under "/v1" and again under "/v1/db/{db}".
const RouteRow prefixed_routes[] = {
    {V::post, "/query", "the SQL engine"},
    {V::post, "/transaction", "the SQL engine"},
    {V::get, "/keys", "API keys"},
    {V::post, "/keys", "API keys"},
    {V::delete_, "/keys/{id}", "API keys"},
    {V::post, "/tokens", "signed tokens"},
    {V::get, "/audit", "the audit log"},
    {V::get, "/schema", "the SQL engine"},
    {V::post, "/verify", "the SQL engine"},
    {V::get, "/backups", "backups"},
    {V::post, "/backups", "backups"},
    {V::post, "/tx", "interactive transactions"},
    {V::get, "/changes", "the change feed"},
    {V::get, "/streams", "streams"},
    {V::post, "/streams", "streams"},
    {V::get, "/streams/{name}", "streams"},
    {V::post, "/streams/{name}", "streams"},
    {V::patch, "/streams/{name}", "streams"},
    {V::delete_, "/streams/{name}", "streams"},
    {V::get, "/streams/{name}/offsets", "streams"},
    {V::post, "/streams/{name}/compact", "streams"},
    {V::post, "/streams/{name}/trim", "streams"},
    {V::get, "/streams/{name}/groups/{group}", "streams"},
    {V::delete_, "/streams/{name}/groups/{group}", "streams"},
    {V::post, "/streams/{name}/groups/{group}/next", "streams"},
    {V::post, "/streams/{name}/groups/{group}/ack", "streams"},
    {V::post, "/streams/{name}/groups/{group}/nack", "streams"},
    {V::get, "/groups", "consumer groups"},
    {V::get, "/groups/{group}", "consumer groups"},
    {V::delete_, "/groups/{group}", "consumer groups"},
    {V::post, "/groups/{group}/join", "consumer groups"},
    {V::post, "/groups/{group}/heartbeat", "consumer groups"},
    {V::post, "/groups/{group}/leave", "consumer groups"},
    {V::post, "/groups/{group}/commit", "consumer groups"},
    {V::get, "/groups/{group}/offsets", "consumer groups"},
    {V::get, "/cache", "the cache"},
    {V::delete_, "/cache", "the cache"},
    {V::post, "/cache/command", "the cache"},
    {V::get, "/cache/{*key}", "the cache"},
    {V::put, "/cache/{*key}", "the cache"},
    {V::delete_, "/cache/{*key}", "the cache"},
    {V::get, "/search", "search"},
    {V::get, "/search/indexes", "search"},
    {V::post, "/search/indexes", "search"},
    {V::delete_, "/search/indexes/{table}", "search"},
    {V::post, "/search/indexes/{table}/rebuild", "search"},
    {V::get, "/migrations", "migrations"},
    {V::post, "/migrations", "migrations"},
    {V::post, "/migrations/inspect", "migrations"},
    {V::get, "/migrations/{id}", "migrations"},
    {V::delete_, "/migrations/{id}", "migrations"},
    {V::post, "/migrations/{id}/cutover", "migrations"},
    {V::post, "/migrations/{id}/rollback", "migrations"},
    {V::post, "/migrations/{id}/cancel", "migrations"},
    {V::get, "/buckets", "the object store"},
    {V::post, "/buckets", "the object store"},
    {V::patch, "/buckets/{bucket}", "the object store"},
    {V::delete_, "/buckets/{bucket}", "the object store"},
    {V::get, "/objects/{bucket}", "the object store"},
    {V::get, "/objects/{bucket}/{*key}", "the object store", true},
    {V::head, "/objects/{bucket}/{*key}", "the object store", true},
    {V::delete_, "/objects/{bucket}/{*key}", "the object store", true},
    {V::put, "/objects/{bucket}/{*key}", "the object store", true},
};

// Routes added after the prefixed ones.
const RouteRow late_routes[] = {
    {V::get, "/v1/db/{db}/changes/ws", "the change feed"},
    {V::get, "/v1/db/{db}/streams/{name}/ws", "streams"},
    {V::get, "/o/{db}/{bucket}/{*key}", "the object store"},
    {V::head, "/o/{db}/{bucket}/{*key}", "the object store"},
    {V::unknown, "/s3", "the S3 front", true},
    {V::unknown, "/s3/", "the S3 front", true},
    {V::unknown, "/s3/{*path}", "the S3 front", true},
    {V::get, "/v1/db/{db}/stats", "database statistics"},
};

// Makes the handler for a route that is known but has no engine or factory behind it. A caller
// thus learns which service is absent, where an unrouted path would go to the fallback. For
// example, the row for "/v1/cluster" yields "the cluster is not available in this build yet".
Handler unavailable(std::string_view what) {
  // Built once at registration and owned by the handler, so the handler keeps no view into the
  // row.
  std::string message = std::string(what) + " is not available in this build yet";
  // The message lives in the lambda object, not in the coroutine's frame, so the stored handler
  // must outlive every call still running on it. Taking it by value into the lambda is what lets
  // the handler be copied and moved freely before that.
  return [message](Request&) -> asio::awaitable<Reply> {
    co_return error_note_response(ErrorNote{message, sqlstate::feature_not_supported});
  };
}

// The endpoints that this build serves; every other route refuses with its service's name.
struct ServedRow {
  // Compared for equality, V::unknown included, so a row for GET does not serve HEAD. That is why
  // reading an object is listed twice, once for each method, with the same factory.
  V method;
  std::string_view path;  // without the prefix for the prefixed routes
  // A factory, not the handler itself: it is called at registration with the shared state, once
  // for each path registered. A prefixed row therefore has its factory called twice, giving two
  // handlers over one state, so anything both must see belongs in AppState and not in the handler.
  Handler (*make)(std::shared_ptr<AppState>);
  // Where the router runs the handler. Only "/query" asks for something other than the default.
  // add_row drops this value for rows of any method, so setting it on an S3 row would have no
  // effect.
  RunOn run_on = RunOn::io_thread;
};
// Searched from the top for each registered path, and the first equal row wins, so a second row
// with the same method and path would never be reached. The order of the rows has no other
// meaning. The search happens while the router is built, not for each request.
const ServedRow served_routes[] = {
    {V::post, "/query", query_handler, RunOn::whole_on_pool},
    {V::post, "/transaction", transaction_handler},
    {V::post, "/tokens", token_handler},
    {V::post, "/tx", begin_tx_handler},
    {V::post, "/v1/tx/{id}/query", tx_query_handler},
    {V::post, "/v1/tx/{id}/commit", tx_commit_handler},
    {V::post, "/v1/tx/{id}/rollback", tx_rollback_handler},
    {V::post, "/keys", create_key_handler},
    {V::get, "/keys", list_keys_handler},
    {V::delete_, "/keys/{id}", revoke_key_handler},
    {V::get, "/v1/databases/{name}/url", connection_urls_handler},
    {V::post, "/v1/databases/{name}/url", rotate_connection_secret_handler},
    {V::get, "/v1/databases", list_databases_handler},
    {V::post, "/v1/databases", create_database_handler},
    {V::delete_, "/v1/databases/{name}", drop_database_handler},
    {V::get, "/audit", audit_handler},
    {V::get, "/schema", schema_handler},
    {V::post, "/verify", verify_handler},
    {V::get, "/backups", list_backups_handler},
    {V::post, "/backups", create_backup_handler},
    {V::get, "/v1/db/{db}/stats", database_stats_handler},
    {V::get, "/v1/stats", server_stats_handler},
    {V::get, "/metrics", metrics_handler},
    {V::get, "/v1/engines", engines_handler},
    {V::get, "/cache", cache_stats_handler},
    {V::delete_, "/cache", cache_flush_handler},
    {V::post, "/cache/command", cache_command_handler},
    {V::get, "/cache/{*key}", cache_key_get_handler},
    {V::put, "/cache/{*key}", cache_key_put_handler},
    {V::delete_, "/cache/{*key}", cache_key_delete_handler},
    {V::get, "/buckets", list_buckets_handler},
    {V::post, "/buckets", create_bucket_handler},
    {V::patch, "/buckets/{bucket}", update_bucket_handler},
    {V::delete_, "/buckets/{bucket}", delete_bucket_handler},
    {V::get, "/objects/{bucket}", list_objects_handler},
    {V::get, "/objects/{bucket}/{*key}", get_object_handler},
    {V::head, "/objects/{bucket}/{*key}", get_object_handler},
    {V::put, "/objects/{bucket}/{*key}", put_object_handler},
    {V::delete_, "/objects/{bucket}/{*key}", delete_object_handler},
    {V::get, "/o/{db}/{bucket}/{*key}", public_object_handler},
    {V::head, "/o/{db}/{bucket}/{*key}", public_object_handler},
    {V::unknown, "/s3", s3_route_handler},
    {V::unknown, "/s3/", s3_route_handler},
    {V::unknown, "/s3/{*path}", s3_route_handler},
    {V::get, "/changes", changes_handler},
    {V::get, "/v1/db/{db}/flow", flow_handler},
    {V::get, "/v1/db/{db}/flow/ws", flow_ws_handler},
    {V::get, "/v1/cluster", cluster_status_handler},
    {V::post, "/v1/cluster/invites", create_invitation_handler},
    {V::get, "/v1/cluster/databases", cluster_databases_handler},
    {V::delete_, "/v1/cluster/members/{id}", remove_member_handler},
    {V::get, "/v1/cluster/binary", cluster_binary_handler},
    {V::get, "/install.sh", installer_script_handler},
    {V::get, "/v1/loadtest", loadtest_status_handler},
    {V::post, "/v1/loadtest/start", loadtest_start_handler},
    {V::post, "/v1/loadtest/stop", loadtest_stop_handler},
    {V::post, "/v1/loadtest/users", loadtest_users_handler},
    {V::get, "/v1/loadtest/log", loadtest_log_handler},
    {V::get, "/v1/loadtest/report", loadtest_report_handler},
    {V::put, "/v1/loadtest/ai", loadtest_ai_put_handler},
    {V::delete_, "/v1/loadtest/ai", loadtest_ai_delete_handler},
    {V::get, "/v1/replication", replication_status_handler},
    {V::post, "/v1/replication/promote", promote_handler},
    {V::get, "/v1/replication/snapshot", replication_snapshot_handler},
    {V::get, "/v1/replication/records", replication_records_handler},
    {V::get, "/streams", list_streams_handler},
    {V::post, "/streams", create_stream_handler},
    {V::get, "/streams/{name}", read_records_handler},
    {V::post, "/streams/{name}", publish_records_handler},
    {V::patch, "/streams/{name}", alter_stream_handler},
    {V::delete_, "/streams/{name}", delete_stream_handler},
    {V::get, "/streams/{name}/offsets", stream_offsets_handler},
    {V::post, "/streams/{name}/compact", compact_stream_handler},
    {V::post, "/streams/{name}/trim", trim_stream_handler},
    {V::get, "/streams/{name}/groups/{group}", stream_group_handler},
    {V::delete_, "/streams/{name}/groups/{group}", delete_stream_group_handler},
    {V::post, "/streams/{name}/groups/{group}/next", stream_next_handler},
    {V::post, "/streams/{name}/groups/{group}/ack", stream_ack_handler},
    {V::post, "/streams/{name}/groups/{group}/nack", stream_nack_handler},
    {V::get, "/groups", list_groups_handler},
    {V::get, "/groups/{group}", get_group_handler},
    {V::delete_, "/groups/{group}", delete_group_handler},
    {V::post, "/groups/{group}/join", group_join_handler},
    {V::post, "/groups/{group}/heartbeat", group_heartbeat_handler},
    {V::post, "/groups/{group}/leave", group_leave_handler},
    {V::post, "/groups/{group}/commit", group_commit_handler},
    {V::get, "/groups/{group}/offsets", group_offsets_handler},
    {V::get, "/v1/db/{db}/changes/ws", changes_ws_handler},
    {V::get, "/v1/db/{db}/streams/{name}/ws", stream_ws_handler},
    {V::get, "/search", search_handler},
    {V::get, "/search/indexes", list_search_indexes_handler},
    {V::post, "/search/indexes", create_search_index_handler},
    {V::delete_, "/search/indexes/{table}", drop_search_index_handler},
    {V::post, "/search/indexes/{table}/rebuild", rebuild_search_index_handler},
    {V::post, "/migrations", start_migration_handler},
    {V::post, "/migrations/inspect", inspect_source_handler},
    {V::post, "/migrations/{id}/cutover", cutover_migration_handler},
    {V::get, "/migrations", list_migrations_handler},
    {V::get, "/migrations/{id}", get_migration_handler},
    {V::post, "/migrations/{id}/cancel", cancel_migration_handler},
    {V::delete_, "/migrations/{id}", delete_migration_handler},
    {V::post, "/migrations/{id}/rollback", rollback_migration_handler},
    {V::get, "/v1/console/status", v1_console_status_handler},
    {V::post, "/v1/console/setup", v1_console_setup_handler},
    {V::post, "/v1/console/login", v1_console_login_handler},
    {V::post, "/v1/console/logout", v1_console_logout_handler},
    {V::post, "/v1/console/recover", v1_console_recover_handler},
    {V::get, "/v1/console/me", v1_console_me_handler},
    {V::post, "/v1/console/password", v1_console_password_handler},
};

// Chooses the handler and its thread for one row. It needs both the row and the full path: the
// health check is recognised by the full path, while served_routes is searched by the row's own
// path, without prefix. So "/v1/db/{db}/keys" and "/v1/keys" both find the one entry "/keys".
std::pair<Handler, RunOn> handler_for(const RouteRow& row, const std::string& path,
                                      const std::shared_ptr<AppState>& state) {
  // Comes before the engine test, so the health check answers even where every engine endpoint
  // refuses. It is a plain handler that needs no state, hence no factory and no entry in
  // served_routes.
  if (path == "/v1/health") return {health_handler, RunOn::io_thread};
  // Without an engine (tests of the bare HTTP front) every engine endpoint refuses.
  if (state && state->engine)
    for (const ServedRow& s : served_routes)
      if (s.method == row.method && s.path == row.path) return {s.make(state), s.run_on};
  // Reached in two cases: there is no engine, or no entry equals the row. The refusal only builds
  // a short reply, so it stays on the I/O thread.
  return {unavailable(row.what), RunOn::io_thread};
}

// Registers one row under an optional prefix. The row "/keys/{id}" with the prefix "/v1/db/{db}"
// is added as "/v1/db/{db}/keys/{id}"; fixed and late rows carry their full path and pass no
// prefix.
void add_row(Router& router, const RouteRow& row, const std::shared_ptr<AppState>& state,
             std::string_view prefix = {}) {
  std::string path = std::string(prefix) + std::string(row.path);
  auto [h, run_on] = handler_for(row, path, state);
  // Size first, then the flags below on top of it: an S3 row ends up with no size limit and with
  // its handler reading the coding. The flags are chosen by the full path, so a new route under
  // "/s3" or "/v1/console/" picks them up without a change to its row.
  BodyLimit limit = row.no_limit ? BodyLimit::none() : BodyLimit{};
  // The S3 front keeps a body's Content-Encoding with the object, or refuses it, itself.
  if (path.starts_with("/s3")) limit.handler_reads_coding = true;
  // The account endpoints answer an oversized body with their own error.
  if (path.starts_with("/v1/console/")) limit.handler_refuses = true;
  // V::unknown is only the tables' mark for "any method" and must not reach add() as if it were a
  // real verb.
  if (row.method == V::unknown)
    router.add_any(path, std::move(h), limit);
  else
    router.add(path, row.method, std::move(h), limit, run_on);
}

}  // namespace

// Touches neither the engine nor the state, so an "ok" says that the server answers requests and
// nothing about its databases. The version goes into the JSON text as it is, so version_text must
// hold no quote, backslash or control character.
asio::awaitable<Reply> health_handler(Request&) {
  co_return json_reply(http::status::ok, "{\"status\":\"ok\",\"version\":\"" + std::string(version_text) + "\"}");
}

// The fallback where the console is not served. A route whose engine is absent does not end here,
// since it has a row and answers through unavailable().
asio::awaitable<Reply> no_such_endpoint(Request&) { co_return error_note_response(no_such_endpoint_note()); }

// Builds everything in one pass at start-up. The handlers, the layers and the forwarding hook all
// work on the one state given here, and the order of the wrapping below decides what a request
// meets first.
BuiltRouter build_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<Router>();
  // The forwarding layer and the lock-out read these from the path as sent.
  for (const char* name : {"db", "name", "id"}) router->keep_unescaped(name);
  for (const RouteRow& row : fixed_routes) add_row(*router, row, state);
  // Each row is added twice: "/query" becomes "/v1/query" and "/v1/db/{db}/query". Only the second
  // form has a "db" parameter, so a handler in this table must cope with its absence.
  for (std::string_view prefix : {"/v1", "/v1/db/{db}"})
    for (const RouteRow& row : prefixed_routes) add_row(*router, row, state, prefix);
  // These carry their full path because they exist in one form only. Moved to the prefixed table,
  // "/stats" would also be added as "/v1/stats", which already belongs to the server's own
  // statistics.
  for (const RouteRow& row : late_routes) add_row(*router, row, state);
  // With the console served, its own routes and its file server join; without it every
  // unrouted path is "no such endpoint".
  if (state && state->console && state->engine) {
    add_console_routes(*router, state, router);
    // Any path without a route now goes to the file server, mistyped API paths included, so the
    // console's handler decides how those are answered.
    router->set_fallback(console_asset_handler);
  } else {
    router->set_fallback(no_such_endpoint);
  }

  // The innermost service. It holds its own reference to the router, which keeps the router alive
  // as long as the service and lets the local pointer be moved into the result at the end.
  Service routed = [router](Request& req) -> asio::awaitable<Reply> { co_return co_await router->dispatch(req); };
  // Layers, innermost first: the replica-path layer, the credential lock-out, the request
  // layer, and outermost the forwarding layer, so that a request passed to another member
  // touches nothing here.
  Service layered =
      request_layer(state, credential_lockout_layer(state, replica_path_layer(state, std::move(routed))));
  if (state) {
    // Held weakly so that the hook stored in the router does not by itself keep the state alive.
    // Capturing the shared pointer here would add an owner that lasts as long as the router.
    std::weak_ptr<AppState> weak = state;
    router->set_pass_limit([weak](std::string_view path) -> std::optional<std::size_t> {
      auto s = weak.lock();
      // Without a state there is no limit to give, and the answer is the same empty one as when
      // pass_body_limit names none. The lock keeps the state alive for the length of the call.
      return s ? pass_body_limit(*s, path) : std::nullopt;
    });
    // The finished stack is moved into the forwarding layer and the result takes its name, so any
    // layer added after this line would sit outside forwarding and also see the requests passed on
    // to another member.
    layered = forward_layer(state, router, std::move(layered));
  }
  // Requests must enter through the service. Calling dispatch on the returned router directly
  // reaches the same handlers but skips every layer, and with them the lock-out, the statistics
  // and the response headers.
  return BuiltRouter{std::move(router), std::move(layered)};
}

}  // namespace tarvik::server
