#pragma once

// The runner of a SQL-source job: inspect, create the local tables, copy in pages of 1000,
// follow, verify, cut over (fenced or not), and roll back by writing local changes back.

#include <memory>
#include <string>
#include <string_view>

#include "tarvik-migrate/job.hpp"

namespace tarvik::core {
class Database;
}

namespace tarvik::inline migrate {

// Runs the job to its end on the calling thread: sets `running` while it runs, answers
// `cancel` and `cutover` (reading `fence`), records every outcome in the job and saves it.
void run_sql_migration(SharedJob& job, core::Database& target, const std::string& source_url, const SaveFn& save);

// Writes the local changes made since the cut-over back to the source, then lifts the fence
// when the cut-over had fenced. Sets phase rolledBack, or gives the error.
std::expected<void, std::string> rollback_sql_migration(SharedJob& job, core::Database& target,
                                                        const std::string& source_url, const SaveFn& save);

}  // namespace tarvik::migrate
