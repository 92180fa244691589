/*
 * Follows one database's change records and publishes each as two flow events. The reader
 * coroutine starts from the latest sequence number, then loops: it looks up whether the database
 * is spread, reads a batch after its position, publishes it, and waits for a commit or a timeout.
 * The position is local to the coroutine and moves only as changes are published, so a failed read
 * is repeated from the same place.
 */
#include "flow/flow_change_reader.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/access.hpp"
#include "runtime/app_state.hpp"
#include "flow/flow_hub.hpp"
#include "runtime/runtime.hpp"
#include "runtime/text.hpp"
#include "flow/notifiers.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t reader_batch = 500;
constexpr auto idle_wait = std::chrono::seconds(5);
// A spread database's commits ring no bell here: its home's share is read again this often.
constexpr auto spread_wait = std::chrono::milliseconds(500);
constexpr auto retry_wait = std::chrono::seconds(1);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  // With as_tuple a cancelled wait comes back as an error value instead of an exception, and the
  // sleep simply ends early.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(AppState& state, F work) {
  // Without a pool the work runs right here, on the caller's thread, and holds it until done.
  if (!state.blocking) co_return work();
  co_return co_await on_blocking_pool(*state.blocking, std::move(work));
}

// A spread database keeps its change records in its home's share, not in the local record of
// the same name.
std::expected<std::shared_ptr<core::SpreadDatabase>, values::SqlError> spread_of(AppState& state,
                                                                                 const std::string& database) {
  // Success with a null pointer means the database is local; an error means that could not be
  // determined. Callers must test both.
  if (!state.find_spread) return nullptr;
  return state.find_spread(database);
}

// Publishes the write event before the change event, so the edge into the table's node precedes
// the one from it to "feed". A change without a table uses the node "schema" and leaves the table
// member out.
void publish_change(FlowRegistry& flows, const std::string& database, const values::Change& c) {
  const std::string node = c.table.empty() ? "schema" : "table:" + c.table;
  std::optional<std::string> row;
  // The new row is preferred; a change that carries only its old row is still identified by that
  // one.
  if (c.new_row)
    row = event_id_text(*c.new_row);
  else if (c.old_row)
    row = event_id_text(*c.old_row);
  std::optional<std::string> table;
  if (!c.table.empty()) table = c.table;

  ChangeEvent write = make_change_event("write", "halvenrow", node);
  write.table = table;
  write.op = c.op;
  write.row = row;
  write.change = c.seq;
  write.detail = changed_columns(c.old_row ? &*c.old_row : nullptr, c.new_row ? &*c.new_row : nullptr);
  publish_flow_event(flows, database, std::move(write));

  ChangeEvent change = make_change_event("change", node, "feed");
  change.table = std::move(table);
  change.op = c.op;
  change.row = std::move(row);
  change.change = c.seq;
  publish_flow_event(flows, database, std::move(change));
}

}  // namespace

std::optional<std::string> event_id_text(const json::JsonValue& value) {
  const json::JsonValue* id = value.find("id");
  if (!id) return std::nullopt;
  // A string id is taken bare, because dump would put it in quotes; other kinds use their JSON
  // text, so the number 42 gives "42".
  std::string text = id->is_string() ? id->as_string() : id->dump();
  return std::string(utf8_prefix(text, 64));
}

// Needs both rows, so a change with only one of them gets no column list. From {"id":1,"name":"a"}
// to {"id":1,"name":"b"} the result is "name". The walk goes over the new row: a column it adds is
// listed, one found only in the old row is not.
std::optional<std::string> changed_columns(const json::JsonValue* old_row, const json::JsonValue* new_row) {
  if (!old_row || !new_row || !old_row->is_object() || !new_row->is_object()) return std::nullopt;
  std::string names;
  for (const json::JsonMember& m : new_row->as_object()) {
    const json::JsonValue* before = old_row->find(m.key);
    if (before && *before == m.value) continue;
    if (!names.empty()) names += ", ";
    names += m.key;
  }
  if (names.empty()) return std::nullopt;
  return std::string(utf8_prefix(names, 200));
}

asio::awaitable<void> flow_change_reader(std::shared_ptr<AppState> state, std::string database,
                                         std::shared_ptr<FlowHub> hub) {
  std::uint64_t position = 0;
  {
    auto start = [&state, &database]() -> std::uint64_t {
      if (auto spread = spread_of(*state, database); spread && *spread) {
        auto seq = (*spread)->latest_change_seq();
        return seq ? *seq : 0;
      }
      auto db = open_writable_database(*state, database);
      if (!db) return 0;
      auto seq = (*db)->latest_change_seq();
      return seq ? *seq : 0;
    };
    // Starting at the latest sequence number keeps changes made before the reader began out of the
    // flow.
    position = co_await blocking(*state, std::move(start));
  }
  NotifierReceiver commits;
  {
    // The engine must know the name even when the database is spread, since the commit notifier is
    // obtained with this handle.
    auto db = state->engine->database(database);
    if (!db) {
      hub->end_reader();
      co_return;
    }
    commits = change_notifier_for(*state, database, *db);
  }
  for (;;) {
    if (hub->end_reader_if_unwatched()) co_return;
    // Counted before the read, so that a commit made while it runs ends the next wait at once.
    commits.catch_up();
    auto spread = co_await blocking(*state, [&state, &database] { return spread_of(*state, database); });
    // A failed lookup is retried, not treated as local: reading the local record of a spread
    // database would follow the wrong change records.
    if (!spread) {
      co_await sleep_for(retry_wait);
      continue;
    }
    const bool spread_here = *spread != nullptr;
    std::expected<std::vector<values::Change>, values::SqlError> changes;
    if (spread_here) {
      // The work owns its handle and a copy of the position, so the database object outlives the
      // read wherever it runs.
      auto read = [handle = std::move(*spread), position]() { return handle->read_changes(position, reader_batch); };
      changes = co_await blocking(*state, std::move(read));
    } else {
      auto db = open_writable_database(*state, database);
      if (!db) {
        hub->end_reader();
        co_return;
      }
      std::shared_ptr<Database> handle = std::move(*db);
      auto read = [handle, position]() { return handle->read_changes(position, reader_batch); };
      changes = co_await blocking(*state, std::move(read));
    }
    if (!changes) {
      co_await sleep_for(retry_wait);
      continue;
    }
    for (const values::Change& c : *changes) {
      // Moves with each change, so the next read asks for what follows the last one published.
      position = c.seq;
      publish_change(*state->flows, database, c);
    }
    // A full batch may have more behind it, so the next read follows without a wait. With 1200
    // changes pending, the reads return 500, 500 and 200, and only then does the reader wait.
    if (changes->size() >= reader_batch) continue;
    // The wait also ends now and then without a commit, so that a reader nobody watches ends.
    co_await commits.wait(std::chrono::steady_clock::now() + (spread_here ? spread_wait : idle_wait));
  }
}

}  // namespace tarvik::server
