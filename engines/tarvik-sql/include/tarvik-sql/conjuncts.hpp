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

}  // namespace tarvik::sql
