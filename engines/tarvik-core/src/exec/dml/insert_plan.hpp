#pragma once

// What an INSERT of one VALUES row needs from its tree and its table's definition, worked out
// once and kept for the statement's later runs: the target columns, the compiled table and
// the caller check its grants allow. A run still looks the table up, checks the caller, reads
// its values from its own tree and writes the row through every check of the general path;
// the plan serves only while the table's definition is the very one it was made from. It
// holds nothing of the tree it was made from, so the texts of one shape share it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/dml/dml_target.hpp"
#include "exec/kept_plans.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::core::dml {

struct InsertPlan {
  KeptTarget target;
  std::vector<std::size_t> targets;  // the column each value goes to
  bool column_list = false;          // the statement names its columns
  PrivilegedRoles inserters;  // whom the table's grants let insert into it

  bool may_insert(const Principal& p) const { return p.admin || inserters.allow(p.role); }
};

// The plans of one parsed statement (see kept_plans.hpp).
using InsertPlans = KeptPlans<InsertPlan>;

// The plans kept for a parsed statement, or for every text of its shape; null for a
// statement without a tree.
InsertPlans* statement_insert_plans(const ParsedStatement& st);

// The result of an INSERT run again, from its kept plan; none when the statement is not an
// INSERT of that form or the plan cannot serve this run, and then nothing was changed.
SqlResult<std::optional<StatementResult>> run_kept_insert(ExecContext& ctx, const ParsedStatement& st);

}  // namespace tarvik::core::dml
