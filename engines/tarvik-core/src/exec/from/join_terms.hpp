#pragma once

// What the FROM clause's join planning reads off conditions and items as written: the
// conjuncts of a condition, the qualifiers an item's columns go by, and which nodes may be
// evaluated anywhere their columns are at hand.

#include <string>
#include <vector>

#include "tarvik-core/exec/from.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/conjuncts.hpp"

namespace tarvik::core {

// The conjuncts as one condition (the conjunct itself when there is one).
sql::Expr conjunction(const std::vector<const sql::Expr*>& terms);
// Whether the node's value depends on nothing but its operands, columns, constants and
// parameters: no function, subquery or anything else that could run differently when
// evaluated once more, or earlier.
bool pure_node(const sql::Expr& e);
// The qualifiers a FROM item's columns go by, or false when one is not known from the item as
// written.
bool qualifiers_of(const sql::TableRef& t, std::vector<std::string>& out);

}  // namespace tarvik::core
