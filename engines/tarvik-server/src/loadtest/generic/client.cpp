/*
 * Gives the workload a thin client over the load context, with an HTTP agent of its own, and a few
 * helpers around shared state. Requests pass through the context, except in get_document, which
 * builds its URL and calls the agent itself. The functions on live businesses read the list under
 * its lock and hand back copies or a plain answer, so no reference into it escapes. ask_ai sorts
 * AI errors into the two kinds that the design code tells apart.
 */
#include "loadtest/ai_client.hpp"
#include "loadtest/generic/generic_workload.hpp"

namespace tarvik::server {

namespace {

std::optional<JsonValue> body_of(const JsonValue* body) {
  if (!body) return std::nullopt;
  return *body;
}

}  // namespace

GenericClient::GenericClient(const GenericWorkload& w) : w_(w), agent_(w.ctx->new_agent()) {}
GenericClient::~GenericClient() = default;

// A credential that is present is used even when it is empty; only an absent one is replaced by
// the context's key.
Outcome GenericClient::request(std::string_view method, std::string_view path, const JsonValue* body,
                               std::optional<std::string_view> credential) {
  return w_.ctx->request(*agent_, credential ? *credential : std::string_view(w_.ctx->key), method, path, body_of(body));
}

Outcome GenericClient::db(std::string_view method, std::string_view path, const JsonValue* body) {
  return w_.ctx->db_request(*agent_, method, path, body_of(body));
}

Outcome GenericClient::query(std::string_view sql) { return w_.ctx->query(*agent_, sql); }

// The transaction endpoint takes each statement as an object {"sql": text}.
Outcome GenericClient::transaction(const std::vector<std::string>& statements) {
  JsonValue::Array list;
  list.reserve(statements.size());
  for (const std::string& sql : statements) {
    JsonObject one;
    one.set("sql", sql);
    list.emplace_back(std::move(one));
  }
  JsonObject body;
  body.set("statements", JsonValue(std::move(list)));
  return w_.ctx->db_request(*agent_, "POST", "transaction", JsonValue(std::move(body)));
}

Outcome GenericClient::tx_query(std::string_view tx, std::string_view sql) { return w_.ctx->tx_query(*agent_, tx, sql); }

std::expected<void, std::string> GenericClient::put_document(std::string_view key, std::string_view bytes) {
  return w_.ctx->put_document(*agent_, *w_.run, key, bytes);
}

std::expected<std::string, std::string> GenericClient::get_document(std::string_view key) {
  const std::string url = w_.ctx->base_url + "/v1/db/" + std::string(loadtest_database) + "/objects/" +
                          std::string(loadtest_docs_bucket) + "/" + std::string(key);
  auto answer = agent_->send("GET", url, {{"Authorization", "Bearer " + w_.ctx->key}}, std::nullopt, 64u << 20);
  if (!answer) return std::unexpected(answer.error());
  // A status of 400 or above counts as a failure, so a 404 comes back as the error "HTTP 404" and
  // not as a body.
  if (answer->status >= 400) return std::unexpected("HTTP " + std::to_string(answer->status));
  return std::move(answer->body);
}

void GenericClient::ship_log(std::uint64_t& position) { ship_run_log(*w_.run, *w_.ctx, *agent_, position); }

std::vector<Business> GenericWorkload::live_businesses() const {
  std::lock_guard lock(ctx->businesses_mu);
  std::vector<Business> out;
  for (const auto& b : ctx->businesses) out.push_back(*b);
  return out;
}

// The answer may be outdated once the lock is released: design_business can take a business off
// the list right after.
bool GenericWorkload::is_live(std::uint64_t number) const {
  std::lock_guard lock(ctx->businesses_mu);
  for (const auto& b : ctx->businesses)
    if (b->number == number) return true;
  return false;
}

std::expected<JsonValue, AiFailure> ask_ai(GenericWorkload& w, const AiConfig& ai, const std::string& request) {
  auto answer = design_with_ai(*w.run, ai.url, ai.key, ai.model, request);
  // An error that is not recoverable is marked as refused, which ends the run. Others, an answer
  // of the wrong shape included, let the caller fall back or go on.
  if (!answer) return std::unexpected(AiFailure{answer.error().message, !answer.error().recoverable});
  if (!answer->is_object()) return std::unexpected(AiFailure{"the AI answer is not a JSON object", false});
  return std::move(*answer);
}

}  // namespace tarvik::server
