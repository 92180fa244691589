// GET {p}/search, GET and POST {p}/search/indexes, DELETE {p}/search/indexes/{table} and
// POST {p}/search/indexes/{table}/rebuild: queries over a database's indexes and their
// management. Every store and engine call runs on the blocking pool.

#include <type_traits>

#include <boost/asio/this_coro.hpp>

#include "access/access.hpp"
#include "endpoint/api_bodies.hpp"
#include "access/caller.hpp"
#include "http/client_gone.hpp"
#include "http/query_string.hpp"
#include "runtime/runtime.hpp"
#include "search/readable_rows.hpp"
#include "search/search_endpoints.hpp"
#include "search/search_service.hpp"
#include "runtime/text.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "search/search_registry.hpp"

namespace tarvik::server {

namespace {

using search::IndexConfig;
using search::SearchIndex;

struct SearchAccess {
  ApiCaller caller;
  std::string database;
  DatabaseRef db;
  std::shared_ptr<SearchIndex> index;
};

// The caller, its database, the database itself and its search store (created on the first
// request of any of these routes): the first refusal is the answer.
asio::awaitable<std::expected<SearchAccess, ErrorNote>> check_search_access(std::shared_ptr<AppState> state,
                                                                           Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  auto open = [s = state.get(), n = &*name]() -> std::expected<std::pair<DatabaseRef, std::shared_ptr<SearchIndex>>, ErrorNote> {
    auto db = open_named_database(*s, *n);
    if (!db) return std::unexpected(db.error());
    auto index = search_index_for(*s, *n);
    if (!index) return std::unexpected(index.error());
    return std::pair{std::move(*db), std::move(*index)};
  };
  auto opened = co_await on_blocking_pool(*state->blocking, std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  co_return SearchAccess{std::move(*caller), std::move(*name), std::move(opened->first), std::move(opened->second)};
}

asio::awaitable<std::expected<SearchAccess, ErrorNote>> check_search_admin(std::shared_ptr<AppState> state,
                                                                          Request& req) {
  auto access = co_await check_search_access(std::move(state), req);
  if (!access) co_return access;
  if (auto ok = require_admin(access->caller); !ok) co_return std::unexpected(ok.error());
  co_return access;
}

ErrorNote store_note(std::string message) { return {std::move(message), sqlstate::io_error}; }
ErrorNote indexing_stopped_note() { return {"indexing stopped", sqlstate::internal_error}; }
// A job's failure as the client gets it: a store's or a build's text is 58030.
ErrorNote build_note(std::string message) { return store_note(std::move(message)); }
ErrorNote build_note(ErrorNote note) { return note; }

// The limit parameter: an unsigned decimal number, a leading plus allowed (a plus left bare in
// a query string reads as a space); anything else gives the default.
std::uint64_t limit_param(const std::optional<std::string>& text) {
  constexpr std::uint64_t fallback = 20;
  if (!text) return fallback;
  std::string_view v = *text;
  if (v.starts_with('+') || v.starts_with(' ')) v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return fallback;
    n = n * 10 + d;
  }
  return n;
}

void write_index_definition(json::JsonWriter& w, const IndexConfig& c) {
  w.begin_object();
  w.key("fields");
  w.begin_array();
  for (const auto& f : c.fields) w.string(f);
  w.end_array();
  w.key("keyColumns");
  w.begin_array();
  for (const auto& k : c.key_columns) w.string(k);
  w.end_array();
  w.key("table");
  w.string(c.table);
  w.key("tenantColumn");
  if (c.tenant_column) w.string(*c.tenant_column);
  else w.null();
  w.end_object();
}

void write_hit(json::JsonWriter& w, const search::SearchHit& h) {
  auto text_map = [&w](const std::map<std::string, std::string>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
  };
  w.begin_object();
  w.key("fields");
  text_map(h.fields);
  w.key("highlights");
  text_map(h.highlights);
  w.key("key");
  w.begin_array();
  for (const auto& v : h.key) w.value(v);
  w.end_array();
  w.key("score");
  w.f64(h.score);
  w.key("table");
  w.string(h.table);
  w.end_object();
}

// The index creation body.
struct SearchIndexIn {
  std::string table;
  std::vector<std::string> fields;
  std::optional<std::string> tenant_column;
  static const json::JsonRecord<SearchIndexIn>& json_record() {
    static const json::JsonRecord<SearchIndexIn> r("struct SearchIndexIn",
                                                   {
                                                       json::field("table", &SearchIndexIn::table),
                                                       json::field("fields", &SearchIndexIn::fields),
                                                       json::field("tenantColumn", &SearchIndexIn::tenant_column),
                                                   });
    return r;
  }
};

// Runs a creation or rebuild job on the blocking pool; a job that throws stopped indexing. Its
// statements run under an interrupt, so that a server stop past its patience ends the build
// (the pool's threads are waited for before the process ends) and the caller is answered. A
// client that goes away does not stop it: the index would be left with part of its rows.
template <class Job, class Built = typename std::invoke_result_t<Job&>::value_type>
asio::awaitable<std::expected<Built, ErrorNote>> run_build_job(AppState& state, Job job) {
  auto guarded = [job = std::move(job)]() mutable -> std::expected<Built, ErrorNote> {
    try {
      auto r = job();
      if (!r) return std::unexpected(build_note(std::move(r.error())));
      return std::move(*r);
    } catch (...) {
      return std::unexpected(indexing_stopped_note());
    }
  };
  co_return co_await on_pool_for_client(*state.blocking, {}, 0, std::move(guarded));
}

Reply ok_json(http::status status, json::JsonWriter& w) { return json_reply(status, std::move(w).take()); }

}  // namespace

Handler search_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto query = parse_query_strict(req.query);
    if (!query)
      co_return text_reply(http::status::bad_request, "Failed to deserialize query string: " + query.error());
    auto access = co_await check_search_access(state, req);
    if (!access) co_return error_note_response(access.error());
    const Principal& p = access->caller.principal;
    std::optional<std::string> tenant;
    if (!p.admin) {
      if (!p.tenant)
        co_return error_note_response({"search needs the database's credential or a tenant's token", sqlstate::insufficient_privilege});
      tenant = p.tenant;
    }
    auto text_of = [&](std::string_view name) -> std::optional<std::string> {
      if (auto v = query_value(*query, name)) return std::string(*v);
      return std::nullopt;
    };
    std::string q = text_of("q").value_or("");
    std::optional<std::string> table = text_of("table");
    const std::uint64_t limit = limit_param(text_of("limit"));
    // A caller that is not an admin sees the rows SQL would show it, and no others.
    auto job = [&a = *access, &p, &q, &table, &tenant, limit]() -> search::SearchResult<std::vector<search::SearchHit>> {
      if (p.admin) return a.index->search(q, table, tenant, limit);
      auto indexes = a.index->indexes();
      if (!indexes) return std::unexpected(std::move(indexes.error()));
      return a.index->search(q, table, tenant, limit, readable_rows(a.db, p, std::move(*indexes)));
    };
    auto hits = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!hits) co_return error_note_response(store_note(std::move(hits.error())));
    json::JsonWriter w;
    w.begin_object();
    w.key("hits");
    w.begin_array();
    for (const auto& h : *hits) write_hit(w, h);
    w.end_array();
    w.key("query");
    w.string(q);
    w.end_object();
    co_return ok_json(http::status::ok, w);
  };
}

Handler list_search_indexes_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_search_admin(state, req);
    if (!access) co_return error_note_response(access.error());
    struct Figures {
      std::vector<search::IndexStatus> statuses;
      std::uint64_t checkpoint = 0;
      std::uint64_t feed = 0;
    };
    auto job = [&a = *access]() -> std::expected<Figures, ErrorNote> {
      Figures f;
      auto statuses = a.index->index_statuses();
      if (!statuses) return std::unexpected(store_note(std::move(statuses.error())));
      auto checkpoint = a.index->checkpoint();
      if (!checkpoint) return std::unexpected(store_note(std::move(checkpoint.error())));
      auto feed = a.db.latest_change_seq();
      if (!feed) return std::unexpected(note_of(std::move(feed.error())));
      return Figures{std::move(*statuses), *checkpoint, *feed};
    };
    auto figures = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!figures) co_return error_note_response(figures.error());
    const SearchIndexSummary summary = search_index_summary(*state->search, access->database);
    json::JsonWriter w;
    w.begin_object();
    w.key("checkpoint");
    w.u64(figures->checkpoint);
    w.key("error");
    if (summary.last_error) w.string(*summary.last_error);
    else w.null();
    w.key("feed");
    w.u64(figures->feed);
    w.key("indexes");
    w.begin_array();
    for (const auto& s : figures->statuses) {
      w.begin_object();
      w.key("config");
      write_index_definition(w, s.config);
      w.key("documents");
      w.u64(s.documents);
      w.end_object();
    }
    w.end_array();
    w.key("lag");
    w.u64(figures->feed > figures->checkpoint ? figures->feed - figures->checkpoint : 0);
    w.key("syncing");
    w.boolean(summary.running);
    w.end_object();
    co_return ok_json(http::status::ok, w);
  };
}

Handler create_search_index_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_search_admin(state, req);
    if (!access) co_return error_note_response(access.error());
    auto body = parse_json_body<SearchIndexIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    // The log's end is read before the schema: the follower leaves the definition out of the
    // schema changes up to it, which the columns it is checked against already have.
    auto since = co_await on_blocking_pool(*state->blocking, [&a = *access] { return a.db.latest_change_seq(); });
    if (!since) co_return error_note_response(note_of(std::move(since.error())));
    auto schema = co_await on_blocking_pool(*state->blocking, [&a = *access] { return a.db.describe_schema(); });
    if (!schema) co_return error_note_response(note_of(std::move(schema.error())));
    search::IndexConfig asked;
    asked.table = std::move(body->table);
    asked.fields = std::move(body->fields);
    asked.tenant_column = std::move(body->tenant_column);
    auto config = index_definition(*schema, std::move(asked));
    if (!config) co_return error_note_response(config.error());
    config->since = *since;
    auto job = [&a = *access, &c = *config] { return create_search_index(a.db, *a.index, c); };
    auto built = co_await run_build_job(*state, std::move(job));
    // Started whether the build ended or not: a build that failed after the definition was
    // stored leaves it (or the table's earlier one, when a change of the table overtook the
    // build), with the documents of the pages it read, marked as unfinished, and only the task
    // finishes it or, when its table was dropped meanwhile, takes it away. Without the task,
    // queries would go on finding those rows, changes or none, until a restart.
    start_search_index_task(state, access->database, co_await asio::this_coro::executor);
    if (!built) co_return error_note_response(built.error());
    if (built->problem) state->search->set_last_error(access->database, std::move(*built->problem));
    json::JsonWriter w;
    w.begin_object();
    w.key("index");
    write_index_definition(w, *config);
    w.key("indexed");
    w.u64(built->indexed);
    w.end_object();
    co_return ok_json(http::status::created, w);
  };
}

Handler drop_search_index_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_search_admin(state, req);
    if (!access) co_return error_note_response(access.error());
    const std::string& table = req.params.at("table");
    auto removed = co_await on_blocking_pool(*state->blocking, [&a = *access, &table] {
      const auto held = a.index->hold_definitions();
      return a.index->drop_index(table);
    });
    if (!removed) co_return error_note_response(store_note(std::move(removed.error())));
    co_return json_reply(http::status::ok, "{\"removed\":" + std::to_string(*removed) + "}");
  };
}

Handler rebuild_search_index_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_search_admin(state, req);
    if (!access) co_return error_note_response(access.error());
    const std::string& table = req.params.at("table");
    auto config = co_await on_blocking_pool(*state->blocking, [&a = *access, &table] { return a.index->index_config(table); });
    if (!config) co_return error_note_response(store_note(std::move(config.error())));
    if (!*config) co_return error_note_response({"no index on that table", "404"});
    auto job = [&a = *access, &table] { return rebuild_search_index(a.db, *a.index, table); };
    auto built = co_await run_build_job(*state, std::move(job));
    if (!built) co_return error_note_response(built.error());
    // Dropped while the build waited for the store's definitions.
    if (!*built) co_return error_note_response({"no index on that table", "404"});
    if ((*built)->problem) state->search->set_last_error(access->database, std::move(*(*built)->problem));
    co_return json_reply(http::status::ok, "{\"indexed\":" + std::to_string((*built)->indexed) + "}");
  };
}

}  // namespace tarvik::server
