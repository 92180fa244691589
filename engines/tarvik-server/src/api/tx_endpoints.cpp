// Interactive transactions over HTTP: BEGIN with POST {p}/tx, then statements, commit and
// rollback under the id, and the idle pass that rolls back what a client forgot.

#include <chrono>

#include "access/access.hpp"
#include "endpoint/api_bodies.hpp"
#include "api/api_handlers.hpp"
#include "endpoint/named_database.hpp"
#include "access/caller.hpp"
#include "http/client_gone.hpp"
#include "http/json_out.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "api/tx_registry.hpp"

namespace tarvik::server {

namespace {

constexpr auto writer_slot_wait = std::chrono::seconds(10);

ErrorNote no_such_tx_note() {
  return {"no open transaction has that id (it may have been committed, rolled back or timed out)", sqlstate::invalid_parameter_value};
}

asio::awaitable<std::expected<std::shared_ptr<OpenTx>, ErrorNote>> find_open_transaction(
    std::shared_ptr<AppState> state, const Request& req) {
  // A run-as header is checked as on every request, but the statements keep BEGIN's identity.
  auto caller = co_await authenticate(state, req.headers);
  if (!caller) co_return std::unexpected(caller.error());
  auto it = req.params.find("id");
  std::shared_ptr<OpenTx> tx = it == req.params.end() ? nullptr : state->transactions->find(it->second);
  if (!tx) co_return std::unexpected(no_such_tx_note());
  if (owner_identity(*caller) != tx->owner)
    co_return std::unexpected(ErrorNote{"this transaction belongs to another key", sqlstate::insufficient_privilege});
  tx->touch();
  co_return tx;
}

Handler end_handler(std::shared_ptr<AppState> state, bool commit) {
  return [state, commit](Request& req) -> asio::awaitable<Reply> {
    auto tx = co_await find_open_transaction(state, req);
    if (!tx) co_return error_note_response(tx.error());
    // The id leaves the registry before the transaction leaves its slot, so of several racing
    // enders at most one finds it there.
    state->transactions->remove(req.params.at("id"));
    auto job = [tx = *tx, commit] { return finish_open_tx(*tx, commit); };
    auto done = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!done) co_return error_note_response(note_of(std::move(done.error())));
    std::string out = commit ? "{\"committed\":true}" : "{\"rolledBack\":true}";
    std::vector<std::string> warnings;
    for (const auto& w : *done) warnings.push_back("01000 " + w);
    add_warnings(out, warnings);
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace

Handler begin_tx_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    auto name = resolve_database(*caller, req.params);
    if (!name) co_return error_note_response(name.error());
    auto job = [state, name = *name, p = caller->principal,
                gone = req.client_gone]() -> std::expected<core::InteractiveTx, ErrorNote> {
      auto db = open_named_database(*state, name);
      if (!db) return std::unexpected(db.error());
      auto tx = db->begin_interactive(p, writer_slot_wait);
      if (!tx) return std::unexpected(note_of(std::move(tx.error())));
      // A client that gave up while BEGIN waited for the writer slot never learns the id: a
      // transaction registered for it would hold the slot, and stall every writer of the
      // database, until the idle limit. Dropping it here rolls it back.
      if (gone && gone())
        return std::unexpected(ErrorNote{"canceling statement due to user request", sqlstate::query_canceled});
      return std::move(*tx);
    };
    auto begun = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!begun) co_return error_note_response(begun.error());
    std::string id = new_tx_id();
    auto open = std::make_shared<OpenTx>(*name, owner_identity(*caller), std::move(*begun));
    if (!state->transactions->insert(id, open)) {
      // The server is stopping and has rolled back what was open: this one, begun while it
      // waited for the writer slot, would hold the slot with nobody left to end it.
      // A named job: g++ 12 destroys a capturing temporary inside this co_await twice.
      auto roll_back = [open] { (void)finish_open_tx(*open, false); };
      co_await on_blocking_pool(*state->blocking, std::move(roll_back));
      co_return error_note_response(ErrorNote{"the server is shutting down", sqlstate::admin_shutdown});
    }
    std::string out = "{\"database\":";
    json_append_string(out, *name);
    out += ",\"id\":";
    json_append_string(out, id);
    out += ",\"idleSeconds\":" + std::to_string(state->tx_idle.count()) + "}";
    co_return json_reply(http::status::created, std::move(out));
  };
}

Handler tx_query_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    // The lookup comes before the body is read: an unknown id or another owner is reported
    // even for a malformed body, and the owner's request refreshes the transaction anyway.
    auto tx = co_await find_open_transaction(state, req);
    if (!tx) co_return error_note_response(tx.error());
    auto body = parse_json_body<StatementIn>(req.body);
    if (!body) co_return error_note_response(body.error());
    if (body->as) co_return error_note_response({"run-as is not available inside a transaction", sqlstate::invalid_parameter_value});
    auto values = params_to_values(body->params);
    if (!values) co_return error_note_response(values.error());
    auto job = [tx = *tx, sql = body->sql,
                params = std::move(*values)]() -> std::expected<StatementResult, ErrorNote> {
          std::lock_guard lock(tx->slot_mu);
          if (!tx->slot) return std::unexpected(ErrorNote{"the transaction has ended", sqlstate::invalid_parameter_value});
          auto r = tx->slot->execute(sql, params);
          if (!r) return std::unexpected(note_of(std::move(r.error())));
          return std::move(*r);
        };
    auto result = co_await on_pool_for_client(*state->blocking, req.client_gone, state->statement_timeout_ms, std::move(job));
    if (!result) co_return error_note_response(result.error());
    std::vector<std::string> warnings;
    collect_param_notes(*body, warnings);
    collect_warnings(*result, warnings);
    std::string out = query_result_json(*result);
    add_warnings(out, warnings);
    co_return json_reply(http::status::ok, std::move(out));
  };
}

Handler tx_commit_handler(std::shared_ptr<AppState> state) { return end_handler(std::move(state), true); }
Handler tx_rollback_handler(std::shared_ptr<AppState> state) { return end_handler(std::move(state), false); }

namespace {

void roll_back_slot(const std::string& id, OpenTx& tx, const char* notice) {
  std::optional<core::InteractiveTx> taken;
  taken.swap(tx.slot);
  if (taken) {
    (void)std::move(*taken).rollback();
    log_info("tarvik::tx", notice, {{"id", id}, {"database", tx.database}});
  }
}

// A transaction with a statement still running on it is rolled back once the statement ends.
void roll_back_entries(AppState& state, std::vector<std::pair<std::string, std::shared_ptr<OpenTx>>> entries,
                       const char* notice) {
  for (auto& [id, tx] : entries) {
    state.transactions->remove(id);
    std::lock_guard lock(tx->slot_mu);
    roll_back_slot(id, *tx, notice);
  }
}

}  // namespace

void reap_idle_transactions(AppState& state) {
  roll_back_entries(state, state.transactions->idle(state.tx_idle), "idle transaction rolled back");
}

void end_open_transactions(AppState& state, bool wait_for_statements) {
  if (!state.transactions) return;
  constexpr const char* notice = "open transaction rolled back at the stop";
  if (wait_for_statements) {
    roll_back_entries(state, state.transactions->all(), notice);
    return;
  }
  // A transaction running a statement leaves the registry now, so that its client can neither
  // go on nor commit, and is rolled back as soon as the statement ends: the requests that the
  // stop drains may be writes waiting for its writer slot, and the stop waits for them.
  for (auto& [id, tx] : state.transactions->all()) {
    std::unique_lock lock(tx->slot_mu, std::try_to_lock);
    if (!lock.owns_lock() && !state.blocking) continue;
    state.transactions->remove(id);
    if (lock.owns_lock()) {
      roll_back_slot(id, *tx, notice);
    } else {
      state.blocking->post([id, tx, notice] {
        std::lock_guard wait(tx->slot_mu);
        roll_back_slot(id, *tx, notice);
      });
    }
  }
}

}  // namespace tarvik::server
