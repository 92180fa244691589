#pragma once

// The read that most single-row statements come to: a WHERE whose conjuncts are each
// `column = constant`, together fixing the whole primary key with values of the key columns'
// own kinds (an int for an int column, a text for a text column), or with texts that spell an
// int the way it is written for an int column (as clients that bind every value as text send
// their keys). Equal key bytes then mean that every conjunct holds, so the one row under the
// key is the whole answer and the filter needs neither its facts worked out nor its
// evaluation on the row.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

struct ExactKeyRow {
  std::string key;
  std::optional<std::vector<Value>> values;  // none when no row is stored under the key
};

// One conjunct of a filter that fixes the whole primary key: the constant side, evaluated at
// each run, and the key column it is compared with.
struct KeyConstant {
  const sql::Expr* constant = nullptr;
  std::size_t column = 0;  // the column's position in the table
  std::size_t key = 0;     // its place in the primary key
};

// The conjuncts of a filter that fixes the whole primary key, in the order written; none when
// the filter has another form. Reads nothing and evaluates nothing, so that a statement run
// again can keep what it found.
std::optional<std::vector<KeyConstant>> primary_key_constants(const TableDef& def, std::string_view reference,
                                                              const sql::Expr& where);

// Appends the key those constants give to `key`; false when a constant does not evaluate, is
// null or is not of its column's own kind, which the general path decides.
bool append_primary_key(ExecContext& ctx, const TableDef& def, std::span<const KeyConstant> constants,
                        std::string& key);

// The row the filter fixes, read; none when the filter is of another form (the caller then
// takes its general path, which finds the same rows). Only the read can fail.
SqlResult<std::optional<ExactKeyRow>> exact_primary_key_row(ExecContext& ctx, const TableDef& def,
                                                           std::string_view reference, const sql::Expr& where);

// The column of `def` that `c` or `reference.c` names; none for other names, and for names
// other than plain ASCII, which follow folding rules of their own.
std::optional<std::size_t> referenced_column(const TableDef& def, std::string_view reference,
                                             const sql::ColumnRef& ref);

}  // namespace tarvik::core
