#pragma once

// Walks over every expression of a statement or an expression tree, subqueries included.
//
// `visit` calls the callback on each expression node, parent before children. The callback
// answers whether to go on: Continue descends into the node's children, Skip passes over them,
// Stop ends the whole walk (visit then returns false).
//
// `rewrite` calls the callback on each node, parent before children, with the node itself, so
// that the callback may replace it; the walk then descends into whatever the node became.

#include <functional>

#include "tarvik-sql/ast.hpp"

namespace tarvik::sql {

enum class Walk { Continue, Skip, Stop };

using ExprVisitor = std::function<Walk(const Expr&)>;
using ExprRewriter = std::function<Walk(Expr&)>;

bool visit(const Expr& expr, const ExprVisitor& fn);
bool visit(const Query& query, const ExprVisitor& fn);
bool visit(const Statement& statement, const ExprVisitor& fn);

bool rewrite(Expr& expr, const ExprRewriter& fn);
bool rewrite(Query& query, const ExprRewriter& fn);
bool rewrite(Statement& statement, const ExprRewriter& fn);

}  // namespace tarvik::sql
