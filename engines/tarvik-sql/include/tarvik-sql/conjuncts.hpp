#pragma once

// The conjuncts of an AND chain, in the order written: every operand of the chain, nested
// ANDs opened up, that is not itself an AND. An expression that is no AND is its own one
// conjunct. Every reader of a condition that takes it apart splits it here, so that all see
// the same parts.

#include <vector>

#include "tarvik-sql/ast.hpp"

namespace tarvik::sql {

void append_conjuncts(const Expr& expr, std::vector<const Expr*>& out);
std::vector<const Expr*> conjuncts(const Expr& expr);

// The conjuncts of an OR's first operand that every other operand holds among its own
// conjuncts, as written: `(a AND x) OR (x AND b)` holds x wherever it is true. None for an
// expression that is no OR. They are parts of the OR, so that the same one is found each
// time the OR is looked at.
void append_conjuncts_of_every_branch(const Expr& expr, std::vector<const Expr*>& out);

}  // namespace tarvik::sql
