// {p}/cache (GET, DELETE), {p}/cache/{*key} (GET, PUT, DELETE) and {p}/cache/command (POST):
// a database's cache over the JSON API. Every call works in logical database 0 under the
// caller's key namespace, so a restricted caller reaches only its own part of the keyspace.

#include <chrono>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/access.hpp"
#include "api/api_handlers.hpp"
#include "access/caller.hpp"
#include "redis/cache_login.hpp"
#include "redis/script_wait_slots.hpp"
#include "redis/server_credentials.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "tarvik-cache/command_table.hpp"
#include "tarvik-cache/reply_json.hpp"
#include "tarvik-cache/store.hpp"
#include "tarvik-json/number_text.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "redis/open_caches.hpp"

namespace tarvik::server {

namespace {

using cache::RespReply;

struct CacheAccess {
  cache::CacheStore store;
  std::string database;
  cache::SessionIdentity identity;

  // What every call of this caller runs with: no client record, RESP2, never blocking.
  cache::CommandContext context() const {
    cache::CommandContext ctx;
    ctx.key_prefix = cache::key_prefix_for(0, identity.name_space);
    ctx.now_ms = cache::now_ms();
    ctx.admin = identity.admin;
    return ctx;
  }
};

std::expected<cache::CacheStore, ErrorNote> open_database_cache(AppState& state, const std::string& name) {
  // The database is looked up under the map's lock, so a database that is not there never
  // gets a cache file.
  auto exists = [&state, &name]() -> std::optional<CacheOpenError> {
    auto db = state.engine->database(name);
    if (!db) return CacheOpenError{db.error().code, db.error().message};
    return std::nullopt;
  };
  auto store = state.caches->open(name, exists);
  if (!store) return std::unexpected(ErrorNote{std::move(store.error().message), std::move(store.error().code)});
  return std::move(*store);
}

asio::awaitable<std::expected<CacheAccess, ErrorNote>> check_cache_access(std::shared_ptr<AppState> state,
                                                                         Request& req) {
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  auto name = resolve_database(*caller, req.params);
  if (!name) co_return std::unexpected(name.error());
  if (*name == "system") co_return std::unexpected(ErrorNote{"the system database has no cache", sqlstate::insufficient_privilege});
  // A first open replays the cache's journal: that is disk work for the blocking pool.
  AppState* s = state.get();
  const std::string* n = &*name;
  auto store = co_await on_blocking_pool(*state->blocking, [s, n] { return open_database_cache(*s, *n); });
  if (!store) co_return std::unexpected(store.error());
  // A script holds its cache's lock up to its time limit: a call made meanwhile would hold this
  // thread, and every HTTP connection it serves, until the script ends. It waits on a timer of
  // its own instead, looking again now and then.
  if (store->script_running()) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (store->script_running()) {
      pause.expires_after(script_wait_step);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return CacheAccess{std::move(*store), std::move(*name), cache_user_name(cache_principal_of(*caller))};
}

// Bytes as a JSON string, invalid UTF-8 replaced.
std::string json_text(const std::string& bytes) { return cache::reply_to_json(RespReply::bulk(bytes)).dump(); }

// The key of {*key}: the rest of the path with its percent escapes resolved.
std::string key_param(const Request& req) { return percent_decoded(req.params.at("key")); }

// The ttl query parameter: unsigned decimal seconds with at most one leading plus sign. Any
// other value counts as no ttl at all.
std::optional<std::uint64_t> ttl_param(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!pair.starts_with("ttl=") && pair != "ttl") continue;
    std::string_view v = pair.size() > 4 ? pair.substr(4) : std::string_view();
    if (v.starts_with("%2B") || v.starts_with("%2b")) v.remove_prefix(3);
    else if (v.starts_with("+")) v.remove_prefix(1);
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A refusal of the keyspace (a bad expiry, the memory limit, a journal the disk does not take)
// as an error answer: a write that did not happen is never reported as done. A journal that
// cannot be written is the server's fault, not the request's: it answers as the other storage
// failures do.
ErrorNote refused_write_note(const RespReply& reply) {
  if (reply.text.starts_with("OOM")) return {reply.text, sqlstate::out_of_memory};
  if (reply.text.starts_with("MISCONF")) return {reply.text, sqlstate::io_error};
  return {reply.text, sqlstate::invalid_parameter_value};
}

Reply ok_json(const json::JsonObject& body) { return json_reply(http::status::ok, json::JsonValue(body).dump()); }

}  // namespace

Handler cache_stats_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_cache_access(state, req);
    if (!access) co_return error_note_response(access.error());
    cache::CacheStats s = access->store.stats();
    json::JsonObject o;
    o.set("bytes", s.bytes);
    o.set("clients", s.clients);
    o.set("commands", s.commands);
    o.set("evictions", s.evictions);
    o.set("expired", s.expired);
    o.set("hits", s.hits);
    o.set("journalBytes", s.journal_bytes);
    o.set("journalError", s.journal_error ? json::JsonValue(*s.journal_error) : json::JsonValue());
    o.set("keys", s.keys);
    o.set("maxBytes", s.max_bytes);
    o.set("misses", s.misses);
    co_return ok_json(o);
  };
}

Handler cache_flush_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_cache_access(state, req);
    if (!access) co_return error_note_response(access.error());
    auto out = access->store.execute(access->context(), cache::Argv{"FLUSHDB"});
    if (out.reply.kind == RespReply::Kind::Error) co_return error_note_response(refused_write_note(out.reply));
    json::JsonObject o;
    o.set("flushed", true);
    co_return ok_json(o);
  };
}

Handler cache_key_get_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string key = key_param(req);
    auto access = co_await check_cache_access(state, req);
    if (!access) co_return error_note_response(access.error());
    auto value = access->store.get_value(access->context().key_prefix, key);
    if (!value) co_return error_note_response({"no such key", "404"});
    Reply r = text_reply(http::status::ok, std::move(*value));
    r.msg.set(http::field::content_type, "application/octet-stream");
    co_return r;
  };
}

Handler cache_key_put_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string key = key_param(req);
    const std::optional<std::uint64_t> ttl = ttl_param(req.query);
    auto access = co_await check_cache_access(state, req);
    if (!access) co_return error_note_response(access.error());
    RespReply reply = access->store.put_value(access->context().key_prefix, key, req.body, ttl);
    if (reply.kind == RespReply::Kind::Error) co_return error_note_response(refused_write_note(reply));
    std::string out = "{\"key\":" + json_text(key) + ",\"stored\":true,\"ttl\":" +
                      (ttl ? std::to_string(*ttl) : std::string("null")) + "}";
    co_return json_reply(http::status::ok, std::move(out));
  };
}

Handler cache_key_delete_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    const std::string key = key_param(req);
    auto access = co_await check_cache_access(state, req);
    if (!access) co_return error_note_response(access.error());
    RespReply reply = access->store.delete_key(access->context().key_prefix, key);
    if (reply.kind == RespReply::Kind::Error) co_return error_note_response(refused_write_note(reply));
    json::JsonObject o;
    o.set("deleted", reply.kind == RespReply::Kind::Integer && reply.integer == 1);
    co_return ok_json(o);
  };
}

Handler cache_command_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto access = co_await check_cache_access(state, req);
    if (!access) co_return error_note_response(access.error());
    std::vector<std::string_view> inexact;
    auto body = json::parse_json_value(req.body, inexact);
    if (!body) co_return error_note_response({"invalid request body: " + body.error().to_string(), sqlstate::protocol_violation});
    // An argument other than a string is its JSON text, so a number the float does not keep
    // would reach the command as another number.
    if (!inexact.empty())
      co_return error_note_response({"the number " + std::string(inexact.front()) + " would be sent as " +
                                         json::float_text(inexact.front()) +
                                         ", the 64-bit float nearest to it: send the argument as a string",
                                     sqlstate::invalid_parameter_value});
    const json::JsonValue* args = body->find("args");
    if (!args || !args->is_array())
      co_return error_note_response({R"(send {"args": ["SET", "key", "value"]})", sqlstate::invalid_parameter_value});
    cache::Argv argv;
    for (const json::JsonValue& v : args->as_array()) argv.push_back(v.is_string() ? v.as_string() : v.dump());
    std::string name;
    if (!argv.empty()) {
      name = cache::reply_to_json(RespReply::bulk(argv[0])).as_string();
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Commands that change or read the state of a connection mean nothing without one.
    if (const cache::CommandSpec* row = cache::CommandSpec::find(name); row && row->has(cache::CMD_CONNECTION))
      co_return error_note_response({"'" + name + "' needs a Redis connection (it is connection state)", sqlstate::feature_not_supported});
    auto out = access->store.execute(access->context(), argv);
    if (out.block) co_return json_reply(http::status::ok, "{\"result\":null}");
    json::JsonValue result = cache::reply_to_json(out.reply);
    if (result.is_object() && result.find("error"))
      co_return json_reply(http::status::bad_request, result.dump());
    json::JsonObject o;
    o.set("result", std::move(result));
    co_return ok_json(o);
  };
}

}  // namespace tarvik::server
