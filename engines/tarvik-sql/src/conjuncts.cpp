/*
 * Splits an AND tree into its separate conditions, and finds the conditions shared by the branches
 * of an OR. The pointers handed out lead into the caller's tree, so they last only as long as that
 * tree stays in place.
 */
#include "tarvik-sql/conjuncts.hpp"

#include <algorithm>

namespace tarvik::sql {

void append_conjuncts(const Expr& expr, std::vector<const Expr*>& out) {
  if (const auto* b = expr.as<BoolExpr>(); b && b->kind == BoolExpr::Kind::And) {
    for (const auto& arg : b->args) append_conjuncts(arg, out);
    return;
  }
  out.push_back(&expr);
}

std::vector<const Expr*> conjuncts(const Expr& expr) {
  std::vector<const Expr*> out;
  append_conjuncts(expr, out);
  return out;
}

// For (a AND b) OR (c AND a) this adds the first branch's a. Anything but an OR of two or more
// branches adds nothing.
void append_conjuncts_of_every_branch(const Expr& expr, std::vector<const Expr*>& out) {
  const auto* b = expr.as<BoolExpr>();
  if (!b || b->kind != BoolExpr::Kind::Or || b->args.size() < 2) return;
  std::vector<std::vector<const Expr*>> others;
  for (std::size_t i = 1; i < b->args.size(); ++i) others.push_back(conjuncts(b->args[i]));
  for (const Expr* c : conjuncts(b->args.front())) {
    const bool everywhere = std::all_of(others.begin(), others.end(), [&](const std::vector<const Expr*>& branch) {
      return std::any_of(branch.begin(), branch.end(), [&](const Expr* d) { return *d == *c; });
    });
    if (everywhere) out.push_back(c);
  }
}

}  // namespace tarvik::sql
