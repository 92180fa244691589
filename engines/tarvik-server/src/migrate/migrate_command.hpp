#pragma once

// `tarvik migrate`: an operator's client for the migration endpoints of a running server. It
// inspects a source and starts a job, shows jobs, cuts over, rolls back or cancels, and
// follows the job's log while it waits.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-json/value.hpp"

namespace tarvik::server {

enum class MigrateForm { start, status, cutover, rollback, cancel };

struct MigrateOptions {
  MigrateForm form = MigrateForm::start;
  bool help = false;
  std::optional<std::string> to, id, from;
  std::string prefix;
  std::vector<std::string> tables;
  bool yes = false;
  bool fence = true;
  bool force = false;
  bool follow = true;
};

std::string_view migrate_usage();

// The arguments after "migrate"; the error is the command's failure text.
std::expected<MigrateOptions, std::string> parse_migrate_args(std::span<const std::string_view> args);

struct DatabaseUrl {
  std::string base_url;  // "{scheme}://{host}/v1/db/{database}"
  std::string database;
  std::string secret;  // percent-decoded
};
std::expected<DatabaseUrl, std::string> parse_database_url(std::string_view url);

// The lines of `now` that follow what `seen` held: the log keeps its newest lines only, so a
// log at its bound drops lines at the front as it adds them at the back.
class LogFollower {
 public:
  LogFollower() = default;
  explicit LogFollower(std::vector<std::string> seen) : seen_(std::move(seen)) {}
  std::vector<std::string> next(const std::vector<std::string>& now);

 private:
  std::vector<std::string> seen_;
};

// The job's "log" member as texts (non-strings as empty texts).
std::vector<std::string> job_log(const json::JsonValue& job);

std::string inspection_text(const json::JsonValue& report);
// Whether the report has an error-level finding; with tables named (--tables), only one of
// the source as a whole or of those tables and their columns counts.
bool has_error_issue(const json::JsonValue& report, const std::vector<std::string>& only = {});
std::string verification_text(const json::JsonValue& job);
std::string status_text(const json::JsonValue& job);
std::string list_line(const json::JsonValue& job);

// The status text of a failed request: the server's message alone.
std::string reply_error_text(const json::JsonValue& reply);

// Runs the command; the error is printed by the dispatcher after "tarvik: " (status 2).
std::expected<void, std::string> migrate_command(std::span<const std::string_view> args);

}  // namespace tarvik::server
