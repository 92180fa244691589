#pragma once

// Verification of a SQL job: for each table, the row counts of both sides and a comparison of
// every row by its digest, matched by primary key (a table without one as a multiset of rows).

#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

// At most this many differences of a table are described in its examples.
inline constexpr std::size_t kVerifyExamples = 5;

// `tables[i]` is copied into `progress[i].target`.
SourceResult<Verification> verify_tables(SqlSource& source, Database& target, const Principal& who,
                                         const std::vector<SourceTable>& tables,
                                         const std::vector<TableProgress>& progress);

}  // namespace tarvik::migrate
