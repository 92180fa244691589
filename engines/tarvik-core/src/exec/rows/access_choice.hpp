#pragma once

// The parts of plan_access that a statement run many times can keep: which partial
// definitions its conjuncts imply (their texts never change), and the path chosen, whose
// values each run fills in from its own facts.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-core/exec/rows.hpp"

namespace tarvik::core {

// Whether each unique constraint and index of the table may serve the filter: its partial
// condition, if any, is among the filter's conjuncts.
struct ImpliedPredicates {
  std::vector<bool> uniques, indexes;
};
ImpliedPredicates implied_predicates(const TableDef& def, const std::set<std::string>& conjunct_texts);
bool predicate_implied(const std::set<std::string>& conjunct_texts, const std::optional<std::string>& predicate);

std::optional<AccessPlan> plan_access(const TableDef& def, const FilterFacts& facts, const ImpliedPredicates& implied);

// The path `kept` takes (its kind, constraint or index and the number of key parts it fixes),
// with the values of these facts; none when they do not give them.
std::optional<AccessPlan> refill_access(const TableDef& def, const FilterFacts& facts, const AccessPlan& kept);

// Whether the choice between paths can depend on the facts' values and not only on which
// facts are known: a key part over an expression is known only when its value casts to the
// part's type.
bool choice_depends_on_values(const TableDef& def);

}  // namespace tarvik::core
