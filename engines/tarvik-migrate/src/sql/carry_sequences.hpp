#pragma once

// The sequences of a SQL job's serial columns compared with the local ones. A local serial
// draws from a sequence that every stored key raises, so it goes on after the largest key
// copied or followed; where the source's sequence stands further on (keys handed out and
// deleted, or never committed), the job says so.

#include <string>
#include <vector>

#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/principal.hpp"

namespace tarvik::inline migrate {

struct CarriedSequences {
  std::size_t carried = 0;
  std::vector<Issue> issues;  // what could not be carried, and why
};

// `tables[i]` is copied into `progress[i].target`; `carried` counts the sequences read.
CarriedSequences carry_sequences(SqlSource& source, Database& target, const Principal& who,
                                 const std::vector<SourceTable>& tables, const std::vector<TableProgress>& progress);

}  // namespace tarvik::migrate
