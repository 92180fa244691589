// Analyses over the parsed tree: whether an expression holds an aggregate, and which column
// pairs a join condition equates.

#include "expr/compile_internal.hpp"

namespace tarvik::core {

// Walks the tree depth first and stops at the first aggregate found. A node kind without a branch
// here answers false, so a new kind of expression with operands needs its own branch or aggregates
// inside it go unseen.
bool expr_has_aggregate(const sql::Expr& expr) {
  using namespace sql;
  const auto& n = expr.node;
  auto any = [](const std::vector<sql::Expr>& v) {
    for (const auto& e : v) if (expr_has_aggregate(e)) return true;
    return false;
  };
  if (auto* f = std::get_if<FunctionCall>(&n)) {
    auto name = resolve_relation_name(f->name);
    if (name && aggregate_kind(*name, false)) {
      // With two arguments these two names are plain functions of a row: st_union(a, b) is no
      // aggregate itself, and the search goes on into a and b. st_union(geom) is one.
      bool two = f->args.size() == 2 && !f->star;
      if (!((*name == "st_union" || *name == "st_collect") && two)) return true;
    }
    return any(f->args);
  }
  if (auto* x = std::get_if<UnaryOp>(&n)) return expr_has_aggregate(*x->operand);
  if (auto* x = std::get_if<BinaryOp>(&n)) return expr_has_aggregate(*x->left) || expr_has_aggregate(*x->right);
  if (auto* x = std::get_if<BoolExpr>(&n)) return any(x->args);
  if (auto* x = std::get_if<sql::Cast>(&n)) return expr_has_aggregate(*x->operand);
  if (auto* x = std::get_if<sql::IsBool>(&n)) {
    return x->value != sql::IsBool::Value::Unknown && expr_has_aggregate(*x->operand);
  }
  if (auto* x = std::get_if<sql::IsNull>(&n)) return expr_has_aggregate(*x->operand);
  if (auto* x = std::get_if<sql::IsDistinct>(&n)) return expr_has_aggregate(*x->left) || expr_has_aggregate(*x->right);
  if (auto* x = std::get_if<sql::Between>(&n)) {
    return expr_has_aggregate(*x->operand) || expr_has_aggregate(*x->low) || expr_has_aggregate(*x->high);
  }
  if (auto* x = std::get_if<sql::Like>(&n)) {
    return x->kind != sql::Like::Kind::Similar &&
           (expr_has_aggregate(*x->operand) || expr_has_aggregate(*x->pattern));
  }
  if (auto* x = std::get_if<sql::InList>(&n)) return expr_has_aggregate(*x->needle) || any(x->list);
  if (auto* x = std::get_if<sql::Subquery>(&n)) {
    // Only the value left of IN belongs to the outer query. The subquery's body is not searched,
    // since aggregates there are its own.
    return x->kind == sql::Subquery::Kind::In && x->needle && expr_has_aggregate(**x->needle);
  }
  if (auto* x = std::get_if<sql::Case>(&n)) {
    if (x->operand && expr_has_aggregate(**x->operand)) return true;
    for (const auto& w : x->whens) {
      if (expr_has_aggregate(*w.condition) || expr_has_aggregate(*w.result)) return true;
    }
    return x->else_result && expr_has_aggregate(**x->else_result);
  }
  return false;
}

namespace {

struct JoinRef {
  std::optional<std::string> qualifier;
  std::string name;
};

// Anything but a column named by one or two parts gives nothing, and the equality it stands in
// then yields no key.
std::optional<JoinRef> join_ref(const sql::Expr& e) {
  auto* c = e.as<sql::ColumnRef>();
  if (!c || c->star) return std::nullopt;
  if (c->parts.size() == 1) return JoinRef{std::nullopt, ident_to_name(c->parts[0])};
  if (c->parts.size() == 2) return JoinRef{ident_to_name(c->parts[0]), ident_to_name(c->parts[1])};
  return std::nullopt;
}

std::optional<std::uint32_t> resolve_in(const std::vector<ScopeColumn>& scope, const JoinRef& r) {
  auto p = lookup_column(scope, r.qualifier, r.name);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

// Appends a (left position, right position) pair for each usable equality joined by AND at the top
// of the condition. Other terms are passed over silently, so the pairs are necessary for a match
// but may not be the whole condition: l.a = r.b AND l.c > 3 gives one pair. An OR is not entered,
// because an equality under it need not hold.
void join_equality_keys(const sql::Expr& on, const std::vector<ScopeColumn>& left,
                        const std::vector<ScopeColumn>& right,
                        std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  if (auto* b = on.as<sql::BoolExpr>(); b && b->kind == sql::BoolExpr::Kind::And) {
    for (const auto& a : b->args) join_equality_keys(a, left, right, pairs);
    return;
  }
  auto* op = on.as<sql::BinaryOp>();
  // An operator written with a schema is skipped, even when it is spelled as an equals sign.
  if (!op || op->op != "=" || !op->schema.empty()) return;
  auto a = join_ref(*op->left), b = join_ref(*op->right);
  if (!a || !b) return;
  auto side = [&](const JoinRef& r) -> std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> {
    auto l = resolve_in(left, r), rr = resolve_in(right, r);
    // A name found on both sides is ambiguous and counts for neither.
    if (l && rr) return {std::nullopt, std::nullopt};
    return {l, rr};
  };
  auto [al, ar] = side(*a);
  auto [bl, br] = side(*b);
  // The left input's column comes first however the equality was written, so r.b = l.a gives the
  // same pair as l.a = r.b. Two columns of one side give no pair.
  if (al && br) pairs.emplace_back(*al, *br);
  else if (ar && bl) pairs.emplace_back(*bl, *ar);
}

}  // namespace tarvik::core
