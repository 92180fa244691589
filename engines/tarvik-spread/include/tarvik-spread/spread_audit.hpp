#pragma once

// Audit entries that the server writes on a caller's behalf (a run-as query, for one) into a
// spread database's own log, which lives with slot 0 on its home's share. They go through the
// database's appender, with the entries of concurrent statements, and are in the log when this
// returns, unless the home took none of them for 10 s: then they stay queued for the appender.

#include <vector>

#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::spread {

SqlResult<void> write_spread_audit(core::SpreadDatabase& db, const Principal& principal,
                                   const std::vector<AuditNote>& notes);

}  // namespace tarvik::spread
