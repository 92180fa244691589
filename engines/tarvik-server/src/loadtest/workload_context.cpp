/*
 * Sends the workload's HTTP requests and turns their answers into JSON or an error text. The query
 * and transaction helpers narrow down to one request core, with the retrying forms wrapped around
 * the plain ones; document uploads go to the agent directly because they carry raw bytes and are
 * timed for the run. The methods are const and leave the shared collections alone, while the
 * caller supplies the agent. Log shipping uses the same path and keeps its progress in the
 * caller's position.
 */
#include "loadtest/workload_context.hpp"

#include "loadtest/load_run.hpp"

namespace tarvik::server {

namespace {

// 32 MiB, passed to both `send` calls here.
constexpr std::size_t workload_max_body = 33554432;

}  // namespace

std::unique_ptr<HttpAgent> WorkloadContext::new_agent() const {
  return std::make_unique<HttpAgent>(std::chrono::seconds(60), trust);
}

ClientResult WorkloadContext::request(HttpAgent& agent, std::string_view credential, std::string_view method,
                                      std::string_view path, const std::optional<json::JsonValue>& body) const {
  const std::string url = base_url + std::string(path);
  const WireRequest wire = wire_request(method, body);
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + std::string(credential)}};
  // The header is sent only when `wire_request` produced a body.
  if (wire.body) headers.emplace_back("Content-Type", "application/json");
  auto answer = agent.send(wire.method, url, headers, wire.body, workload_max_body);
  if (!answer) return std::unexpected(answer.error());
  // Converted before the status is looked at, because the error text is drawn from the same value.
  json::JsonValue value = answer_value(*answer);
  // Anything below 400 is a success, redirect statuses included.
  if (answer->status < 400) return value;
  return std::unexpected(answer_error_text(value, std::to_string(answer->status)));
}

ClientResult WorkloadContext::db_request(HttpAgent& agent, std::string_view method, std::string_view path,
                                         const std::optional<json::JsonValue>& body) const {
  return request(agent, key, method, "/v1/db/" + std::string(loadtest_database) + "/" + std::string(path), body);
}

ClientResult WorkloadContext::query(HttpAgent& agent, std::string_view sql) const {
  return db_request(agent, "POST", "query", sql_body(sql));
}

ClientResult WorkloadContext::transaction(HttpAgent& agent, const std::vector<std::string>& statements) const {
  return db_request(agent, "POST", "transaction", statements_body(statements));
}

ClientResult WorkloadContext::tx_query(HttpAgent& agent, std::string_view tx_id, std::string_view sql) const {
  // A transaction is addressed by its id alone, outside the database path that `db_request` adds.
  return request(agent, key, "POST", "/v1/tx/" + std::string(tx_id) + "/query", sql_body(sql));
}

ClientResult WorkloadContext::query_with_retry(HttpAgent& agent, std::string_view sql, const Pause& pause) const {
  // The lambda sends the whole request again on each try. Its reference captures are good only
  // while this call runs.
  return retry_busy([&] { return query(agent, sql); }, pause);
}

ClientResult WorkloadContext::transaction_with_retry(HttpAgent& agent, const std::vector<std::string>& statements,
                                                     const Pause& pause) const {
  return retry_busy([&] { return transaction(agent, statements); }, pause);
}

std::expected<void, std::string> WorkloadContext::put_document(HttpAgent& agent, LoadRun& run, std::string_view doc_key,
                                                               std::string_view bytes) const {
  // Taken before the send, so the recorded time covers the full exchange.
  const auto started = std::chrono::steady_clock::now();
  const std::string url = base_url + "/v1/db/" + std::string(loadtest_database) + "/objects/" +
                          std::string(loadtest_docs_bucket) + "/" + std::string(doc_key);
  std::expected<void, std::string> outcome;
  auto answer = agent.send("PUT", url, {{"Authorization", "Bearer " + key}, {"content-type", "application/json"}},
                           bytes, workload_max_body);
  if (!answer) outcome = std::unexpected(answer.error());
  else if (answer->status >= 400) outcome = std::unexpected("HTTP " + std::to_string(answer->status));
  // Failures are recorded too, so this comes after the outcome is settled and before the single
  // return. `key` above is the run's credential, `doc_key` the object's name.
  run.record_engine_op("cobbrenn", started, !outcome.has_value());
  return outcome;
}

json::JsonValue log_records(const std::vector<LoadTestLogEntry>& entries) {
  json::JsonValue::Array records;
  records.reserve(entries.size());
  for (const auto& e : entries) {
    json::JsonObject r;
    r.set("key", json::JsonValue(e.engine));
    r.set("data", e.to_value());
    records.emplace_back(std::move(r));
  }
  return json::JsonValue(std::move(records));
}

void ship_run_log(const LoadRun& run, const WorkloadContext& ctx, HttpAgent& agent, std::uint64_t& position) {
  auto entries = run.log_after(position);
  if (entries.empty()) return;
  json::JsonObject body;
  body.set("records", log_records(entries));
  auto sent = ctx.db_request(agent, "POST", "streams/loadtest-log", json::JsonValue(std::move(body)));
  // After a failed send the position stays, so the next call asks for the same entries again along
  // with newer ones. On success it moves to the last entry's `seq`, the point `log_after`
  // continues from.
  if (sent) position = entries.back().seq;
}

}  // namespace tarvik::server
