// GET and POST /v1/databases, DELETE /v1/databases/{name}.

#include "access/access.hpp"
#include "objects/object_access.hpp"
#include "endpoint/api_bodies.hpp"
#include "api/api_handlers.hpp"
#include "access/caller.hpp"
#include "http/json_out.hpp"
#include "access/key_admin.hpp"
#include "access/login_recheck.hpp"
#include "cluster/cluster_slot.hpp"
#include "console/public_urls.hpp"
#include "http/query_string.hpp"
#include "runtime/replicated_job.hpp"
#include "search/search_service.hpp"
#include "spread/spread_create.hpp"
#include "spread/spread_lookup.hpp"
#include "spread/spread_move_in.hpp"
#include "runtime/text.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "kafka/stream_logs.hpp"
#include "redis/open_caches.hpp"

namespace tarvik::server {

std::string summary_json(const DatabaseSummary& s) {
  return "{\"bytes\":" + std::to_string(s.bytes) + ",\"createdAt\":" + json_string(s.created) +
         ",\"encrypted\":" + (s.encrypted ? "true" : "false") + ",\"name\":" + json_string(s.name) +
         ",\"rows\":" + std::to_string(s.rows) + ",\"system\":" + (s.system ? "true" : "false") +
         ",\"tables\":" + std::to_string(s.tables) + "}";
}

Handler list_databases_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    auto job = [state]() -> std::expected<std::vector<DatabaseSummary>, values::SqlError> {
      auto figures = TARVIK_TRY(state->engine->database_stats());
      // A spread database homed here keeps its tables' rows on the members: the local record of
      // the same name holds none of them. While a member does not answer, that database keeps the
      // local record's figures rather than the listing of every database failing.
      for (auto& s : figures) {
        if (s.system) continue;
        auto spread = lookup_spread_database(*state, s.name);
        if (!spread || !*spread) continue;
        auto tables = (*spread)->table_stats();
        if (!tables) continue;
        s.tables = tables->size();
        s.rows = 0;
        for (const auto& t : *tables) s.rows += t.second;
      }
      return figures;
    };
    auto figures = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!figures) co_return error_note_response(note_of(std::move(figures.error())));
    // A caller bound to a database sees only that one; a server admin sees all; anyone else
    // (a server admin key under run-as) sees nothing, without being refused.
    const bool all = is_server_admin(*caller);
    std::string out = "{\"databases\":[";
    bool first = true;
    for (const auto& s : *figures) {
      if (caller->database ? s.name != *caller->database : !all) continue;
      if (!first) out += ',';
      first = false;
      out += summary_json(s);
    }
    out += "]}";
    co_return json_reply(http::status::ok, std::move(out));
  };
}

Handler create_database_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
    auto body = parse_json_body<DatabaseIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    std::string name(trim_ascii_space(body->name));
    // The mover keeps away from the new database until it is spread here (or stays local).
    DatabaseBeingMade making(name);
    // The new store and its registry records reach synchronous replicas as any commit does,
    // and are waited for on the thread that committed them, as a commit's wait is.
    auto job = [state, p = caller->principal, name] { return state->engine->create_database(p, name); };
    auto [done, unconfirmed] = co_await on_blocking_pool_replicated(*state->blocking, std::move(job));
    if (!done) co_return error_note_response(note_of(std::move(done.error())));
    const CreatedDatabase& made = *done;
    // The database exists and its key's secret is shown only now: a spread that fails leaves
    // it local, told as a warning beside the answer, never as an error that hides the key.
    auto spread = co_await create_spread_database(state, name);
    std::string spread_over = "null";
    std::vector<std::string> told;
    if (unconfirmed) told.push_back("01000 " + *unconfirmed);
    if (!spread) {
      told.push_back(spread.error().code + " " + spread.error().message);
    } else if (*spread) {
      spread_over = std::to_string(**spread);
    }
    std::string warnings;
    for (const auto& w : told) {
      warnings += warnings.empty() ? ",\"warnings\":[" : ",";
      json_append_string(warnings, w);
    }
    if (!warnings.empty()) warnings += "]";
    std::string out = "{\"database\":" + summary_json(made.summary) +
                      ",\"key\":" + key_answer_json(made.key, name, made.secret) +
                      ",\"s3\":" + s3_endpoint_json(*state, req, made.key.id) +
                      ",\"spreadOver\":" + spread_over + ",\"urls\":" + connection_urls(*state, req, name, made.secret) +
                      warnings + "}";
    co_return json_reply(http::status::created, std::move(out));
  };
}

SqlResult<std::filesystem::path> drop_local_database(AppState& state, const Principal& caller, const std::string& name) {
  // The other engines let go of the database first, so that its files are closed when the
  // drop moves them aside and a database made later under the same name starts empty.
  state.caches->forget(name);
  forget_object_store(state, name);
  state.stream_logs->forget(name);
  auto kept = TARVIK_TRY(state.engine->drop_database(caller, name));
  note_access_change();
  drop_search_index_of_database(*state.search, name);
  return kept;
}

SqlResult<std::filesystem::path> drop_recorded_database(AppState& state, const std::string& name) {
  Principal cluster;
  cluster.label = "system:cluster";
  cluster.role = "admin";
  cluster.admin = true;
  return drop_local_database(state, cluster, name);
}

Handler drop_database_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string name = req.params.at("name");
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
    if (query_param(req.query, "confirm") != name)
      co_return error_note_response({"to drop a database, repeat its name: ?confirm=<name>", sqlstate::invalid_parameter_value});
    if (name == "system") co_return error_note_response({"the system database cannot be dropped", sqlstate::object_in_use});
    if (auto unspread = co_await unspread_database(state, name); !unspread)
      co_return error_note_response(note_of(std::move(unspread.error())));
    auto job = [state, p = caller->principal, name] { return drop_local_database(*state, p, name); };
    // The drop's record reaches the replicas before the client is told: a fail-over right after
    // must not bring the database back.
    auto [kept, unconfirmed] = co_await on_blocking_pool_replicated(*state->blocking, std::move(job));
    // A held drop the cluster recorded ends with its local record; one whose record could not
    // be dropped stays held, and the cluster's pass tries again.
    if (state->cluster) state->cluster->move_ins().end_drop(name, kept.has_value());
    if (!kept) co_return error_note_response(note_of(std::move(kept.error())));
    std::string out = "{\"dropped\":true,\"kept\":" + json_string(kept->string()) + "}";
    add_unconfirmed_warning(out, unconfirmed);
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace tarvik::server
