#pragma once

// The shared state of one generic business run: how its threads reach the server (the own
// base URL, the run's key, the trust for the server's certificate) and the collections the
// workers fill and read. Built only by prepare_load_test; every collection has a lock of its
// own and starts empty.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loadtest/http_agent.hpp"
#include "loadtest/load_client.hpp"

namespace tarvik::server {

class LoadRun;
struct LoadTestLogEntry;
// One business of the run; the generic workload defines it.
struct Business;

inline constexpr std::string_view loadtest_database = "loadtest";
inline constexpr std::string_view loadtest_docs_bucket = "loadtest-docs";

struct PendingNote {
  std::string token;  // the search token the note carries
  std::chrono::steady_clock::time_point written;
  std::uint64_t business = 0;
  std::uint32_t tries = 0;
};

struct StoredDocument {
  std::string key;  // the object key in the bucket "loadtest-docs"
  std::string sha256_hex;
  std::uint64_t business = 0;
};

struct WorkloadContext {
  WorkloadContext(std::string base_url, std::string key, AgentTrust trust)
      : base_url(std::move(base_url)), key(std::move(key)), trust(std::move(trust)) {}

  const std::string base_url;  // no trailing "/"
  const std::string key;       // the run key's secret: kept in memory only, never logged
  const AgentTrust trust;

  std::mutex businesses_mu;
  std::vector<std::shared_ptr<Business>> businesses;  // oldest first, at most 3
  std::mutex records_mu;
  std::map<std::uint64_t, std::vector<std::pair<std::int64_t, std::string>>> records;  // (record id, tenant)
  std::mutex pending_notes_mu;
  std::deque<PendingNote> pendingNotes;
  std::mutex documents_mu;
  std::deque<StoredDocument> documents;
  std::mutex notes_mu;
  std::vector<std::string> notes;
  std::mutex tenant_tokens_mu;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> tenantTokens;

  // A client of its own for one thread of the workload: 60-second requests, error statuses
  // handed back as answers.
  std::unique_ptr<HttpAgent> new_agent() const;

  // The request core: base URL and path, "Bearer {credential}"; the answer's JSON below 400,
  // else "{code} {message}" with the status number standing in for a missing code.
  ClientResult request(HttpAgent& agent, std::string_view credential, std::string_view method, std::string_view path,
                       const std::optional<json::JsonValue>& body) const;
  // "/v1/db/loadtest/{path}" with the run's key.
  ClientResult db_request(HttpAgent& agent, std::string_view method, std::string_view path,
                          const std::optional<json::JsonValue>& body) const;
  ClientResult query(HttpAgent& agent, std::string_view sql) const;
  ClientResult transaction(HttpAgent& agent, const std::vector<std::string>& statements) const;
  ClientResult tx_query(HttpAgent& agent, std::string_view tx_id, std::string_view sql) const;
  // The statement retried on busy errors (retry_busy).
  ClientResult query_with_retry(HttpAgent& agent, std::string_view sql, const Pause& pause = sleep_pause) const;
  ClientResult transaction_with_retry(HttpAgent& agent, const std::vector<std::string>& statements,
                                      const Pause& pause = sleep_pause) const;
  // PUT of a JSON document into "loadtest-docs", recorded under "cobbrenn"; the error is
  // "HTTP {status}" for a refusal or the client's text.
  std::expected<void, std::string> put_document(HttpAgent& agent, LoadRun& run, std::string_view key,
                                                std::string_view bytes) const;
};

// Ships the run log's entries after `position` to the stream "loadtest-log"; advances the
// position only when the server took them.
void ship_run_log(const LoadRun& run, const WorkloadContext& ctx, HttpAgent& agent, std::uint64_t& position);

// The stream records of log entries: {"key": engine, "data": the entry's JSON}.
json::JsonValue log_records(const std::vector<LoadTestLogEntry>& entries);

}  // namespace tarvik::server
