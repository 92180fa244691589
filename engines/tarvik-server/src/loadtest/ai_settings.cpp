/*
 * Moves the AI settings between the JSON text of settings.json, the Settings value in force in a
 * LoadRun, and the texts an operator sends. At start-up the cipher is derived from the token
 * secret and the file is read, with the defaults standing in when it is missing or does not read.
 * A change works on a copy under the run's settings lock: check the texts, seal a new key, save
 * the file, then put the copy in force. The file holds the key only as sealed hex and a short
 * hint.
 */
#include "loadtest/ai_settings.hpp"

#include <fstream>
#include <sstream>

#include "access/crypto.hpp"
#include "loadtest/load_run.hpp"
#include "runtime/text.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {

namespace {

// Fixed texts of the key's sealing: the derivation label (15 characters and a zero byte) and
// the additional data of the seal (15 characters).
constexpr std::string_view derivation_label{"tarvik-loadtest\0", 16};
// Sealing and opening must pass this same text; a key sealed under another text would no longer
// open.
constexpr std::string_view seal_context = "loadtest-ai-key";
static_assert(seal_context.size() == 15);

// Takes both letter cases, two digits to a byte: "4f" gives 4 * 16 + 15 = 79. An odd length or any
// other character gives none; empty text gives an empty string, not none.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

bool model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/';
}

// Looks for whole UTF-8 sequences, so E2 80 89 is found as U+2009, a thin space. C2, E2 and E3
// cannot be continuation bytes, so in valid text a match cannot start inside a character. The
// length tests keep a cut-off sequence from being read past the end.
bool unicode_space_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7F) return true;
    // C1 controls (U+0080 to U+009F) and the non-breaking and other wide blanks.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d <= 0x9F || d == 0xA0) return true;
    }
    if (c == 0xE2 && i + 2 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
      if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;
      if (d == 0x81 && e == 0x9F) return true;
    }
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return true;
  }
  return false;
}

}  // namespace

// The two key members may be absent, so a file that names only the address and the model reads as
// one with no key.
const json::JsonRecord<Settings>& Settings::json_record() {
  static const json::JsonRecord<Settings> r("struct Settings", {
      json::field("url", &Settings::url),
      json::field("model", &Settings::model),
      json::field("key_sealed", &Settings::key_sealed).when_absent(json::Absent::fill_default),
      json::field("key_hint", &Settings::key_hint).when_absent(json::Absent::fill_default),
  });
  return r;
}

Settings default_ai_settings() { return {std::string(default_ai_url), std::string(default_ai_model), {}, {}}; }

std::string settings_file_text(const Settings& s) {
  std::string out = "{\n  \"url\": ";
  json::write_json_string(out, s.url);
  out += ",\n  \"model\": ";
  json::write_json_string(out, s.model);
  out += ",\n  \"key_sealed\": ";
  json::write_json_string(out, s.key_sealed);
  out += ",\n  \"key_hint\": ";
  json::write_json_string(out, s.key_hint);
  out += "\n}";
  return out;
}

std::optional<Settings> read_settings_text(std::string_view text) {
  auto s = json::decode_json<Settings>(text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The cipher depends on nothing but the label and the token secret, so a changed secret leaves a
// stored key unopenable, while address and model still load.
std::shared_ptr<LoadRun> load_ai_settings(const std::filesystem::path& dir, std::string_view token_secret) {
  std::string material(derivation_label);
  material += token_secret;
  const Digest digest = sha256(material);
  Key32 key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  auto cipher = ValueCipher::make(key);
  Settings settings = default_ai_settings();
  std::ifstream in(dir / "settings.json", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto read = read_settings_text(text.str())) settings = std::move(*read);
  }
  return std::make_shared<LoadRun>(dir, std::move(cipher), std::move(settings));
}

std::expected<void, std::string> save_ai_settings(const std::filesystem::path& dir, const Settings& s) {
  if (auto made = vellistor::make_folders(dir); !made) return std::unexpected(made.error().message);
  return write_file_replacing(dir / "settings.json", settings_file_text(s));
}

std::string seal_ai_key(const ValueCipher& cipher, std::string_view key) {
  return hex_string(cipher.seal(key, seal_context));
}

// No key, bad hex, a failed open and plain text that is not UTF-8 all end as none, so a caller
// cannot tell them apart.
std::optional<std::string> open_sealed_key(const ValueCipher& cipher, std::string_view key_sealed) {
  if (key_sealed.empty()) return std::nullopt;
  auto bytes = from_hex(key_sealed);
  if (!bytes) return std::nullopt;
  auto opened = cipher.open(*bytes, seal_context);
  if (!opened || !valid_utf8(*opened)) return std::nullopt;
  return std::move(*opened);
}

std::optional<std::string> unseal_ai_key(const LoadRun& run) {
  return open_sealed_key(*run.keyCipher, run.settings().key_sealed);
}

// For the 20 characters abcdefghij0123456789 the loop drops 16 from the front of the tail, and the
// hint is abc…6789.
std::string ai_key_hint(std::string_view key) {
  const std::size_t n = utf8_length(key);
  std::string_view head = utf8_prefix(key, 3);
  // The last four characters: skip all but them.
  std::string_view tail = key;
  for (std::size_t skip = n > 4 ? n - 4 : 0; skip > 0; --skip) {
    std::size_t len = utf8_prefix(tail, 1).size();
    tail.remove_prefix(len ? len : 1);
  }
  return std::string(head) + "\u2026" + std::string(tail);
}

std::expected<std::optional<std::string>, std::string> normalise_ai_url(std::string_view given) {
  std::string_view url = trim_ascii_space(given);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.empty()) return std::nullopt;
  if (!url.starts_with("https://")) return std::unexpected(std::string("the AI address must start with https://"));
  return std::string(url);
}

std::expected<std::optional<std::string>, std::string> normalise_ai_model(std::string_view given) {
  std::string_view model = trim_ascii_space(given);
  if (model.empty()) return std::nullopt;
  if (model.size() > 100) return std::unexpected(std::string("that is not a model name"));
  for (char c : model)
    if (!model_char(c)) return std::unexpected(std::string("that is not a model name"));
  return std::string(model);
}

// Blanks around the key are trimmed; a blank inside it refuses it. The bounds of 16 and 300, both
// allowed, count bytes.
std::expected<std::optional<std::string>, std::string> normalise_ai_key(std::string_view given) {
  std::string_view key = trim_ascii_space(given);
  if (key.empty()) return std::nullopt;
  if (key.size() < 16 || key.size() > 300 || unicode_space_or_control(key))
    return std::unexpected(std::string("that does not look like an API key"));
  return std::string(key);
}

std::expected<void, ErrorNote> change_ai_settings(LoadRun& run, const AiSettingsChange& in, const AiKeyCheck& check) {
  auto refusal = [](std::string m) { return std::unexpected(ErrorNote{std::move(m), sqlstate::invalid_parameter_value}); };
  // Held from reading the settings until the copy is in force, so two changes cannot start from
  // the same old settings and lose one of them. Another change also waits while the service checks
  // a key.
  std::lock_guard change(run.settings_change_mutex());
  Settings copy = run.settings();
  bool url_changed = false;
  if (in.url) {
    auto url = normalise_ai_url(*in.url);
    if (!url) return refusal(url.error());
    if (*url) {
      url_changed = **url != copy.url;
      copy.url = std::move(**url);
    }
  }
  if (in.model) {
    auto model = normalise_ai_model(*in.model);
    if (!model) return refusal(model.error());
    if (*model) copy.model = std::move(**model);
  }
  std::optional<std::string> key;
  if (in.key) {
    auto k = normalise_ai_key(*in.key);
    if (!k) return refusal(k.error());
    key = std::move(*k);
  }
  if (key) {
    // copy.url already holds an address given in the same change, so the key is tested against the
    // service it will be used with.
    if (auto accepted = check(copy.url, *key); !accepted) return refusal("the provider refused the key: " + accepted.error());
    copy.key_sealed = seal_ai_key(*run.keyCipher, *key);
    copy.key_hint = ai_key_hint(*key);
  } else if (url_changed) {
    // A blank key text also ends here when the address changed, since it reads as no key.
    copy.key_sealed.clear();
    copy.key_hint.clear();
  }
  // The file comes before the run: when saving fails, the settings in force stay as they were.
  if (auto saved = save_ai_settings(run.directory, copy); !saved) {
    run.log("error", "ai", "could not save the AI settings: " + saved.error());
    return std::unexpected(ErrorNote{saved.error(), sqlstate::io_error});
  }
  run.set_settings(std::move(copy));
  // design_with_ai may have lowered the limit for the former service or model, so a saved change
  // starts again from the default.
  run.maxAnswerTokens = default_answer_tokens;
  run.log("info", "ai", "AI settings saved");
  return {};
}

// Takes the same lock as change_ai_settings, so a change that read the settings earlier cannot
// bring the key back. With no key stored it still writes the file.
std::expected<void, ErrorNote> forget_ai_key(LoadRun& run) {
  std::lock_guard change(run.settings_change_mutex());
  Settings copy = run.settings();
  copy.key_sealed.clear();
  copy.key_hint.clear();
  if (auto saved = save_ai_settings(run.directory, copy); !saved) {
    run.log("error", "ai", "could not save the AI settings: " + saved.error());
    return std::unexpected(ErrorNote{saved.error(), sqlstate::io_error});
  }
  run.set_settings(std::move(copy));
  run.log("info", "ai", "AI key removed; built-in businesses will be used");
  return {};
}

}  // namespace tarvik::server
