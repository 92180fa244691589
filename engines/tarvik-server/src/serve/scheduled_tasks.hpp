#pragma once

// The blocking passes of serve's periodic upkeep that are not an engine's own: trimming each
// database's change log and taking the scheduled backups.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime/app_state.hpp"

namespace tarvik::server {

// Every open database's change log trimmed to the configured number of records, and its audit
// log (the system database's too) to the configured number of entries and age; a database
// that cannot be opened is skipped, a failed trim is logged and the next one goes on.
void trim_change_logs(AppState& state);

// "system" first, then every open database but "loadtest": the names scheduled backups take.
std::vector<std::string> scheduled_backup_names(AppState& state);

// One scheduled backup of every name, each logged and audited as "system:backup". Once
// `stopping` says so (the server stops) the backup under way ends, its file thrown away, and
// no other starts: the schedule takes them again after the next start.
void backup_job(AppState& state, const std::function<bool()>& stopping = {});

// The period of scheduled backups: --backup-every hours, at least 60 s.
std::chrono::nanoseconds backup_period(double hours);

// Until the first scheduled backup: the least time until any database's newest backup is a
// period old, and never under 30 s.
std::chrono::nanoseconds first_backup_delay(AppState& state, std::chrono::nanoseconds period);

}  // namespace tarvik::server
