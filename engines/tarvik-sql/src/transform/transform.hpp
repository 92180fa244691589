/*
 * Gives the transform functions their shared types and declarations. One Context goes by reference
 * down the recursive calls, carrying the source text and the current depth, and results come back
 * up as Result values. A node can be turned down in two ways: a ParseError ends the transformation
 * of whatever contains it, while unsupported_expr and unsupported_statement build ordinary values
 * that let the surrounding work succeed. Callers should choose between the two with that
 * difference in mind.
 */
#pragma once

// The transformer: the only code that knows the grammar's raw tree (its protobuf-c form). One
// transform function per raw node kind, each in the file named after the node.

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-sql/ast.hpp"
#include "tarvik-sql/parser.hpp"

namespace tarvik::sql::transform {

// Holds either the transformed value or the ParseError that stopped it. Callers unwrap it with
// TARVIK_TRY, which hands the error on to their own caller.
template <class T>
using Result = std::expected<T, ParseError>;

// Deeper trees than this are refused. The token check before parsing keeps real inputs far
// below it; this guards the transformer's own recursion whatever reaches it.
inline constexpr int max_tree_depth = 2000;

// State shared by one run of nested transform calls. It does not own the text, so the buffer
// behind the view must outlive the Context and every call that uses it.
struct Context {
  std::string_view text;  // the text the grammar parsed; locations are byte offsets in it
  // Number of DepthGuard objects now alive on this Context. It falls back as calls return, so it
  // measures nesting and not the total count of nodes visited.
  int depth = 0;
};

// Counts one level of recursion for the life of the guard.
class DepthGuard {
 public:
  // Only counts; it refuses nothing by itself. A function that opens a guard must then ask
  // too_deep() and return the error. The guard has to be a named local, because a temporary would
  // be destroyed, and the level given back, before the recursion starts.
  explicit DepthGuard(Context& c) : c_(c) { ++c_.depth; }
  ~DepthGuard() { --c_.depth; }
  // A copied guard would lower the depth a second time on destruction without having raised it, so
  // the count would drift below the real nesting.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // The limit itself is still allowed: with 2000 guards alive this is false, and the 2001st makes
  // it true. The current guard is already counted when this is asked.
  bool too_deep() const { return c_.depth > max_tree_depth; }

 private:
  // A reference, so the guard must not outlive its Context; the destructor writes through it.
  Context& c_;
};

// Builds the error value, while the DepthGuard method of the same name only tests the count.
ParseError too_deep();
// For a tree whose shape breaks what the transformer expects, such as a list entry of the wrong
// node kind. `what` names the construct, as in "ORDER BY".
ParseError malformed(std::string_view what);

// Names and small pieces.
std::string str_of(const PgQuery__Node* n);          // a String node's text ("" otherwise)
Ident ident_guess(std::string_view value);           // quoted when it could not be written bare
std::vector<Ident> idents_at(const Context& c, int location, const std::vector<std::string>& parts);
std::vector<std::string> strings_of(PgQuery__Node* const* items, std::size_t n);
ObjectName name_of(const Context& c, PgQuery__Node* const* items, std::size_t n, int location);
std::vector<Ident> ident_list(PgQuery__Node* const* items, std::size_t n);
ObjectName name_of_range_var(const Context& c, const PgQuery__RangeVar* rv);

// Printed SQL text of a raw node the tree does not model.
std::string deparse_expr(const PgQuery__Node* node);
std::string deparse_statement(const PgQuery__Node* stmt);
std::string node_kind_name(const PgQuery__Node* node);
// Returns a plain Expr and not a Result, so an unmodelled expression does not fail the statement
// around it. It needs the whole node, which is why functions that may fall back to it, such as
// transform_sub_link, take the node and not just its inner struct.
Expr unsupported_expr(const PgQuery__Node* node, int location);
Statement unsupported_statement(const PgQuery__Node* node);

// Expressions.
Result<Expr> transform_expr(Context& c, const PgQuery__Node* n);
Result<std::vector<Expr>> transform_expr_list(Context& c, PgQuery__Node* const* items, std::size_t n);
Result<Expr> transform_a_expr(Context& c, const PgQuery__Node* node);
Result<Expr> transform_column_ref(Context& c, const PgQuery__ColumnRef* n);
Result<Expr> transform_a_const(Context& c, const PgQuery__AConst* n);
Result<Expr> transform_func_call(Context& c, const PgQuery__Node* node);
Result<FunctionCall> transform_plain_func_call(Context& c, const PgQuery__FuncCall* n);
// Gives a TypedString when the type is written before a non-null string constant, otherwise a
// Cast. In DATE '2024-01-01' the type's location is lower than the constant's; in
// '2024-01-01'::date it is higher, so that one becomes a Cast with double_colon set.
Result<Expr> transform_type_cast(Context& c, const PgQuery__Node* node);
Result<Expr> transform_sub_link(Context& c, const PgQuery__Node* node);
Result<Expr> transform_bool_expr(Context& c, const PgQuery__Node* node);
Result<Expr> transform_null_test(Context& c, const PgQuery__NullTest* n);
Result<Expr> transform_boolean_test(Context& c, const PgQuery__BooleanTest* n);
Result<Expr> transform_case_expr(Context& c, const PgQuery__CaseExpr* n);
Result<Expr> transform_a_indirection(Context& c, const PgQuery__AIndirection* n);
Result<Expr> transform_a_array_expr(Context& c, const PgQuery__AArrayExpr* n);
Result<Expr> transform_row_expr(Context& c, const PgQuery__RowExpr* n);
Result<Expr> transform_coalesce_expr(Context& c, const PgQuery__Node* node);
// Succeeds with a one-part, unquoted ColumnRef, so later code sees CURRENT_DATE as a reference
// named current_date and not as a function call.
Result<Expr> transform_sql_value_function(Context& c, const PgQuery__Node* node);
Result<Expr> transform_collate_clause(Context& c, const PgQuery__CollateClause* n);
Result<Expr> transform_grouping_set(Context& c, const PgQuery__GroupingSet* n);
// Fills either keyword or name, never both. VARCHAR(20) and CHARACTER VARYING(20) share one
// internal type but keep different keywords. Modifiers are not read for REAL, DOUBLE PRECISION and
// FLOAT, and an array bound that is not an integer node is stored as -1.
Result<TypeName> transform_type_name(Context& c, const PgQuery__TypeName* n);
Result<OrderByItem> transform_sort_by(Context& c, const PgQuery__SortBy* n);
// An empty list gives an empty vector, and an entry that is not a sort node is an error, not an
// unsupported value.
Result<std::vector<OrderByItem>> transform_sort_list(Context& c, PgQuery__Node* const* items, std::size_t n);
Result<WindowSpec> transform_window_def(Context& c, const PgQuery__WindowDef* n);

// Queries.
Result<Query> transform_select_stmt(Context& c, const PgQuery__SelectStmt* n);
Result<WithClause> transform_with_clause(Context& c, const PgQuery__WithClause* n);
Result<TableRef> transform_from_item(Context& c, const PgQuery__Node* n);
Result<TableRef> transform_range_var(Context& c, const PgQuery__RangeVar* n);
Result<TableRef> transform_join_expr(Context& c, const PgQuery__JoinExpr* n);
Result<TableRef> transform_range_subselect(Context& c, const PgQuery__RangeSubselect* n);
Result<TableRef> transform_range_function(Context& c, const PgQuery__Node* node);
std::optional<TableAlias> transform_alias(const PgQuery__Alias* a);
Result<std::vector<SelectItem>> transform_target_list(Context& c, PgQuery__Node* const* items, std::size_t n);

// Statements.
Result<Statement> transform_statement(Context& c, const PgQuery__Node* n);
Result<Statement> transform_insert_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_update_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_delete_stmt(Context& c, const PgQuery__Node* node);
Result<std::vector<Assignment>> transform_assignments(Context& c, PgQuery__Node* const* items, std::size_t n, bool* unsupported);
Result<Statement> transform_create_stmt(Context& c, const PgQuery__Node* node);
Result<ColumnDef> transform_column_def(Context& c, const PgQuery__ColumnDef* n, bool* unsupported);
Result<Constraint> transform_constraint(Context& c, const PgQuery__Constraint* n, bool* unsupported);
Result<Statement> transform_create_table_as_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_index_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_view_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_alter_table_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_rename_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_drop_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_create_policy_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_create_function_stmt(Context& c, const PgQuery__Node* node);
Result<FunctionArg> transform_function_parameter(Context& c, const PgQuery__FunctionParameter* n);
Result<RoutineSignature> transform_object_with_args(Context& c, const PgQuery__ObjectWithArgs* n);
Result<std::vector<Option>> transform_def_elems(Context& c, PgQuery__Node* const* items, std::size_t n);
Result<Statement> transform_grant_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_truncate_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_call_stmt(Context& c, const PgQuery__Node* node);
// The location and length are a byte range in Context::text. SET and SHOW need it to read back
// spelling that the raw tree drops; transform_transaction_stmt takes the same pair but works from
// the node alone.
Result<Statement> transform_variable_set_stmt(Context& c, const PgQuery__Node* node, int stmt_location, int stmt_len);
Result<Statement> transform_variable_show_stmt(Context& c, const PgQuery__Node* node, int stmt_location, int stmt_len);
Result<Statement> transform_explain_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_transaction_stmt(Context& c, const PgQuery__Node* node, int stmt_location, int stmt_len);
Result<Statement> transform_create_schema_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_create_enum_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_composite_type_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_create_extension_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_do_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_refresh_mat_view_stmt(Context& c, const PgQuery__Node* node);
Result<Statement> transform_create_trig_stmt(Context& c, const PgQuery__Node* node);

// One raw statement with its place in the text.
Result<Statement> transform_raw_stmt(Context& c, const PgQuery__RawStmt* raw);

}  // namespace tarvik::sql::transform

namespace tarvik::sql::transform {
// Role names of GRANT, REVOKE and CREATE POLICY: PUBLIC, CURRENT_USER and the like as unquoted
// words, every other role as a name.
std::vector<Ident> roles_of(PgQuery__Node* const* items, std::size_t n);
}  // namespace tarvik::sql::transform
