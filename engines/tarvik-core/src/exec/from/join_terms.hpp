#pragma once

// What the FROM clause's join planning reads off conditions and items as written: the
// conjuncts of a condition, the qualifiers an item's columns go by, and which nodes may be
// evaluated anywhere their columns are at hand.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-core/exec/from.hpp"
#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/conjuncts.hpp"

namespace tarvik::core {

// The conjuncts as one condition (the conjunct itself when there is one).
sql::Expr conjunction(const std::vector<const sql::Expr*>& terms);
// The conjuncts of a WHERE clause that may join or narrow its tables: those written, then
// those that every branch of an OR among them holds, which drop no row the WHERE keeps.
void append_where_conjuncts(const sql::Expr& where, std::vector<const sql::Expr*>& out);
// Whether the node's value depends on nothing but its operands, columns, constants and
// parameters: no function, subquery or anything else that could run differently when
// evaluated once more, or earlier.
bool pure_node(const sql::Expr& e);
// A pure node, or a call of a built-in function whose value depends on its arguments alone:
// what a join may evaluate once for each row of one side instead of for each pair.
bool repeatable_node(const sql::Expr& e);
// The qualifiers a FROM item's columns go by, or false when one is not known from the item as
// written.
bool qualifiers_of(const sql::TableRef& t, std::vector<std::string>& out);
// The columns of a FROM item made of stored tables and WITH queries whose rows are made (and,
// with `views`, of views) only, as opening it names them; none for a view otherwise, a
// subquery, a function, an aliased or NATURAL join, or a table that cannot be found (whose
// opening reports it).
std::optional<std::vector<ScopeColumn>> known_columns(ExecContext& ctx, const sql::TableRef& t, bool views = false);

// Which side of a join an operand of `=` is over: 0 for the left, 1 for the right; none when it
// names no column, a column `side_of` places on neither side (none), columns of both sides, or
// holds anything that might give another value when evaluated once more (a function other
// than a repeatable built-in one, a subquery).
using ColumnSide = std::function<std::optional<int>(const sql::ColumnRef&)>;
std::optional<int> operand_side(const sql::Expr& e, const ColumnSide& side_of);
// The side whose columns hold the one column `c` names, qualified or not, among the join's
// two inputs; none when it is on neither, on both, or ambiguous within one.
std::optional<int> column_side(const sql::ColumnRef& c, const std::vector<ScopeColumn>& left,
                               const std::vector<ScopeColumn>& right);

}  // namespace tarvik::core
