#pragma once

// The runner of a SQL-source job: inspect, create the local tables, copy in pages of 1000,
// follow, verify, cut over (fenced or not), and roll back by writing local changes back.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline storage {
class Database;
}

namespace tarvik::inline migrate {

// Runs the job to its end on the calling thread: sets `running` while it runs, answers
// `cancel` and `cutover` (reading `fence`), records every outcome in the job and saves it.
void run_sql_migration(SharedJob& job, Database& target, const std::string& source_url, const SaveFn& save);

// Writes the local changes made since the cut-over back to the source, then lifts the fence
// when the cut-over had fenced. Sets phase rolledBack and gives the number of changes written
// back, or the error. A fence that could not be lifted is an issue of the job and the error
// "changes were written back, but the source still refuses writes: {}"; the job is rolled
// back all the same.
std::expected<std::uint64_t, std::string> rollback_sql_migration(SharedJob& job, Database& target,
                                                                 const std::string& source_url, const SaveFn& save);

// The same with the source opened by the caller's function (each call opens it afresh).
using SqlSourceOpener = std::function<SourceResult<std::unique_ptr<SqlSource>>()>;
void run_sql_migration(SharedJob& job, Database& target, const SqlSourceOpener& open, const SaveFn& save);
std::expected<std::uint64_t, std::string> rollback_sql_migration(SharedJob& job, Database& target,
                                                                 const SqlSourceOpener& open, const SaveFn& save);

}  // namespace tarvik::migrate
