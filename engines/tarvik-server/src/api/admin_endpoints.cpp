// {p}/audit (GET), {p}/schema (GET), {p}/verify (POST) and {p}/backups (GET, POST): the
// administrative views of one whole database.

#include <algorithm>
#include <charconv>
#include <chrono>

#include "access/access.hpp"
#include "api/api_handlers.hpp"
#include "access/audit.hpp"
#include "access/caller.hpp"
#include "http/client_gone.hpp"
#include "http/json_out.hpp"
#include "access/key_admin.hpp"
#include "runtime/runtime.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "http/request_stats.hpp"

namespace tarvik::server {

namespace {

// The members are written in alphabetical order by hand, as in the other writers here; a new one
// goes in at its place. An entry made without a key has a null keyId, so the member is there in
// either case.
void write_audit_entry_json(json::JsonWriter& w, const values::AuditEntry& e) {
  w.begin_object();
  w.key("action");
  w.string(e.action);
  w.key("at");
  w.string(e.at);
  w.key("detail");
  w.value(e.detail);
  w.key("keyId");
  if (e.key_id)
    w.string(*e.key_id);
  else
    w.null();
  w.key("role");
  w.string(e.role);
  w.key("seq");
  w.u64(e.seq);
  w.end_object();
}

// Issues are listed in the order the check reported them. An empty array is the sign of a good
// result, from which verify_handler derives its "ok".
void write_verify_report_json(json::JsonWriter& w, const VerifyReport& r) {
  w.begin_object();
  w.key("indexEntries");
  w.u64(r.index_entries);
  w.key("issues");
  w.begin_array();
  for (const auto& i : r.issues) {
    w.begin_object();
    w.key("detail");
    w.string(i.detail);
    w.key("kind");
    w.string(i.kind);
    w.key("table");
    w.string(i.table);
    w.end_object();
  }
  w.end_array();
  w.key("rows");
  w.u64(r.rows);
  w.key("tables");
  w.u64(r.tables);
  w.end_object();
}

// The "limit" query parameter: digits with an optional "+", within 64 bits; anything else is 100.
std::uint64_t audit_limit(std::string_view query) {
  std::uint64_t limit = 100;
  while (!query.empty()) {
    // Without a further '&', find gives npos and the pair is the whole rest of the query.
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the pair and its '&'. The last pair has no '&', so the length is capped at what is
    // left; removing one character more would be undefined.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (!pair.starts_with("limit=")) continue;
    std::string_view v = pair.substr(6);
    // from_chars does not accept a plus sign, so one is taken off first; "++5" still fails and
    // gives 100.
    if (v.starts_with('+')) v.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A later limit replaces an earlier one, even when it is unreadable: "limit=5&limit=x" gives
    // 100. Nothing is percent-decoded.
    limit = (!v.empty() && ec == std::errc() && end == v.data() + v.size()) ? n : 100;
  }
  // Out-of-range numbers are moved to the nearest bound: 0 becomes 1 and 5000 becomes 1000.
  return std::clamp<std::uint64_t>(limit, 1, 1000);
}

ErrorNote no_backup_dir_note() {
  return {"no backup directory is set; start the server with --backup-dir", sqlstate::invalid_parameter_value};
}

}  // namespace

// Used for both the list of backups and the answer to a new one, so a manifest looks the same in
// either reply.
void write_backup_manifest_json(json::JsonWriter& w, const BackupManifest& m) {
  w.begin_object();
  w.key("bytes");
  w.u64(m.bytes);
  w.key("createdAt");
  w.string(m.created_at);
  w.key("encrypted");
  w.boolean(m.encrypted);
  w.key("file");
  w.string(m.file);
  w.key("rows");
  w.u64(m.rows);
  w.key("sha256");
  w.string(m.sha256);
  w.key("tables");
  w.u64(m.tables);
  w.key("verified");
  w.boolean(m.verified);
  w.key("version");
  w.string(m.version);
  w.end_object();
}

// The handlers here share one course: admin_target settles the caller and the database first, and
// its error is the reply; then the result is written as JSON. Storage reads such as this one run
// as a job on the blocking pool, so the coroutine's thread is free meanwhile.
Handler audit_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req);
    if (!target) co_return error_note_response(target.error());
    // A bad limit is never an error: it falls back to 100; 0 still shows the newest entry.
    const std::uint64_t limit = audit_limit(req.query);
    // A spread database's log is its own, kept by its home's share: the local record of the
    // same name holds only what the server itself did with it.
    auto job = [state, name = target->name, db = target->db,
                limit]() -> std::expected<std::vector<values::AuditEntry>, values::SqlError> {
      // A failed lookup ends the job with its error, so the local log is never shown in place of a
      // spread database's own.
      auto spread = TARVIK_TRY(lookup_spread_database(*state, name));
      if (spread) return spread->audit_entries(limit);
      return db->audit_entries(limit);
    };
    auto entries = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!entries) co_return error_note_response(note_of(std::move(entries.error())));
    json::JsonWriter w;
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (const auto& e : *entries) write_audit_entry_json(w, e);
    w.end_array();
    w.end_object();
    co_return json_reply(http::status::ok, std::move(w).take());
  };
}

// Chooses between the cluster's description and the local one as audit_handler does; the JSON
// value is passed on unchanged.
Handler schema_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req, true);
    if (!target) co_return error_note_response(target.error());
    auto job = [state, name = target->name, db = target->db]() -> std::expected<json::JsonValue, values::SqlError> {
      auto spread = TARVIK_TRY(lookup_spread_database(*state, name));
      if (spread) return spread->describe_schema();
      return db->describe_schema();
    };
    auto schema = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!schema) co_return error_note_response(note_of(std::move(schema.error())));
    json::JsonWriter w;
    w.value(*schema);
    co_return json_reply(http::status::ok, std::move(w).take());
  };
}

// Finding damage is not a failed request: the reply is still 200, with "ok" false and the issues
// in the report. An error reply means that the check or its audit entry could not be completed.
Handler verify_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req);
    if (!target) co_return error_note_response(target.error());
    auto job = [state, name = target->name, db = target->db,
                actor = target->caller.principal]() -> std::expected<VerifyReport, values::SqlError> {
      // The rows of a spread database are on its members, not in the local record of the same
      // name: checking that record would pass a database that was never looked at.
      if (TARVIK_TRY(lookup_spread_database(*state, name)))
        return std::unexpected(values::SqlError{std::string(sqlstate::feature_not_supported),
                                                "\"" + name + "\" is spread over the cluster; its rows cannot be verified here"});
      // Times db->verify() alone, without the wait for a pool thread or the cluster lookup, on a
      // clock that does not jump when the system time is set.
      const auto start = std::chrono::steady_clock::now();
      auto report = TARVIK_TRY(db->verify());
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      json::JsonObject detail;
      detail.set("ok", json::JsonValue(report.issues.empty()));
      detail.set("rows", json::JsonValue(report.rows));
      // The log gets only the number of issues; their details are in the reply and nowhere else
      // here.
      detail.set("issues", json::JsonValue(static_cast<std::uint64_t>(report.issues.size())));
      detail.set("ms", json::JsonValue(static_cast<std::uint64_t>(ms.count())));
      // Written before the report is returned, so a report is only handed out once the log holds
      // its entry.
      TARVIK_TRY(write_audit_entry(*db, actor, "verify", json::JsonValue(std::move(detail))));
      return report;
    };
    auto report = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!report) co_return error_note_response(note_of(std::move(report.error())));
    json::JsonWriter w;
    w.begin_object();
    w.key("ok");
    w.boolean(report->issues.empty());
    w.key("report");
    write_verify_report_json(w, *report);
    w.end_object();
    co_return json_reply(http::status::ok, std::move(w).take());
  };
}

// Works without a backup directory too: "configured" is then false, "directory" null and the list
// empty, where create_backup_handler answers the same setting with an error.
Handler list_backups_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req);
    if (!target) co_return error_note_response(target.error());
    std::optional<std::filesystem::path> dir;
    // Each database has its own subdirectory, named after it.
    if (state->backup_dir) dir = *state->backup_dir / target->name;
    std::vector<BackupManifest> backups = dir ? list_backups(*dir) : std::vector<BackupManifest>{};
    json::JsonWriter w;
    w.begin_object();
    w.key("backups");
    w.begin_array();
    for (const auto& m : backups) write_backup_manifest_json(w, m);
    w.end_array();
    w.key("configured");
    w.boolean(dir.has_value());
    w.key("database");
    w.string(target->name);
    w.key("directory");
    if (dir)
      w.string(dir->string());
    else
      w.null();
    w.key("encrypted");
    // Tells whether the open database has a cipher now. Each manifest carries its own "encrypted"
    // for the copy it describes.
    w.boolean(target->db->cipher() != nullptr);
    w.key("everyHours");
    w.f64(state->backup_every_hours);
    w.key("keep");
    w.u64(state->backup_keep);
    w.end_object();
    co_return json_reply(http::status::ok, std::move(w).take());
  };
}

Handler create_backup_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req);
    if (!target) co_return error_note_response(target.error());
    // Tested before the job is queued, as the job passes the directory on without looking at it
    // again.
    if (!state->backup_dir) co_return error_note_response(no_backup_dir_note());
    auto job = [state, name = target->name,
                actor = target->caller.principal]() -> std::expected<BackupManifest, values::SqlError> {
      // The stop callback lets a long copy end when the server stops; its error then becomes the
      // job's result and no audit entry is written.
      auto manifest = TARVIK_TRY(
          backup_to_directory(*state->engine, state->backup_dir, state->backup_keep, name, backup_stop_at_server_stop()));
      // The backup stays written whatever follows; a database dropped meanwhile is the answer.
      std::shared_ptr<Database> db = state->engine->system_handle();
      // The system database has a handle of its own; any other is looked up by name again after
      // the copy, which is how one dropped meanwhile is noticed.
      if (name != "system") db = TARVIK_TRY(state->engine->database(name));
      // The false marks a backup made on request, as against a scheduled one.
      TARVIK_TRY(write_audit_entry(*db, actor, "backup", backup_audit_detail(manifest, false)));
      return manifest;
    };
    // Under an interrupt, so that the check of the copy ends at the server's stop as a
    // statement does.
    auto manifest = co_await on_pool_for_client(*state->blocking, {}, 0, std::move(job));
    if (!manifest) co_return error_note_response(note_of(std::move(manifest.error())));
    json::JsonWriter w;
    w.begin_object();
    w.key("backup");
    write_backup_manifest_json(w, *manifest);
    w.end_object();
    co_return json_reply(http::status::created, std::move(w).take());
  };
}

// The callback gives nothing while the work may go on and the stop error once it may not. It
// captures nothing and reads the process-wide stop state at each call, so a single callback serves
// a whole backup.
BackupStop backup_stop_at_server_stop() {
  return []() -> std::optional<values::SqlError> {
    if (!core::every_statement_stopped()) return std::nullopt;
    return core::stopped_by_server();
  };
}

// Keeps only part of the manifest: the file name and its hash are enough to match a log entry to a
// backup on disk.
json::JsonValue backup_audit_detail(const BackupManifest& m, bool scheduled) {
  json::JsonObject detail;
  detail.set("file", json::JsonValue(m.file));
  detail.set("rows", json::JsonValue(m.rows));
  detail.set("sha256", json::JsonValue(m.sha256));
  detail.set("scheduled", json::JsonValue(scheduled));
  return json::JsonValue(std::move(detail));
}

}  // namespace tarvik::server

namespace tarvik::server {

// Puts together figures from several places: table rows and keys from a pool job, the data file's
// size from the file system, and slow queries from the server's running statistics. They are not
// taken at one moment, so they may differ slightly under load.
Handler database_stats_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    auto target = co_await admin_target(state, req, true);
    if (!target) co_return error_note_response(target.error());
    using Stats = std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::vector<values::ApiKey>>;
    auto job = [state, name = target->name, db = target->db]() -> std::expected<Stats, values::SqlError> {
      // A spread database's tables and rows are on its members; its keys stay in the local record.
      auto spread = TARVIK_TRY(lookup_spread_database(*state, name));
      auto tables = TARVIK_TRY(spread ? spread->table_stats() : db->table_stats());
      auto keys = TARVIK_TRY(list_keys(*db));
      // The order matters to the code below: first holds the tables, second the keys.
      return Stats{std::move(tables), std::move(keys)};
    };
    auto stats = co_await on_blocking_pool(*state->blocking, std::move(job));
    if (!stats) co_return error_note_response(note_of(std::move(stats.error())));
    std::error_code ec;
    // The overload with an error code does not throw; a file that cannot be measured is reported
    // below as 0 bytes. The size is that of the local file, for a spread database too.
    const auto file_bytes = std::filesystem::file_size(database_file_path(state->data_dir, target->name), ec);
    std::uint64_t active = 0;
    // A key counts as active while it has no revocation time; the rest are reported as revoked, so
    // 5 keys with 2 revoked give 3 and 2.
    for (const auto& k : stats->second) active += k.revoked_at ? 0 : 1;
    auto slow = state->stats->slow_queries();

    // This reply is put together as text, so commas and brackets are kept right by hand, and each
    // name must go through json_string to be quoted and escaped.
    std::string out = "{\"dataFileBytes\":" + std::to_string(ec ? 0 : file_bytes) + ",\"database\":" +
                      json_string(target->name) + ",\"keys\":{\"active\":" + std::to_string(active) +
                      ",\"revoked\":" + std::to_string(stats->second.size() - active) + "},\"slowQueries\":[";
    bool first = true;
    // Walks the list backwards, so the last entry slow_queries returned comes first in the reply.
    for (auto it = slow.rbegin(); it != slow.rend(); ++it) {
      // The statistics cover the whole server; entries of other databases are left out of this
      // answer.
      if (it->database != target->name) continue;
      // A flag rather than the position decides on the comma, because skipped entries would
      // otherwise leave one at the front.
      if (!first) out += ',';
      first = false;
      out += slow_query_json(*it);
    }
    out += "],\"tables\":[";
    for (std::size_t i = 0; i < stats->first.size(); ++i) {
      if (i) out += ',';
      out += "{\"name\":" + json_string(stats->first[i].first) +
             ",\"rows\":" + std::to_string(stats->first[i].second) + "}";
    }
    out += "]}";
    co_return json_reply(http::status::ok, std::move(out));
  };
}

}  // namespace tarvik::server
