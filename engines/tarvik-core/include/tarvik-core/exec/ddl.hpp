#pragma once

// Data-definition statements: the admin rule, then the executor of each kind, and the pieces
// that CREATE TABLE and ALTER TABLE share (column definitions, pending constraints and their
// installer).

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/expr/expr.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

SqlResult<StatementResult> execute_ddl(ExecContext& ctx, const sql::Statement& statement);
SqlResult<StatementResult> execute_create_table(ExecContext& ctx, const sql::CreateTable& create);
// CREATE INDEX of every method: the catalog record, then the entries of the stored rows.
SqlResult<StatementResult> execute_create_index(ExecContext& ctx, const sql::CreateIndex& create);
// Gives a table definition being made its new id, row-level security on, its first index id
// and its creation time.
SqlResult<void> start_new_table(ExecContext& ctx, TableDef& def);
// DROP TABLE, INDEX, SCHEMA and TYPE with IF EXISTS and CASCADE.
SqlResult<StatementResult> execute_drop(ExecContext& ctx, const sql::Drop& drop);

// Constraints gathered from column options and table constraints, installed together.
struct PendingConstraints {
  struct Unique {
    std::optional<std::string> name;
    std::vector<std::string> columns;
  };
  struct ForeignKey {
    std::optional<sql::Ident> name;
    std::vector<sql::Ident> columns;
    sql::ObjectName ref_table;
    std::vector<sql::Ident> ref_columns;
    sql::FkAction on_delete = sql::FkAction::NoAction;
    sql::FkAction on_update = sql::FkAction::NoAction;
  };
  struct Check {
    std::optional<std::string> name;
    std::vector<std::string> columns;  // the one column of a column option, for naming
    sql::Expr expr;
  };
  std::optional<std::vector<std::string>> primary_key;
  std::vector<Unique> uniques;
  std::vector<ForeignKey> foreign_keys;
  std::vector<Check> checks;
};

// One column definition as a catalog record; its PRIMARY KEY, UNIQUE, REFERENCES and CHECK
// options go to `pending` (refused when `constraints_allowed` is false).
SqlResult<ColumnDef> build_column_def(ExecContext& ctx, const sql::ColumnDef& column,
                                      PendingConstraints& pending, bool constraints_allowed);
// Compiles a column default as later writes evaluate it: without columns and without the
// parameters of the statement that sets it. A subquery is refused (0A000), and so is a value
// that `column` could never take: 42804 when its kind does not cast to the column's type, the
// cast's own error for a constant that does not read as one.
SqlResult<void> check_default_expr(ExecContext& ctx, const ColumnDef& column, const sql::Expr& expr);
// Takes the unique constraint at `position` off `def` (not saved) with its index entries; a
// foreign key relying on it fails the call (2BP01) or, with `cascade`, goes too.
SqlResult<void> drop_unique_constraint(ExecContext& ctx, TableDef& def, std::size_t position, bool cascade);
SqlResult<void> collect_table_constraint(const sql::Constraint& constraint, PendingConstraints& pending);

// Puts the pending constraints on `def` (not saved); with `validate` the stored rows are
// checked against the new constraints and the new unique constraints' entries written.
SqlResult<void> install_constraints(ExecContext& ctx, TableDef& def, PendingConstraints pending,
                                    bool validate);
// A constraint name not yet in `used` (added to it): the given one, or
// table_col1_col2_suffix with a number appended when taken.
SqlResult<std::string> choose_constraint_name(std::set<std::string>& used, std::string_view table,
                                              const std::optional<std::string>& given,
                                              const std::vector<std::string>& columns,
                                              std::string_view suffix);

// Data types of DDL: the vector dimension count and the geometry modifier a type carries.
SqlResult<std::optional<std::uint32_t>> vector_dims_of_type(const sql::TypeName& type);
SqlResult<std::optional<GeoMod>> geo_modifier_of_type(const sql::TypeName& type);

// The table's columns that `expr` names (plain or qualified once), in order of first mention.
std::vector<std::string> referenced_columns(const TableDef& def, const sql::Expr& expr);
// The first thing in `expr` that keeps it from being immutable: a function or value name
// such as "now()" or "current_date", "a subquery" or "a parameter"; none when immutable.
std::optional<std::string> non_immutable_part(const sql::Expr& expr);
// 0A000 "cannot use subquery in {context}", or 42P17 "{context} must be immutable; {} is not".
SqlResult<void> require_immutable(const sql::Expr& expr, std::string_view context);
// 0A000 "cannot use subquery in {context}" when `expr` holds a subquery.
SqlResult<void> refuse_subquery(const sql::Expr& expr, std::string_view context);

// One value per column that an expression over the table can be evaluated on once, to learn
// the kind of its result.
std::vector<Value> sample_row_for_types(const std::vector<ColumnDef>& columns);
// The value of a compiled definition expression over the sample row, when it can be learnt by
// evaluating it there: none when it calls a stored routine or runs a subquery (a definition
// does not run those), and none when the evaluation fails, as a division by zero on the sample
// says nothing of other rows.
std::optional<Value> sample_value(const Expr& compiled, const std::vector<ColumnDef>& columns);
// The error of the first constant in `compiled` that every evaluation reaching it would fail to
// read: a cast of a constant, or a text constant compared with a column of another type (as
// `a > 'x'` over an int column). A definition holding one could not be evaluated on any row
// that reaches it.
SqlResult<void> require_readable_constants(const Expr& compiled, const std::vector<ColumnDef>& columns);
// The checks of a condition (CHECK, an index's WHERE, a policy, a trigger's WHEN): first its
// constants, as require_readable_constants; then 42804 "argument of {clause} must be type
// boolean, not type {}" when its value over the sample row is not a truth value, as every row's
// would then not be.
SqlResult<void> require_condition(const Expr& compiled, const std::vector<ColumnDef>& columns,
                                  std::string_view clause);

}  // namespace tarvik::core
