#pragma once

// Settings of one run of a subcommand: built-in defaults, then the installed env file, then
// TARVIK_* variables, then the arguments, each layer overriding the one before.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvik::server {

struct ServeConfig {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> key_file;
  std::optional<std::filesystem::path> new_key_file;
  // The master key a backup was taken under, for a restore after the key was rotated.
  std::optional<std::filesystem::path> backup_key_file;
  std::string listen = "127.0.0.1:7900";
  std::optional<std::string> public_url;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::filesystem::path> protocol_tls_cert;
  std::optional<std::filesystem::path> protocol_tls_key;
  std::uint64_t slow_ms = 100;
  std::optional<std::filesystem::path> backup_dir;
  double backup_every = 24.0;
  std::uint64_t backup_keep = 7;
  bool no_console = false;
  bool encrypt = false;
  std::optional<std::string> email;
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> backup;
  std::optional<std::string> database;
  std::optional<std::string> pg_listen;
  std::optional<std::string> pg_public;
  std::optional<std::string> cache_listen;
  std::optional<std::string> cache_public;
  std::optional<std::string> kafka_listen;
  std::optional<std::string> kafka_public;
  std::uint64_t tx_idle_seconds = 60;
  // The PostgreSQL sessions' statement_timeout until they SET one (0: none).
  std::uint64_t statement_timeout_ms = 0;
  // What one statement may hold in memory (0: a sixteenth of the machine's memory).
  std::uint64_t statement_memory_mb = 0;
  std::uint64_t changes_keep = 1000000;
  // Each database's audit log keeps at most this many entries, none older than this many days.
  std::uint64_t audit_keep = 1000000;
  std::uint64_t audit_keep_days = 90;
  std::uint64_t cache_mb = 256;
  std::uint64_t object_max_mb = 5120;
  std::uint64_t object_versions = 5;
  std::optional<std::string> replica_of;
  std::optional<std::filesystem::path> primary_ca;
  std::optional<std::filesystem::path> replication_secret_file;
  std::uint64_t synchronous_replicas = 0;
  double synchronous_timeout = 10.0;
  std::optional<double> failover_after;
  std::uint64_t replication_log_mb = 256;
  std::string mesh_listen = "0.0.0.0:7960";
  std::optional<std::string> mesh_public;
  std::uint64_t max_connections = 10000;  // open connections per listener
  std::uint64_t max_pending_per_address = 128;  // per listener, connections of one address before login

  bool operator==(const ServeConfig&) const = default;
};

inline constexpr std::string_view installed_env_file = "/etc/tarvik/tarvik.env";

// Where the layers below the arguments come from. The process itself always uses the real
// environment and the installed env file; tests hand in their own.
struct ConfigSources {
  // The raw bytes of a process variable, or nothing when it is absent.
  std::function<std::optional<std::string>(const std::string&)> variable;
  std::filesystem::path env_file{installed_env_file};

  static ConfigSources process();
};

using EnvFileMap = std::map<std::string, std::string, std::less<>>;

EnvFileMap parse_env_file(std::string_view text);

// A variable that is present as valid UTF-8 decides, even when empty (empty means not set);
// otherwise the env file's line for it does.
std::optional<std::string> env_setting(const ConfigSources& sources, const EnvFileMap& file,
                                       const std::string& name);

// Parses the arguments that follow the subcommand word; the error is the message for `die`.
std::expected<ServeConfig, std::string> serve_options_parse(std::span<const std::string_view> args,
                                                            const ConfigSources& sources);

// The --trusted-proxy (TARVIK_TRUSTED_PROXY) list as the settings give it: kept beside
// ServeConfig for the request layers, which parse and install it at start.
void set_trusted_proxy_setting(std::string list);
const std::optional<std::string>& trusted_proxy_setting();

// Number forms shared by the options and the variables.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<double> parse_float(std::string_view text);

}  // namespace tarvik::server
