#include "serve/scheduled_tasks.hpp"

#include <algorithm>

#include "api/api_handlers.hpp"
#include "access/audit.hpp"
#include "runtime/log.hpp"
#include "runtime/longest_wait.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "replication/promotion.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-storage/audit_trim.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/engine.hpp"

namespace tarvik::server {

namespace {

Principal scheduled_backup_identity() {
  Principal p;
  p.label = "system:backup";
  p.role = "admin";
  p.admin = true;
  return p;
}

}  // namespace

void trim_change_logs(AppState& state) {
  // A replica's logs are its primary's, trimmed there and copied with its commits; its own
  // stores refuse writes, so a pass here would only fail every time.
  if (following_primary(state)) return;
  const std::int64_t audit_before =
      values::now_micros() - std::chrono::duration_cast<std::chrono::microseconds>(state.audit_keep_days).count();
  auto trim_audit = [&](Database& db, const std::string& name) {
    if (auto trimmed = storage::trim_audit(db, state.audit_keep, audit_before); !trimmed)
      log_warn("tarvik", "trimming the audit log failed", {{"database", name}, {"error", trimmed.error().message}});
  };
  for (const std::string& name : state.engine->database_names()) {
    auto db = state.engine->database(name);
    if (!db) continue;
    // A long log is trimmed batch by batch for up to a minute; a stop ends the pass at the
    // next batch instead of holding the process for the rest of it.
    if (auto trimmed = (*db)->trim_changes(state.changes_keep, std::chrono::seconds(2), std::chrono::seconds(60),
                                           [] { return core::every_statement_stopped(); });
        !trimmed)
      log_warn("tarvik", "trimming the change feed failed", {{"database", name}, {"error", trimmed.error().message}});
    trim_audit(**db, name);
  }
  if (auto system = state.engine->system_handle()) trim_audit(*system, "system");
}

std::vector<std::string> scheduled_backup_names(AppState& state) {
  std::vector<std::string> names{"system"};
  for (auto& name : state.engine->database_names())
    if (name != "loadtest") names.push_back(std::move(name));
  return names;
}

void backup_job(AppState& state, const std::function<bool()>& stopping) {
  const BackupStop at_server_stop = backup_stop_at_server_stop();
  const BackupStop stop = [&]() -> std::optional<values::SqlError> {
    if (stopping && stopping()) return core::stopped_by_server();
    return at_server_stop();
  };
  // The check of each copy runs statements; under an interrupt they end at the stop too.
  core::StatementInterrupt interrupt([&] { return stopping && stopping(); });
  core::InterruptScope scope(&interrupt);
  for (const std::string& name : scheduled_backup_names(state)) {
    if (stop()) return;
    auto manifest = backup_to_directory(*state.engine, state.backup_dir, state.backup_keep, name, stop);
    if (!manifest) {
      log_error("tarvik", "scheduled backup failed", {{"database", name}, {"error", manifest.error().message}});
      continue;
    }
    log_info("tarvik", "backup written and verified",
             {{"database", name}, {"file", manifest->file}, {"rows", manifest->rows}});
    std::shared_ptr<Database> db = state.engine->system_handle();
    if (name != "system") {
      auto open = state.engine->database(name);
      if (!open) continue;  // dropped meanwhile: the entry has nowhere to go
      db = std::move(*open);
    }
    (void)write_audit_entry(*db, scheduled_backup_identity(), "backup", backup_audit_detail(*manifest, true));
  }
}

std::chrono::nanoseconds backup_period(double hours) {
  // Bounded, so that a wrapped period cannot start one backup after another.
  return wait_of_seconds(std::max(hours * 3600.0, 60.0));
}

std::chrono::nanoseconds first_backup_delay(AppState& state, std::chrono::nanoseconds period) {
  using std::chrono::microseconds;
  const std::int64_t now = std::max<std::int64_t>(values::now_micros(), 0);
  std::chrono::nanoseconds delay = period;
  for (const std::string& name : scheduled_backup_names(state)) {
    std::optional<std::int64_t> newest;
    if (state.backup_dir)
      for (const auto& m : list_backups(*state.backup_dir / name))
        if (auto at = values::parse_timestamp(m.created_at); at) newest = std::max(newest.value_or(*at), *at);
    std::chrono::nanoseconds wait{0};
    if (newest) {
      const std::chrono::nanoseconds age = microseconds(std::max<std::int64_t>(now - *newest, 0));
      wait = age > period ? std::chrono::nanoseconds{0} : period - age;
    }
    delay = std::min(delay, wait);
  }
  return std::max<std::chrono::nanoseconds>(delay, std::chrono::seconds(30));
}

}  // namespace tarvik::server
