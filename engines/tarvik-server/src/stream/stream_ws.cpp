// GET /v1/db/{db}/changes/ws pushes the database's change records from a sequence on;
// GET /v1/db/{db}/streams/{name}/ws pushes the records of one partition from an offset on.
// Both send one compact JSON text message per record and sleep on the database's notifier
// once caught up. The credential may also come as the query value "token".

#include <limits>

#include "access/caller.hpp"
#include "access/upgrade_login.hpp"
#include "stream/change_records.hpp"
#include "stream/push_session.hpp"
#include "stream/record_json.hpp"
#include "stream/stream_access.hpp"
#include "stream/stream_handlers.hpp"
#include "http/websocket.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/engine.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarvik::server {
namespace {

constexpr std::uint64_t change_batch = 500;
// The close code of a change session whose next changes the trim of the log took before they
// were sent; echoes HTTP's 410 Gone. The reason names them and the oldest change kept.
constexpr std::uint16_t changes_trimmed_close = 4410;
constexpr std::uint64_t stream_batch_bytes = 1u << 20;

// The steps both endpoints share after the upgrade check: caller, rights, database name.
asio::awaitable<NoteResult<std::string>> websocket_database(std::shared_ptr<AppState> state, const http::fields& headers,
                                                            const PathParams& params) {
  auto caller = co_await authenticate(state, headers);
  if (!caller) co_return std::unexpected(caller.error());
  if (auto ok = require_admin(*caller); !ok) co_return std::unexpected(ok.error());
  co_return resolve_database(*caller, params);
}

asio::awaitable<NoteResult<std::shared_ptr<UpgradeLogin>>> websocket_login(std::shared_ptr<AppState> state,
                                                                             const Request& req, const QueryMap& query) {
  auto login = std::make_shared<UpgradeLogin>();
  login->headers = websocket_credential_headers(req.headers, query_value(query, "token"));
  login->params = req.params;
  auto name = co_await websocket_database(state, login->headers, login->params);
  if (!name) co_return std::unexpected(name.error());
  login->database = std::move(*name);
  co_return login;
}

// Whether the upgrade's credential still gives its database; a lookup is made at most once a
// second, or when a key was revoked here since the last one.
asio::awaitable<bool> login_holds(std::shared_ptr<AppState> state, UpgradeLogin& login) {
  if (!login.recheck.due()) co_return true;
  auto name = co_await websocket_database(state, login.headers, login.params);
  co_return name && *name == login.database;
}

// Wakes a caught-up session when its login is to be looked at again, so that a revoked key's
// socket ends then, not only before its next record.
SleepWaker login_look_waker(std::shared_ptr<UpgradeLogin> login, asio::any_io_executor ex) {
  return [login = std::move(login), ex = std::move(ex)](std::function<void()> wake) {
    return wake_at_login_look(login->recheck, ex, std::move(wake));
  };
}

// Whether the engine still serves the database that a change session opened. A replica retires
// a database that its primary dropped, or that a snapshot replaced, whoever follows it: a
// session left on the retired handle would read it for ever and hear of nothing more.
bool still_served(const AppState& state, const std::string& name, const ChangeSource& source) {
  const auto* local = std::get_if<std::shared_ptr<Database>>(&source);
  if (!local || !state.engine) return true;
  auto now = state.engine->database(name);
  return now && now->get() == local->get();
}

}  // namespace

// Blocking: the records of the partition from the cursor (moved into the partition's bounds)
// up to its last stable offset; a stream or partition that does not exist yet has none.
stream::StreamResult<std::vector<stream::StreamRecord>> stream_ws_read(stream::StreamLog& log, const std::string& topic,
                                                                       std::uint32_t partition, std::int64_t cursor) {
  auto marks = log.partition_state(topic, partition);
  if (!marks) {
    if (marks.error().kind() == stream::StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION)
      return std::vector<stream::StreamRecord>{};
    return std::unexpected(marks.error());
  }
  auto read = log.read(topic, partition, std::clamp(cursor, marks->start, marks->next), stream_batch_bytes, true);
  if (!read) return std::unexpected(read.error());
  return std::move(read->records);
}

Handler changes_ws_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto refused = websocket_refusal(req)) co_return std::move(*refused);
    const QueryMap query = parse_query(req.query);
    auto login = co_await websocket_login(state, req, query);
    if (!login) co_return error_note_response(login.error());
    const std::string* name = &(*login)->database;
    if (auto bad = trailing_text_in_number(query, {"since"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    auto open = [state, name = *name] { return open_writable_database(*state, name); };
    auto db = co_await run_stream_work(*state, std::move(open));
    if (!db) co_return error_note_response(db.error());
    // Made before the upgrade: a commit from now on wakes the session's first sleep.
    NotifierReceiver notifier = change_notifier_for(*state, *name, *db);
    const std::uint64_t since = query_u64(query, "since", 0);
    // A reader resuming behind the trim is refused before the upgrade, as GET /changes refuses
    // it; a failed look is left to the session's first read.
    auto look = [source = ChangeSource(*db), since] { return change_records_read(source, since, 1); };
    if (auto first = co_await run_stream_work(*state, std::move(look)); first)
      if (auto gap = trimmed_changes_note(since, *first)) co_return error_note_response(std::move(*gap));

    auto session = [state, source = ChangeSource(*db), since, notifier, login = *login](WebSocket& ws) -> asio::awaitable<void> {
      auto cursor = std::make_shared<std::uint64_t>(since);
      auto pump = [state, source, cursor, login, &ws]() -> asio::awaitable<Pumped> {
        if (!co_await login_holds(state, *login)) co_return Pumped::failed;
        if (!still_served(*state, login->database, source)) co_return Pumped::failed;
        auto read = [source, from = *cursor] { return change_records_read(source, from, change_batch); };
        auto batch = co_await run_stream_work(*state, std::move(read));
        if (!batch) co_return Pumped::failed;
        if (batch->empty()) co_return Pumped::caught_up;
        if (auto gap = trimmed_changes_note(*cursor, *batch)) {
          co_await ws.close(changes_trimmed_close, gap->message);
          co_return Pumped::closed;
        }
        for (const values::Change& change : *batch) {
          *cursor = change.seq;
          if (!co_await ws.send_text(change.to_json())) co_return Pumped::failed;
        }
        co_return Pumped::sent;
      };
      auto ex = co_await asio::this_coro::executor;
      SleepWaker waker = login_look_waker(login, ex);
      co_await push_session(ws, notifier, std::move(pump), std::move(waker));
    };
    co_return websocket_upgrade(req, std::move(session));
  };
}

Handler stream_ws_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    if (auto refused = websocket_refusal(req)) co_return std::move(*refused);
    const QueryMap query = parse_query(req.query);
    auto login = co_await websocket_login(state, req, query);
    if (!login) co_return error_note_response(login.error());
    const std::string* name = &(*login)->database;
    // Like every other stream path: the system database has no streams to follow.
    if (*name == "system") co_return error_note_response({"the system database is read-only", sqlstate::insufficient_privilege});
    auto open = [state, name = *name] { return stream_log_for(*state, name); };
    auto log = co_await run_stream_work(*state, std::move(open));
    if (!log) co_return error_note_response(log.error());
    auto topic = path_param(req.params, "name");
    if (!topic) co_return error_note_response(topic.error());
    if (auto bad = trailing_text_in_number(query, {"partition", "from"}))
      co_return error_note_response({std::move(*bad), sqlstate::invalid_parameter_value});
    // A partition beyond 32 bits is one no stream can have; cut to 32 bits it would name another.
    const std::uint64_t wide = query_u64(query, "partition", 0);
    if (wide > std::numeric_limits<std::uint32_t>::max())
      co_return error_note_response(stream_note(stream::StreamError(
          stream::StreamError::Kind::UNKNOWN_TOPIC_OR_PARTITION, *topic + "/" + std::to_string(wide))));
    const auto partition = static_cast<std::uint32_t>(wide);
    const std::int64_t from = query_from(query);
    NotifierReceiver notifier = stream_notifier_for(*state, *name, *log);

    auto session = [state, log = *log, topic = *topic, partition, from, notifier,
                    login = *login](WebSocket& ws) -> asio::awaitable<void> {
      auto cursor = std::make_shared<std::int64_t>(from);
      auto pump = [state, log, topic, partition, cursor, login, &ws]() -> asio::awaitable<Pumped> {
        if (!co_await login_holds(state, *login)) co_return Pumped::failed;
        auto read = [log, topic, partition, at = *cursor] { return stream_ws_read(*log, topic, partition, at); };
        auto batch = co_await run_stream_work(*state, std::move(read));
        if (!batch) co_return Pumped::failed;
        if (batch->empty()) co_return Pumped::caught_up;
        for (const stream::StreamRecord& record : *batch) {
          *cursor = record.offset + 1;
          if (record.control) continue;  // transaction markers are never sent
          if (!co_await ws.send_text(record_to_json(record, partition).dump())) co_return Pumped::failed;
        }
        co_return Pumped::sent;
      };
      auto ex = co_await asio::this_coro::executor;
      SleepWaker waker = login_look_waker(login, ex);
      co_await push_session(ws, notifier, std::move(pump), std::move(waker));
    };
    co_return websocket_upgrade(req, std::move(session));
  };
}

}  // namespace tarvik::server
