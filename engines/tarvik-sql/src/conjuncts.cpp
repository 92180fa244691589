#include "tarvik-sql/conjuncts.hpp"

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

}  // namespace tarvik::sql
