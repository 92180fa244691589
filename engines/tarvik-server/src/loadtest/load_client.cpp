/*
 * Builds requests to the server's API, sends them through pooled agents and turns the answers into
 * JSON or an error text. The database calls all end in request, which adds the key and makes a few
 * short retries of its own; send_raw shares only the key, the pool and the body limit with it. The
 * calls with a retry in their name wrap retry_busy around that, so two retry loops nest. After
 * construction only the pool changes, under its mutex, so the threads of a run can share one
 * client.
 */
#include "loadtest/load_client.hpp"

#include "loadtest/load_run.hpp"
#include "runtime/text.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::server {

namespace {

// 64 MiB (64 × 1024 × 1024). A longer body comes back cut, which answer_value reads as null.
constexpr std::size_t load_client_max_body = 67108864;

}  // namespace

json::JsonValue answer_value(const HttpAnswer& answer) {
  if (answer.body_cut || answer.body.empty() || !valid_utf8(answer.body)) return json::JsonValue();
  if (auto v = json::parse_json_value(answer.body)) return std::move(*v);
  return json::JsonValue(answer.body);
}

// {"error":{"code":"55P03","message":"busy"}} gives "55P03 busy". With no code and an empty
// fallback the text begins with a space, so it matches no retry code.
std::string answer_error_text(const json::JsonValue& value, std::string_view code_fallback) {
  const json::JsonValue* error = value.find("error");
  const json::JsonValue* code = error ? error->find("code") : nullptr;
  const json::JsonValue* message = error ? error->find("message") : nullptr;
  std::string out = code && code->is_string() ? code->as_string() : std::string(code_fallback);
  out += ' ';
  out += message && message->is_string() ? message->as_string() : value.dump();
  return out;
}

WireRequest wire_request(std::string_view method, const std::optional<json::JsonValue>& body) {
  if (method == "GET" || method == "DELETE") return {std::string(method), std::nullopt};
  if ((method == "POST" || method == "PUT") && body) return {std::string(method), body->dump()};
  return {"POST", std::string()};
}

json::JsonValue sql_body(std::string_view sql) {
  json::JsonObject o;
  o.set("sql", json::JsonValue(sql));
  return json::JsonValue(std::move(o));
}

json::JsonValue statements_body(const std::vector<std::string>& statements) {
  json::JsonValue::Array a;
  a.reserve(statements.size());
  // The server's transaction takes each statement as {"sql": text}.
  for (const auto& s : statements) a.emplace_back(sql_body(s));
  json::JsonObject o;
  o.set("statements", json::JsonValue(std::move(a)));
  return json::JsonValue(std::move(o));
}

LoadClient::LoadClient(std::string base_url, std::string key, AgentTrust trust, std::string database)
    : base_url_(std::move(base_url)),
      key_(std::move(key)),
      database_(std::move(database)),
      trust_(std::move(trust)) {}

std::unique_ptr<HttpAgent> LoadClient::take_agent() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      // Takes the agent returned last, whose connection has been idle for the shortest time.
      auto agent = std::move(idle_.back());
      idle_.pop_back();
      return agent;
    }
  }
  // Made outside the lock, so other threads can use the pool meanwhile. The 60 seconds limit a
  // single attempt, not a whole retry loop.
  return std::make_unique<HttpAgent>(std::chrono::seconds(60), trust_);
}

void LoadClient::give_back(std::unique_ptr<HttpAgent> agent) {
  std::lock_guard lock(pool_mu_);
  if (idle_.size() < 256) idle_.push_back(std::move(agent));
}

std::expected<HttpAnswer, std::string> LoadClient::send_raw(std::string_view method, std::string_view path,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            std::optional<std::string_view> body) {
  headers.emplace_back("Authorization", "Bearer " + key_);
  auto agent = take_agent();
  auto answer = agent->send(method, base_url_ + std::string(path), headers, body, load_client_max_body);
  give_back(std::move(agent));
  return answer;
}

ClientResult LoadClient::request(const std::optional<std::string>& other_key, std::string_view method,
                                 std::string_view path, const std::optional<json::JsonValue>& body) {
  const std::string url = base_url_ + std::string(path);
  const WireRequest wire = wire_request(method, body);
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + other_key.value_or(key_)}};
  // An empty body is still a body here, so a bare POST carries this header too; only GET and
  // DELETE go without it.
  if (wire.body) headers.emplace_back("Content-Type", "application/json");
  for (int k = 0;; ++k) {
    auto agent = take_agent();
    auto answer = agent->send(wire.method, url, headers, wire.body, load_client_max_body);
    // Handed back before the outcome is looked at, so the agent can serve other threads while this
    // one sleeps. A failed request does not take it out of the pool.
    give_back(std::move(agent));
    ClientResult outcome;
    if (!answer) {
      outcome = std::unexpected(answer.error());
    } else {
      json::JsonValue value = answer_value(*answer);
      if (answer->status < 400) return value;
      outcome = std::unexpected(answer_error_text(value, ""));
    }
    // k runs from 0 to 3, so there are at most four attempts, with waits of 250 to 499, 500 to 749
    // and 750 to 999 ms between them. Other errors, 40001 and transport failures among them,
    // return at once.
    if (k == 3 || !outcome.error().starts_with("55P03")) return outcome;
    std::this_thread::sleep_for(std::chrono::milliseconds(250 * (k + 1) + random_below(250)));
  }
}

ClientResult LoadClient::db_request(std::string_view method, std::string_view path,
                                    const std::optional<json::JsonValue>& body) {
  // The path is given without a leading slash: "query" on database "loadtest" becomes
  // /v1/db/loadtest/query.
  return request(std::nullopt, method, "/v1/db/" + database_ + "/" + std::string(path), body);
}

ClientResult LoadClient::query(std::string_view sql) { return db_request("POST", "query", sql_body(sql)); }

ClientResult LoadClient::transaction(const std::vector<std::string>& statements) {
  return db_request("POST", "transaction", statements_body(statements));
}

// An open transaction is addressed by its id alone; the database name is not part of the path.
ClientResult LoadClient::tx_query(std::string_view tx_id, std::string_view sql) {
  return request(std::nullopt, "POST", "/v1/tx/" + std::string(tx_id) + "/query", sql_body(sql));
}

// Each of retry_busy's up to 21 calls can itself send four requests on 55P03, so a slot that stays
// busy can cost 84 requests. A 40001 is retried only by the outer loop.
ClientResult LoadClient::query_with_retry(std::string_view sql, const Pause& pause) {
  return retry_busy([&] { return query(sql); }, pause);
}

// The whole list is sent again on each attempt.
ClientResult LoadClient::transaction_with_retry(const std::vector<std::string>& statements, const Pause& pause) {
  return retry_busy([&] { return transaction(statements); }, pause);
}

}  // namespace tarvik::server
