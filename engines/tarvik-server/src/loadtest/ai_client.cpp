/*
 * Talks to a chat-completion service over HTTP with a bearer key: asks it for a JSON design, reads
 * the account balance and tests the key. design_with_ai sends the prompt, repeats it at most once
 * with a smaller answer limit, adds the token counts to the run's statistics and parses the text
 * of the first choice. The helpers give an empty result for missing or mistyped fields, so an odd
 * reply ends in an error value or none.
 */
#include "loadtest/ai_client.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "loadtest/load_run.hpp"
#include "runtime/text.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::server {

namespace {

constexpr std::size_t ai_max_body = 10 * 1048576;

// A body that was cut off or is not valid UTF-8 counts as empty, so half a document is never
// parsed or quoted in an error.
std::string body_text(const HttpAnswer& a) {
  if (a.body_cut || !valid_utf8(a.body)) return {};
  return a.body;
}

std::string body_start(const HttpAnswer& a) { return std::string(utf8_prefix(body_text(a), 200)); }

std::vector<std::pair<std::string, std::string>> bearer(const std::string& key) {
  return {{"Authorization", "Bearer " + key}};
}

// A non-negative whole number written without fraction or exponent.
std::optional<std::uint64_t> count_of(const json::JsonValue* v) {
  if (v && v->kind() == json::JsonValue::Kind::U64) return v->as_u64();
  return std::nullopt;
}

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into the given value and is valid only as long as that lives.
const json::JsonValue* path(const json::JsonValue& v, std::initializer_list<std::string_view> keys) {
  const json::JsonValue* at = &v;
  for (auto k : keys) {
    at = at->find(k);
    if (!at) return nullptr;
  }
  return at;
}

const json::JsonValue* first_choice(const json::JsonValue& v) {
  const json::JsonValue* choices = v.find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return nullptr;
  return &choices->as_array().front();
}

// A number too large for 64 bits gives none, as do a sign other than one leading plus and any
// other character.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Finds the upper end of a range in an error text. From "range is [1, 4096], got 9000" the part
// after the first comma and space is "4096], got 9000"; cutting at the next comma and then at the
// bracket leaves 4096. A text that does not fit this shape gives 8192.
std::uint64_t stated_token_maximum(std::string_view body) {
  const auto first = body.find(", ");
  if (first == std::string_view::npos) return 8192;
  std::string_view piece = body.substr(first + 2);
  piece = piece.substr(0, piece.find(", "));
  piece = piece.substr(0, piece.find(']'));
  return unsigned_decimal(trim_ascii_space(piece)).value_or(8192);
}

std::expected<json::JsonValue, std::string> read_fenced_json(std::string_view text) {
  // Trimmed first so that the fences stand at the very edges, and again after their removal
  // because the line breaks inside them remain.
  text = trim_ascii_space(text);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.ends_with("```")) text.remove_suffix(3);
  text = trim_ascii_space(text);
  auto v = json::parse_json_value(text);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}

std::expected<json::JsonValue, AiError> design_with_ai(LoadRun& run, const std::string& url, const std::string& key,
                                                       const std::string& model, const std::string& prompt,
                                                       const AgentTrust& trust) {
  HttpAgent agent(std::chrono::seconds(600), trust);
  // A request may last ten minutes; with the run's stop flag the agent need not wait that long. It
  // gets the flag's address, so the run must outlive it.
  agent.stop_when(&run.stop);
  // Starts from the limit stored in the run, so a smaller one learned in an earlier call is used
  // from the first attempt on.
  std::uint64_t limit = run.maxAnswerTokens.load();
  // Only a refused answer length leads to a second turn; every other path returns. The request is
  // built anew each time because its parts are moved into the body.
  for (int attempt = 1;; ++attempt) {
    json::JsonObject system;
    system.set("role", json::JsonValue("system"));
    system.set("content", json::JsonValue(ai_system_text));
    json::JsonObject user;
    user.set("role", json::JsonValue("user"));
    user.set("content", json::JsonValue(prompt));
    json::JsonObject format;
    format.set("type", json::JsonValue("json_object"));
    json::JsonObject body;
    body.set("model", json::JsonValue(model));
    body.set("messages", json::JsonValue(json::JsonValue::Array{json::JsonValue(std::move(system)),
                                                                json::JsonValue(std::move(user))}));
    body.set("response_format", json::JsonValue(std::move(format)));
    body.set("temperature", json::JsonValue(1.1));
    body.set("max_tokens", json::JsonValue(limit));
    auto headers = bearer(key);
    headers.emplace_back("Content-Type", "application/json");
    const std::string text = json::JsonValue(std::move(body)).dump();
    auto answer = agent.send("POST", url + "/chat/completions", headers, text, ai_max_body);
    if (!answer) return std::unexpected(AiError{answer.error(), true});
    const long status = answer->status;
    const std::string reply = body_text(*answer);
    // The service rejects the key or asks for payment. These are the only errors returned with
    // false as the second field.
    if (status == 401 || status == 402)
      return std::unexpected(AiError{"HTTP " + std::to_string(status) + ": " + body_start(*answer), false});
    if (status == 400 && reply.find("max_tokens") != std::string::npos) {
      const std::uint64_t n = stated_token_maximum(reply);
      // With a limit of 32000 and a stated maximum of 8192 the request is repeated with 8192. If
      // the stated number is not below the limit, a repeat would change nothing, and the reply is
      // reported as an ordinary HTTP error further down.
      if (n < limit) {
        run.maxAnswerTokens = n;
        run.log("info", "ai", "the provider allows answers up to " + std::to_string(n) + " tokens; using that");
        // A second refusal still stores the smaller limit for later calls, but this call gives up.
        if (attempt == 1) {
          limit = n;
          continue;
        }
        return std::unexpected(AiError{"the provider refused every answer length", true});
      }
    }
    if (status != 200) return std::unexpected(AiError{"HTTP " + std::to_string(status) + ": " + body_start(*answer), true});
    auto value = json::parse_json_value(reply);
    if (!value) return std::unexpected(AiError{value.error().to_string(), true});
    const auto tokens_in = count_of(path(*value, {"usage", "prompt_tokens"}));
    const auto tokens_out = count_of(path(*value, {"usage", "completion_tokens"}));
    // Counted before the answer is examined, so a reply that turns out empty or is not JSON still
    // adds its call and tokens. Missing counts add 0.
    run.with_stats([&](RunStats& s) {
      ++s.calls;
      s.tokensIn += tokens_in.value_or(0);
      s.tokensOut += tokens_out.value_or(0);
    });
    const json::JsonValue* choice = first_choice(*value);
    const json::JsonValue* content = choice ? path(*choice, {"message", "content"}) : nullptr;
    const json::JsonValue* finish = choice ? choice->find("finish_reason") : nullptr;
    const std::string reason = finish && finish->is_string() ? finish->as_string() : "unknown";
    // A missing choice, missing content and content that is not a string all end up as empty text,
    // handled in one place below. The view points into value, which lives until the parse is done.
    const std::string_view answer_text =
        trim_ascii_space(content && content->is_string() ? std::string_view(content->as_string()) : std::string_view{});
    // A model can use up its whole allowance on reasoning, so the error names both counts, for
    // instance 4096 of 4096 tokens.
    if (answer_text.empty()) {
      const auto reasoning = count_of(path(*value, {"usage", "completion_tokens_details", "reasoning_tokens"}));
      return std::unexpected(AiError{"the model gave no answer (finish reason " + reason + ", " +
                                         std::to_string(reasoning.value_or(0)) + " of " +
                                         std::to_string(tokens_out.value_or(0)) + " tokens spent reasoning)",
                                     true});
    }
    auto json = read_fenced_json(answer_text);
    if (!json)
      return std::unexpected(AiError{"the answer was not JSON (" + json.error() + "); finish reason " + reason, true});
    return std::move(*json);
  }
}

// Gives none for every kind of failure, so the caller cannot tell an unreachable service from one
// that lists no dollar balance. The first dollar entry decides, even when its total cannot be
// read.
std::optional<double> check_ai_balance(const std::string& url, const std::string& key, const AgentTrust& trust) {
  HttpAgent agent(std::chrono::seconds(15), trust);
  auto answer = agent.send("GET", url + "/user/balance", bearer(key), std::nullopt, ai_max_body);
  if (!answer || answer->status != 200) return std::nullopt;
  auto value = json::parse_json_value(body_text(*answer));
  if (!value) return std::nullopt;
  const json::JsonValue* infos = value->find("balance_infos");
  if (!infos || !infos->is_array()) return std::nullopt;
  // Only dollars: the budget rules compare the credit spent with a budget in dollars, and a
  // balance in another currency would stop a run early or never.
  for (const auto& info : infos->as_array()) {
    const json::JsonValue* currency = info.find("currency");
    if (!currency || !currency->is_string() || currency->as_string() != "USD") continue;
    const json::JsonValue* total = info.find("total_balance");
    if (!total) return std::nullopt;
    if (total->is_number()) return total->number_as_double();
    if (total->is_string()) {
      const std::string& t = total->as_string();
      // Tested first because strtod consumes nothing of an empty text and the end check below
      // would then accept it as 0.
      if (t.empty()) return std::nullopt;
      char* end = nullptr;
      const double d = std::strtod(t.c_str(), &end);
      // The whole text must be a number: "12.50" gives 12.5, while "12.50 USD" gives none, as do
      // "inf" and "nan", which strtod accepts.
      if (end != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
      return d;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Listing the models costs no tokens and needs the key; only status 200 passes, and the content of
// the list is not looked at.
std::expected<void, std::string> check_ai_key(const std::string& url, const std::string& key, const AgentTrust& trust) {
  HttpAgent agent(std::chrono::seconds(15), trust);
  auto answer = agent.send("GET", url + "/models", bearer(key), std::nullopt, ai_max_body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) return {};
  return std::unexpected("HTTP " + std::to_string(answer->status) + " " + body_start(*answer));
}

}  // namespace tarvik::server
