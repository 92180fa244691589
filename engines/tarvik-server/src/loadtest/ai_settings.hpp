#pragma once

// The load test's AI settings: the chat-completions service's address, the model to ask for,
// and the operator's key for it, kept only sealed with a short hint for display. Persisted as
// "settings.json" in the load-test directory.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/error_note.hpp"
#include "tarvik-json/record.hpp"

namespace tarvik::inline storage {
class ValueCipher;
}

namespace tarvik::server {

class LoadRun;

// No outside service is assumed: the operator names one with PUT /v1/loadtest/ai.
inline constexpr std::string_view default_ai_url = "https://chat-completions.invalid";
inline constexpr std::string_view default_ai_model = "chat";

struct Settings {
  std::string url;
  std::string model;
  std::string key_sealed;  // lower-case hex of nonce, ciphertext and tag; empty without a key
  std::string key_hint;    // first three characters, "…", last four; empty without a key
  static const json::JsonRecord<Settings>& json_record();
  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings default_ai_settings();

// The file's form: pretty-printed, members in declared order, no final newline.
std::string settings_file_text(const Settings& s);
// The settings of the file's text; none when it is not JSON or lacks url or model.
std::optional<Settings> read_settings_text(std::string_view text);

// The LoadRun of start-up: its cipher keyed from the token-signing secret, the settings from
// "settings.json" in the directory or the defaults.
std::shared_ptr<LoadRun> load_ai_settings(const std::filesystem::path& dir, std::string_view token_secret);

// Writes "settings.json.tmp" and renames it over "settings.json"; the error is the system's text.
std::expected<void, std::string> save_ai_settings(const std::filesystem::path& dir, const Settings& s);

// The key sealed with the run's cipher, as lower-case hex.
std::string seal_ai_key(const ValueCipher& cipher, std::string_view key);
// The plain key, or none when no key is stored or it does not open.
std::optional<std::string> unseal_ai_key(const LoadRun& run);
std::optional<std::string> open_sealed_key(const ValueCipher& cipher, std::string_view key_sealed);
// The key's first three characters, "…" and its last four, by whole UTF-8 characters.
std::string ai_key_hint(std::string_view key);

// The checks of PUT /v1/loadtest/ai on each member, after trimming. None: the member leaves
// the setting as it is; an error is the refusal's text.
std::expected<std::optional<std::string>, std::string> normalise_ai_url(std::string_view given);
std::expected<std::optional<std::string>, std::string> normalise_ai_model(std::string_view given);
std::expected<std::optional<std::string>, std::string> normalise_ai_key(std::string_view given);

// A change of PUT /v1/loadtest/ai: each member absent, or a text to check.
struct AiSettingsChange {
  std::optional<std::string> url, model, key;
};
// Asks the service whether it takes the key; the error is the reason.
using AiKeyCheck = std::function<std::expected<void, std::string>(const std::string& url, const std::string& key)>;

// One whole change, blocking and under the run's change lock: the checks on a copy, the
// service's word on a new key, the sealing, the file, then the copy in force. A new address
// without a new key forgets the stored key, which was only ever checked against the old one.
std::expected<void, ErrorNote> change_ai_settings(LoadRun& run, const AiSettingsChange& change, const AiKeyCheck& check);
// DELETE /v1/loadtest/ai: the key forgotten, address and model kept.
std::expected<void, ErrorNote> forget_ai_key(LoadRun& run);

}  // namespace tarvik::server
