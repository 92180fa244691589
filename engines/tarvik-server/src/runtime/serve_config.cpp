/*
 * Builds a ServeConfig from three layers: the defaults, then environment settings, then
 * command-line arguments, each overriding the one before. A single table ties an option's name and
 * variable to the place its value is stored, and both later layers store through the same
 * function, which differs only in how it treats a bad number. The settings file is read only when
 * neither an argument nor a variable names the data directory. Failures come back as text, and the
 * first bad argument ends the parse. The trusted proxies are kept in process-wide state outside
 * the result.
 */
#include "tarvik-server/serve_config.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include "runtime/text.hpp"

namespace tarvik::server {
namespace {

using Path = std::optional<std::filesystem::path>;
using OptText = std::optional<std::string>;

// An unsigned field with the whole message to return when its text does not parse. The wrapper
// also makes the alternative its own type, so the visitor can pick the parser from the type alone.
struct U64 {
  std::uint64_t ServeConfig::*field;
  std::string_view error;
};
struct F64 {
  double ServeConfig::*field;
  std::string_view error;
};
// Kept apart from F64 because the field is optional: leaving it unset stays distinct from setting
// it to 0.
struct OptF64 {
  std::optional<double> ServeConfig::*field;
  std::string_view error;
};

// A text the server keeps beside ServeConfig: the trusted proxies, whose list the request
// layers read where no ServeConfig reaches.
struct Setting {
  // A plain function pointer, so the setter can carry no state and must write somewhere it can
  // reach by itself.
  void (*set)(std::string);
};

using Member = std::variant<Path ServeConfig::*, OptText ServeConfig::*, std::string ServeConfig::*,
                            bool ServeConfig::*, U64, F64, OptF64, Setting>;

struct Option {
  std::string_view name;
  std::string_view variable;  // empty: the option has no variable
  // Which alternative it holds decides how the text is parsed and, through is_flag, whether the
  // command line takes a value after the name.
  Member member;
};

// One row per option; the variable column is what the environment layer reads.
const Option options[] = {
    {"--data", "TARVIK_DATA", &ServeConfig::data},
    {"--key-file", "TARVIK_KEY_FILE", &ServeConfig::key_file},
    {"--new-key-file", "", &ServeConfig::new_key_file},
    {"--backup-key-file", "", &ServeConfig::backup_key_file},
    {"--listen", "TARVIK_LISTEN", &ServeConfig::listen},
    {"--public-url", "TARVIK_PUBLIC_URL", &ServeConfig::public_url},
    {"--tls-cert", "TARVIK_TLS_CERT", &ServeConfig::tls_cert},
    {"--tls-key", "TARVIK_TLS_KEY", &ServeConfig::tls_key},
    {"--protocol-tls-cert", "TARVIK_PROTOCOL_TLS_CERT", &ServeConfig::protocol_tls_cert},
    {"--protocol-tls-key", "TARVIK_PROTOCOL_TLS_KEY", &ServeConfig::protocol_tls_key},
    {"--slow-ms", "TARVIK_SLOW_MS", U64{&ServeConfig::slow_ms, "--slow-ms needs a number"}},
    {"--backup-dir", "TARVIK_BACKUP_DIR", &ServeConfig::backup_dir},
    {"--backup-every", "TARVIK_BACKUP_EVERY_HOURS",
     F64{&ServeConfig::backup_every, "--backup-every needs a number of hours"}},
    {"--backup-keep", "TARVIK_BACKUP_KEEP", U64{&ServeConfig::backup_keep, "--backup-keep needs a number"}},
    {"--no-console", "TARVIK_NO_CONSOLE", &ServeConfig::no_console},
    {"--encrypt", "", &ServeConfig::encrypt},
    {"--email", "", &ServeConfig::email},
    {"--out", "", &ServeConfig::out},
    {"--backup", "", &ServeConfig::backup},
    {"--database", "", &ServeConfig::database},
    {"--pg-listen", "TARVIK_PG_LISTEN", &ServeConfig::pg_listen},
    {"--pg-public", "TARVIK_PG_PUBLIC", &ServeConfig::pg_public},
    {"--cache-listen", "TARVIK_CACHE_LISTEN", &ServeConfig::cache_listen},
    {"--cache-public", "TARVIK_CACHE_PUBLIC", &ServeConfig::cache_public},
    {"--kafka-listen", "TARVIK_KAFKA_LISTEN", &ServeConfig::kafka_listen},
    {"--kafka-public", "TARVIK_KAFKA_PUBLIC", &ServeConfig::kafka_public},
    {"--tx-idle-seconds", "TARVIK_TX_IDLE_SECONDS",
     U64{&ServeConfig::tx_idle_seconds, "--tx-idle-seconds needs a number"}},
    {"--statement-timeout-ms", "TARVIK_STATEMENT_TIMEOUT_MS",
     U64{&ServeConfig::statement_timeout_ms, "--statement-timeout-ms needs a number"}},
    {"--statement-memory-mb", "TARVIK_STATEMENT_MEMORY_MB",
     U64{&ServeConfig::statement_memory_mb, "--statement-memory-mb needs a number"}},
    {"--changes-keep", "TARVIK_CHANGES_KEEP", U64{&ServeConfig::changes_keep, "--changes-keep needs a number"}},
    {"--audit-keep", "TARVIK_AUDIT_KEEP", U64{&ServeConfig::audit_keep, "--audit-keep needs a number"}},
    {"--audit-keep-days", "TARVIK_AUDIT_KEEP_DAYS",
     U64{&ServeConfig::audit_keep_days, "--audit-keep-days needs a number"}},
    {"--cache-mb", "TARVIK_CACHE_MB", U64{&ServeConfig::cache_mb, "--cache-mb needs a number"}},
    {"--object-max-mb", "TARVIK_OBJECT_MAX_MB",
     U64{&ServeConfig::object_max_mb, "--object-max-mb needs a number"}},
    {"--object-versions", "TARVIK_OBJECT_VERSIONS",
     U64{&ServeConfig::object_versions, "--object-versions needs a number"}},
    {"--replica-of", "TARVIK_REPLICA_OF", &ServeConfig::replica_of},
    {"--primary-ca", "TARVIK_PRIMARY_CA", &ServeConfig::primary_ca},
    {"--replication-secret-file", "TARVIK_REPLICATION_SECRET_FILE", &ServeConfig::replication_secret_file},
    {"--synchronous-replicas", "TARVIK_SYNCHRONOUS_REPLICAS",
     U64{&ServeConfig::synchronous_replicas, "--synchronous-replicas needs a number"}},
    {"--synchronous-timeout", "TARVIK_SYNCHRONOUS_TIMEOUT",
     F64{&ServeConfig::synchronous_timeout, "--synchronous-timeout needs seconds"}},
    {"--failover-after", "TARVIK_FAILOVER_AFTER",
     OptF64{&ServeConfig::failover_after, "--failover-after needs seconds"}},
    {"--replication-log-mb", "TARVIK_REPLICATION_LOG_MB",
     U64{&ServeConfig::replication_log_mb, "--replication-log-mb needs a number"}},
    {"--mesh-listen", "TARVIK_MESH_LISTEN", &ServeConfig::mesh_listen},
    {"--mesh-public", "TARVIK_MESH_PUBLIC", &ServeConfig::mesh_public},
    {"--max-connections", "TARVIK_MAX_CONNECTIONS",
     U64{&ServeConfig::max_connections, "--max-connections needs a number"}},
    {"--max-pending-per-address", "TARVIK_MAX_PENDING_PER_ADDRESS",
     U64{&ServeConfig::max_pending_per_address, "--max-pending-per-address needs a number"}},
    {"--trusted-proxy", "TARVIK_TRUSTED_PROXY", Setting{&set_trusted_proxy_setting}},
};

// Joins the lambdas into one overload set for std::visit. A kind added to Member without a
// matching lambda fails to compile, rather than being ignored at run time.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out: clang 16 does not deduce the arguments of an aggregate with bases.
template <class... F>
Overload(F...) -> Overload<F...>;

// Stores one value. `strict` is the command-line rule (a bad number is an error); from the
// environment a bad number leaves the default in place.
std::expected<void, std::string> apply(ServeConfig& config, const Member& member, std::string value,
                                       bool strict) {
  // From the environment this reports success without touching the field, so the parse goes on.
  // With "abc" for slow_ms, the variable leaves the field as it was, while the argument returns
  // "--slow-ms needs a number".
  auto bad = [&](std::string_view error) -> std::expected<void, std::string> {
    if (strict) return std::unexpected(std::string(error));
    return {};
  };
  return std::visit(
      Overload{
          [&](Path ServeConfig::*f) -> std::expected<void, std::string> {
            config.*f = std::filesystem::path(std::move(value));
            return {};
          },
          [&](OptText ServeConfig::*f) -> std::expected<void, std::string> {
            config.*f = std::move(value);
            return {};
          },
          [&](std::string ServeConfig::*f) -> std::expected<void, std::string> {
            config.*f = std::move(value);
            return {};
          },
          [&](bool ServeConfig::*f) -> std::expected<void, std::string> {
            // The value is ignored: presence alone sets a flag. From the environment that means a
            // non-empty variable, whatever its text, and no later layer can clear it again.
            config.*f = true;
            return {};
          },
          [&](U64 u) -> std::expected<void, std::string> {
            auto n = parse_unsigned(value);
            // Tested before the assignment, so a failed parse never leaves a partly changed field.
            if (!n) return bad(u.error);
            config.*(u.field) = *n;
            return {};
          },
          [&](F64 d) -> std::expected<void, std::string> {
            auto n = parse_float(value);
            if (!n) return bad(d.error);
            config.*(d.field) = *n;
            return {};
          },
          [&](OptF64 d) -> std::expected<void, std::string> {
            auto n = parse_float(value);
            if (!n) return bad(d.error);
            config.*(d.field) = *n;
            return {};
          },
          [&](Setting s) -> std::expected<void, std::string> {
            s.set(std::move(value));
            return {};
          },
      },
      member);
}

bool is_flag(const Member& m) { return std::holds_alternative<bool ServeConfig::*>(m); }

// A file that cannot be opened or read gives the same empty text as an empty file, so a missing
// settings file simply contributes no settings.
std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return {};
  return std::move(s).str();
}

}  // namespace

ConfigSources ConfigSources::process() {
  return ConfigSources{
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        // Copied at once, because the storage behind getenv may change when the environment is
        // modified.
        return std::string(v);
      },
      std::filesystem::path(installed_env_file)};
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Drops one leading plus only: "+5" gives 5, while "++5" fails at the digit check below, as do
  // "-5" and " 5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone do not guarantee a fit: 18446744073709551616 is one past the largest 64-bit value
  // and is refused here instead of wrapping to 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // Without this, "+-1" would be read as -1, since from_chars accepts a minus itself once the
    // plus is gone.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // from_chars also takes "nan(chars)" and hexadecimal forms; neither is a standard decimal text.
  for (char c : body)
    if (c == '(' || c == 'x' || c == 'X') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  // Must come before the range check: "1e999x" is out of range too, but its trailing letter makes
  // it no number at all. "1e999" passes here and becomes infinity below.
  if (end != body.data() + body.size()) return std::nullopt;
  // A decimal text beyond the range of a double reads as infinity or zero, as the standard
  // reading rounds it.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(body).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// Reads KEY=value lines and skips whatever does not start with TARVIK_, comments included.
// "TARVIK_CACHE_MB = 64" gives the key "TARVIK_CACHE_MB" and the value "64". Quotes are kept as
// part of the value, and a repeated key takes its last value.
EnvFileMap parse_env_file(std::string_view text) {
  EnvFileMap map;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0 and hand the same text
    // back, so the loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii_space(line);
    // Splits at the first equals sign, so a value may hold further ones.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key.size() < 7 || !key.starts_with("TARVIK_")) continue;
    map.insert_or_assign(std::string(trim_ascii_space(key)), std::string(trim_ascii_space(line.substr(eq + 1))));
  }
  return map;
}

// The variable comes before the file. One that is set but empty counts as unset and also hides the
// file's entry, whereas one that is not valid UTF-8 is passed over and the file is asked instead.
std::optional<std::string> env_setting(const ConfigSources& sources, const EnvFileMap& file,
                                       const std::string& name) {
  if (auto v = sources.variable(name); v && valid_utf8(*v)) {
    if (v->empty()) return std::nullopt;
    return v;
  }
  auto it = file.find(name);
  if (it == file.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::expected<ServeConfig, std::string> serve_options_parse(std::span<const std::string_view> args,
                                                            const ConfigSources& sources) {
  ServeConfig config;

  bool data_argument = false;
  for (std::string_view a : args) data_argument = data_argument || a == "--data";
  bool data_variable = false;
  // Applies the same test as env_setting, so an empty or undecodable TARVIK_DATA does not keep the
  // file from being read.
  if (auto v = sources.variable("TARVIK_DATA"); v && valid_utf8(*v) && !v->empty()) data_variable = true;
  EnvFileMap file;
  if (!data_argument && !data_variable) file = parse_env_file(read_whole_file(sources.env_file));

  // Runs before the arguments, which then overwrite what it stored: with TARVIK_SLOW_MS=200 and
  // "--slow-ms 50" the result is 50.
  for (const Option& o : options) {
    // Options without a variable can come from the command line only.
    if (o.variable.empty()) continue;
    auto value = env_setting(sources, file, std::string(o.variable));
    if (!value) continue;
    (void)apply(config, o.member, std::move(*value), false);
  }

  // Left to right, so an option given twice keeps its last value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    const Option* found = nullptr;
    for (const Option& o : options)
      if (o.name == arg) found = &o;
    if (found == nullptr) return std::unexpected("unknown option " + std::string(arg));
    std::string value;
    if (!is_flag(found->member)) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
      // Steps past the value as well, so that the next turn does not take it for an option name.
      value = std::string(args[++i]);
    }
    if (auto r = apply(config, found->member, std::move(value), true); !r) return std::unexpected(r.error());
  }
  return config;
}

namespace {
// A function-local static is built on first use, so it is ready however early the setter runs. It
// stays empty until a list is set, which tells "never configured" from a configured text.
std::optional<std::string>& trusted_proxy_text() {
  static std::optional<std::string> text;
  return text;
}
}  // namespace

// Replaces the whole text, so an argument displaces what the variable gave instead of adding to
// it.
void set_trusted_proxy_setting(std::string list) { trusted_proxy_text() = std::move(list); }
const std::optional<std::string>& trusted_proxy_setting() { return trusted_proxy_text(); }

}  // namespace tarvik::server
