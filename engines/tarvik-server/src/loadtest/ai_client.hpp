#pragma once

// The load test's only client of an outside chat-completions AI service: one design request,
// the remaining credit and the check of a new key. All three block the calling thread; the
// certificate of the service is always verified.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "loadtest/http_agent.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

class LoadRun;

struct AiError {
  std::string message;
  // False only when the service refused the key or the payment (HTTP 401 or 402).
  bool recoverable = true;
};

inline constexpr std::string_view ai_system_text =
    "You produce realistic sample data for software tests. Answer with one JSON object only, exactly in the shape "
    "asked for. Never include personal data of real people.";

// Sends the prompt after the system text; lowers LoadRun::maxAnswerTokens and tries once more
// when the service states a smaller maximum. Counts the call and its tokens. Gives up at once,
// recoverably, when LoadRun::stop is set while it waits: its time limit is ten minutes.
std::expected<json::JsonValue, AiError> design_with_ai(LoadRun& run, const std::string& url, const std::string& key,
                                                       const std::string& model, const std::string& prompt,
                                                       const AgentTrust& trust = {});

// The remaining credit in US dollars; none when it cannot be read or is not given in dollars.
std::optional<double> check_ai_balance(const std::string& url, const std::string& key, const AgentTrust& trust = {});

// Whether the service accepts the key: GET "{url}/models" answering 200. The error is
// "HTTP {status} {start of the body}" or the client's text.
std::expected<void, std::string> check_ai_key(const std::string& url, const std::string& key,
                                              const AgentTrust& trust = {});

// The maximum a "max_tokens" refusal states: the piece between the first and the second ", ",
// cut before its first "]", trimmed; 8192 when it does not read as a number.
std::uint64_t stated_token_maximum(std::string_view body);

// The answer text without its code fences, read as JSON.
std::expected<json::JsonValue, std::string> read_fenced_json(std::string_view text);

}  // namespace tarvik::server
