#pragma once

// What a WHERE condition can fix about one table, split into the part that the tree and the
// table's definition decide (which conjunct compares which column or expression with which
// constant, the conjuncts' texts) and the part that only a run knows: the constants' values.
// A statement run many times works the first part out once; each run evaluates its
// constants, in the order written, into the same facts analyse_filter gives.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-core/exec/rows.hpp"

namespace tarvik::core {

// One fact a conjunct may give, once its constant has a value.
struct FilterStep {
  enum class Kind : std::uint8_t {
    Equality,      // `column = constant`: the column's value
    ExprEquality,  // `expression = constant`: the expression's value, by its canonical text
    Bound,         // `column < constant` and the like: a bound on the column
    Spatial,       // a box predicate: the box a geometry column lies in
    Evaluate,      // an equality with a column of another reference: its constant is only evaluated
    List,          // `column IN (constants)` or `column IN (subquery)`: the column's possible values
  };
  Kind kind = Kind::Equality;
  std::size_t conjunct = 0;             // the conjunct's place in the AND chain
  const sql::Expr* constant = nullptr;  // the side evaluated (Spatial: the other geometry)
  const sql::Expr* distance = nullptr;  // Spatial: the widening of st_dwithin, if any
  const std::vector<sql::Expr>* items = nullptr;  // List: the constants
  const sql::Expr* in_query = nullptr;  // List: the `column IN (subquery)` conjunct, in place of items
  std::string name;                     // the column, or the expression's canonical text
  std::size_t column = 0;               // Equality, Bound, Spatial: the column's position
  bool swapped = false;                 // Equality: taken only when the conjunct's first side fixed nothing exactly
  bool lower = false;                   // Bound
  bool inclusive = false;               // Bound
};

struct FilterShape {
  std::vector<FilterStep> steps;
  std::size_t conjuncts = 0;
  std::set<std::string> texts;  // canonical conjunct texts, for tables with partial definitions
};

FilterShape shape_filter(const TableDef& def, std::string_view reference, const sql::Expr* where);

// The facts of this run. When `recorded` is given it gets, for each step, whether the step's
// value gave a fact: runs whose steps record alike have facts of the same form (the same
// columns, expressions and bounds known, the same boxes), and differ only in their values.
FilterFacts evaluate_filter(ExecContext& ctx, const TableDef& def, const FilterShape& shape,
                            std::vector<bool>* recorded = nullptr);

}  // namespace tarvik::core
