#pragma once

// The handlers of the SQL, transaction, token and database endpoints. Each one authenticates,
// checks access, reads its body and runs its engine work on the blocking pool.

#include <memory>

#include "runtime/app_state.hpp"
#include "http/http.hpp"
#include "http/request_stats.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

Handler query_handler(std::shared_ptr<AppState> state);
Handler transaction_handler(std::shared_ptr<AppState> state);
Handler token_handler(std::shared_ptr<AppState> state);

Handler begin_tx_handler(std::shared_ptr<AppState> state);
Handler tx_query_handler(std::shared_ptr<AppState> state);
Handler tx_commit_handler(std::shared_ptr<AppState> state);
Handler tx_rollback_handler(std::shared_ptr<AppState> state);

Handler create_key_handler(std::shared_ptr<AppState> state);
Handler list_keys_handler(std::shared_ptr<AppState> state);
Handler revoke_key_handler(std::shared_ptr<AppState> state);
Handler changes_handler(std::shared_ptr<AppState> state);
Handler connection_urls_handler(std::shared_ptr<AppState> state);
Handler rotate_connection_secret_handler(std::shared_ptr<AppState> state);

Handler list_databases_handler(std::shared_ptr<AppState> state);
// {"bytes","createdAt","encrypted","name","rows","system","tables"}
std::string summary_json(const DatabaseSummary& s);
Handler server_stats_handler(std::shared_ptr<AppState> state);
Handler metrics_handler(std::shared_ptr<AppState> state);
Handler engines_handler(std::shared_ptr<AppState> state);
Handler create_database_handler(std::shared_ptr<AppState> state);
Handler drop_database_handler(std::shared_ptr<AppState> state);
// A database's local record dropped and its other engines let go: the file it was moved to.
SqlResult<std::filesystem::path> drop_local_database(AppState& state, const Principal& caller, const std::string& name);
// The same for a spread database whose drop the cluster recorded after its request ended.
SqlResult<std::filesystem::path> drop_recorded_database(AppState& state, const std::string& name);

Handler audit_handler(std::shared_ptr<AppState> state);
Handler schema_handler(std::shared_ptr<AppState> state);
Handler verify_handler(std::shared_ptr<AppState> state);
Handler list_backups_handler(std::shared_ptr<AppState> state);
Handler create_backup_handler(std::shared_ptr<AppState> state);
Handler database_stats_handler(std::shared_ptr<AppState> state);
// The "backup" audit entry's detail: {"file","rows","scheduled","sha256"}.
json::JsonValue backup_audit_detail(const BackupManifest& m, bool scheduled);
void write_backup_manifest_json(json::JsonWriter& w, const BackupManifest& m);
// A backup stops, its file thrown away, once the server's stop ends every statement: left to
// run, a large one would hold the process past the stop's patience.
BackupStop backup_stop_at_server_stop();

Handler cache_stats_handler(std::shared_ptr<AppState> state);
Handler cache_flush_handler(std::shared_ptr<AppState> state);
Handler cache_key_get_handler(std::shared_ptr<AppState> state);
Handler cache_key_put_handler(std::shared_ptr<AppState> state);
Handler cache_key_delete_handler(std::shared_ptr<AppState> state);
Handler cache_command_handler(std::shared_ptr<AppState> state);

// What the slow-query list keeps of a run that reached the threshold, beside its text and time.
struct SlowRun {
  std::string command;
  std::uint64_t rows = 0;
  Principal identity;  // the identity the text ran as
  std::vector<values::Value> params;
  bool with_plan = false;  // a transaction's record has no plan
};

// The record of a run of `ms` milliseconds, stamped now. Its plan is made over the same text,
// identity and values; a text that cannot be explained is recorded with an empty plan.
SlowQuery slow_query_of(Database& db, const std::string& name, const std::string& sql, double ms,
                        const SlowRun& run);

// Rolls back every transaction idle for longer than the limit; run once a second.
void reap_idle_transactions(AppState& state);
// Rolls back every open transaction; the server stops. Without `wait_for_statements` the call
// does not wait for those with a statement still running: they leave the registry at once and
// are rolled back on the blocking pool when the statement ends.
void end_open_transactions(AppState& state, bool wait_for_statements);

}  // namespace tarvik::server
