#pragma once

// What an UPDATE of one row by its whole primary key needs from its tree and its table's
// definition, worked out once and kept with the parsed statement for its later runs: the
// compiled assignments, the key's constants, the table's key prefix and compiled form. A run
// still looks the table up, checks the caller's privilege and the row-level rules, evaluates
// the constants, reads the row and writes it through every check of the general path; the
// plan serves only while the table's definition is the very one it was made from, so any
// change to the table (its grants, policies and triggers are part of it) makes a run work
// it out again.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/dml/dml_target.hpp"
#include "exec/kept_plans.hpp"
#include "exec/rows/exact_key_lookup.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::core::dml {

struct CompiledAssignment {
  std::size_t column = 0;
  std::optional<Expr> value;  // none for SET c = DEFAULT
};

// The SET list compiled over `scope_columns`; its targets name columns of the table.
SqlResult<std::vector<CompiledAssignment>> compile_assignments(ExecContext& ctx, const CompiledTable& table,
                                                               const std::vector<ScopeColumn>& scope_columns,
                                                               const std::vector<sql::Assignment>& items);
// Writes the changed row after its BEFORE triggers and its checks and gives it as stored; none
// when a trigger cancelled the change. Every right-hand side is evaluated over `eval_row` (the
// old row when empty), never over values set earlier in the same list. `current` is the row
// as a foreign-key action of the statement left it after the statement chose `old_row`, when
// one changed it: the row is written over that.
SqlResult<std::optional<std::vector<Value>>> update_one_row(ExecContext& ctx, const CompiledTable& table,
                                                            const std::string& key, const std::vector<Value>& old_row,
                                                            const std::vector<CompiledAssignment>& assignments,
                                                            std::span<const Value> eval_row = {},
                                                            const std::vector<Value>* current = nullptr);

struct UpdatePlan {
  KeptTarget target;
  std::vector<sql::Assignment> written;  // what `assignments` were compiled from
  std::vector<CompiledAssignment> assignments;
  std::size_t params = 0;  // the highest parameter number the assignments read
  std::vector<KeyConstant> key;  // in the tree it was made from; empty when shared
  std::string prefix;  // the table's rows
  PrivilegedRoles updaters;  // whom the table's grants let update it
  PrivilegedRoles readers;   // and read it, as the WHERE reads the key

  bool may_update(const Principal& p) const { return p.admin || (updaters.allow(p.role) && readers.allow(p.role)); }
};

// The plans of one parsed statement (see kept_plans.hpp).
using UpdatePlans = KeptPlans<UpdatePlan>;

// The plans kept for a parsed statement; null for a statement without a tree. `shared` tells
// plans that every text of the statement's shape shares: those were made from another text's
// tree, so a run takes the key's constants from its own tree, and serves only a text whose
// assignments are the ones the plan compiled.
UpdatePlans* statement_update_plans(const ParsedStatement& st, bool* shared);

// The result of an UPDATE run again, from its kept plan; none when the statement is not an
// UPDATE of that form or the plan cannot serve this run, and then nothing was changed.
SqlResult<std::optional<StatementResult>> run_kept_update(ExecContext& ctx, const ParsedStatement& st);

}  // namespace tarvik::core::dml
