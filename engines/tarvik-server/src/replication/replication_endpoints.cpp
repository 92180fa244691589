// The replication endpoints: the records long poll and the snapshot, whose only credential is
// the replication secret, and the status report and promotion, for the server admin.

#include <boost/asio/this_coro.hpp>

#include "access/access.hpp"
#include "replication/replication_endpoints.hpp"
#include "runtime/app_state.hpp"
#include "access/caller.hpp"
#include "flow/change_event.hpp"
#include "http/query_string.hpp"
#include "replication/promotion.hpp"
#include "replication/replica_snapshot.hpp"
#include "replication/replication_state.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

// Bounds one answer. A replica 1300 records behind gets them as 512, 512 and 276, asking again
// from its new position each time.
constexpr std::size_t records_per_answer = 512;
constexpr std::uint64_t default_wait_seconds = 10;
constexpr std::uint64_t max_wait_seconds = 25;

Reply bytes_reply(std::string body) {
  Reply r;
  r.msg.result(http::status::ok);
  r.msg.version(11);
  r.msg.set(http::field::content_type, "application/octet-stream");
  r.msg.body() = std::move(body);
  return r;
}

std::string peer_text(const Request& req) {
  if (!req.peer) return "";
  const auto& ep = *req.peer;
  // IPv6 addresses contain colons themselves, so brackets set the port apart, as in "[::1]:5000".
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string encode_records(const std::vector<SharedRecord>& records) {
  // The leading 0 byte says that records follow, possibly none; a lone 1 byte tells the replica to
  // start over from a snapshot. After the 0 comes a 4-byte length before each record, so records
  // of 10 and 20 bytes make 1 + 14 + 24 = 39 bytes.
  std::string out(1, '\0');
  for (const auto& r : records) {
    std::string bytes = r->encode();
    put_u32le(out, static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
  }
  return out;
}

const ErrorNote no_secret{"this server does not serve replicas (start it with --replication-secret-file)", sqlstate::feature_not_supported};

// A replica's request: the secret first, then the log it reads.
std::expected<std::shared_ptr<ReplicationLog>, ErrorNote> replica_request_log(AppState& state,
                                                                                   const Request& req) {
  // This test must stay first, since the secret check and the log lookup both dereference the
  // replication state.
  if (!state.replication_state) return std::unexpected(no_secret);
  if (auto ok = check_replica_secret(*state.replication_state, req.headers); !ok) return std::unexpected(ok.error());
  return serving_replication_log(*state.replication_state);
}

}  // namespace

// Serves the long poll by which a replica both confirms what it has applied and asks for more. It
// answers as soon as records exist after `from`, and otherwise sleeps until a wake or the
// deadline.
Handler replication_records_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto log = replica_request_log(*state, req);
    if (!log) co_return error_note_response(log.error());
    ReplicationState& repl = *state->replication_state;
    auto query = parse_query_strict(req.query);
    if (!query)
      co_return text_reply(http::status::bad_request, "Failed to deserialize query string: " + query.error());
    // `from` is the last LSN the replica has applied; without a usable value it is 0.
    const std::uint64_t from = parse_optional_u64(query_value(*query, "from")).value_or(0);
    const auto id_param = query_value(*query, "id");
    // A replica that sends no id is known by its address and port, so it counts as a different one
    // when it connects from another port.
    const std::string id = id_param ? std::string(*id_param) : peer_text(req);
    const std::uint64_t wait =
        std::min(parse_optional_u64(query_value(*query, "wait")).value_or(default_wait_seconds), max_wait_seconds);
    // LSNs mean something only within one run. This comes before the acknowledgement, so that a
    // position from another run is not recorded as progress in this log. A request without `run`
    // skips the comparison.
    if (auto run = query_value(*query, "run"); run && *run != (*log)->run_id()) co_return bytes_reply(std::string(1, '\1'));
    (*log)->record_ack(id, peer_text(req), from);
    // Fixed once before the loop, so wakes that bring no records for this replica do not prolong
    // the poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // The waiter is enlisted before the log is read. In the opposite order, a record added
      // between the read and the enlisting would wake nobody, and the poll could sleep on although
      // there is something to send.
      auto waiter = repl.wake.enlist(ex);
      auto records = (*log)->records_after(from, records_per_answer);
      if (!records) co_return bytes_reply(std::string(1, '\1'));
      if (!records->empty()) co_return bytes_reply(encode_records(*records));
      // Checked after the log, so wait=0 still gets the records at hand, and an idle poll ends
      // with a lone 0 byte, which is an answer without records and not a failure.
      if (std::chrono::steady_clock::now() >= deadline) co_return bytes_reply(std::string(1, '\0'));
      // A stopping server answers at once, and as an error, so that the replica does not ask
      // again straight away while the listener drains.
      if (repl.wake.stopped())
        co_return json_reply(http::status::service_unavailable,
                             R"({"error":{"code":"57P01","message":"the server is shutting down"}})");
      co_await WakeSignal::wait(std::move(waiter), deadline);
    }
  };
}

Handler replication_snapshot_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto log = replica_request_log(*state, req);
    if (!log) co_return error_note_response(log.error());
    // The closure holds its own references to the state and the log, so both last for as long as
    // the copying does.
    auto build = [state, log = *log]() -> std::expected<std::string, ErrorNote> {
      ReplicaSnapshot s;
      // The LSN must be read before the stores are copied. Read afterwards, it could cover a write
      // missing from a store copied earlier: a replica told 105 would then never ask for record
      // 105.
      s.lsn = log->last_lsn();
      s.run = log->run_id();
      const std::filesystem::path dir = state->data_dir / "replication";
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected(ErrorNote{"cannot create " + dir.string() + ": " + ec.message(), sqlstate::io_error});
      auto entries = build_replica_snapshot(*state->engine, dir);
      if (!entries) return std::unexpected(note_of(std::move(entries.error())));
      s.entries = std::move(*entries);
      return s.encode();
    };
    // Copying whole stores is long blocking work, so it runs on the blocking pool and leaves the
    // coroutine's executor free for other requests.
    auto bytes = co_await on_blocking_pool(*state->blocking, std::move(build));
    if (!bytes) co_return error_note_response(bytes.error());
    co_return bytes_reply(std::move(*bytes));
  };
}

Handler replication_status_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
    co_return json_reply(http::status::ok, replication_status(*state).dump());
  };
}

Handler promote_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto caller = co_await authenticate(state, req.headers);
    if (!caller) co_return error_note_response(caller.error());
    if (auto ok = require_server_admin(*caller); !ok) co_return error_note_response(ok.error());
    auto* repl = state->replication_state.get();
    // This check gives the caller a clear error but does not settle a race. Two requests may both
    // get past it; promote_to_primary then lets one act, and both are answered with success.
    if (!repl || !repl->replica || repl->replica->promoted.load())
      co_return error_note_response(ErrorNote{"this server is not a replica", sqlstate::object_not_in_prerequisite_state});
    auto promote = [state] { promote_to_primary(*state, "requested"); };
    // Promotion may wait for the apply mutex and writes a file, so it too runs on the blocking
    // pool; the answer goes out once it has returned.
    co_await on_blocking_pool(*state->blocking, std::move(promote));
    co_return json_reply(http::status::ok, R"({"promoted":true,"role":"primary"})");
  };
}

}  // namespace tarvik::server
