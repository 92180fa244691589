#pragma once

// The syntax tree of Tarvik's SQL dialect (PostgreSQL's grammar).
//
// Every statement and expression the engine reads is one of the types below. The tree says what
// was written, not what it means: names are not resolved, types are not mapped, nothing is
// refused here. A construct the grammar accepts but this tree does not model becomes an
// `Unsupported` expression or statement that carries the construct's kind and its SQL text, so
// the engine can refuse it by name; nothing is dropped silently.
//
// Identifiers: an unquoted identifier is held folded to lower case (ASCII, as the grammar folds
// it) with `quoted` false; a quoted one keeps its text exactly with `quoted` true.
//
// Trees are plain values: copyable, movable and comparable with ==. The source position of an
// expression (`Expr::location`) is informative only and takes no part in comparison.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvik-sql/box.hpp"

namespace tarvik::sql {

struct Expr;
struct Query;
struct Statement;

template <class T, class V>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

struct Ident {
  std::string value;
  bool quoted = false;
  friend bool operator==(const Ident&, const Ident&) = default;
};

// A possibly qualified name: schema.table, a function name, a type name.
struct ObjectName {
  std::vector<Ident> parts;
  friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

// A data type as written. Types the grammar knows by keyword (INTEGER, CHARACTER VARYING,
// DOUBLE PRECISION, TIMESTAMP WITH TIME ZONE, ...) have `keyword` set, upper case, and an empty
// `name`; every other type (text, json, vector, geometry, serial, a user type) has `name` set.
struct TypeName {
  std::string keyword;
  ObjectName name;
  std::vector<Expr> modifiers;             // vector(3), numeric(10, 2), geometry(point, 4326)
  std::vector<std::int64_t> array_bounds;  // one entry per [] (-1 when no bound was written)
  bool setof = false;
  bool percent_type = false;               // name%TYPE
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

// ---------------------------------------------------------------------------------------------
// Expressions

struct ColumnRef {
  std::vector<Ident> parts;  // c, t.c, s.t.c
  bool star = false;         // * or t.* (parts then hold the qualifier, if any)
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

struct Literal {
  enum class Kind { Number, String, Bool, Null, BitString };
  Kind kind = Kind::Null;
  std::string value;  // number text as written ("-1", "1.5e3"), string content unescaped,
                      // "true"/"false", bit string text with its prefix ("b0101", "x1f")
  friend bool operator==(const Literal&, const Literal&) = default;
};

// A typed literal: DATE '2024-01-01', TIMESTAMP '...', INTERVAL '1 day', vector '[1,2]'.
struct TypedString {
  TypeName type;
  std::string value;
  friend bool operator==(const TypedString&, const TypedString&) = default;
};

struct Param {
  int number = 0;  // $n
  friend bool operator==(const Param&, const Param&) = default;
};

// Prefix operator: -, +, ~, |/, @, ... (NOT is a BoolExpr).
struct UnaryOp {
  std::string op;
  Box<Expr> operand;
  friend bool operator==(const UnaryOp&, const UnaryOp&) = default;
};

// Binary operator by its SQL text: + - * / % || = <> < <= > >= -> ->> #> #>> @> <@ <-> <#>
// <=> <+> && ^ ... `schema` is set only for OPERATOR(schema.op).
struct BinaryOp {
  std::string op;
  Box<Expr> left;
  Box<Expr> right;
  std::string schema;
  friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
};

// AND and OR hold two or more operands (the grammar flattens chains), NOT exactly one.
struct BoolExpr {
  enum class Kind { And, Or, Not };
  Kind kind = Kind::And;
  std::vector<Expr> args;
  friend bool operator==(const BoolExpr&, const BoolExpr&) = default;
};

struct IsNull {
  Box<Expr> operand;
  bool negated = false;
  friend bool operator==(const IsNull&, const IsNull&) = default;
};

// IS [NOT] TRUE / FALSE / UNKNOWN.
struct IsBool {
  enum class Value { True, False, Unknown };
  Box<Expr> operand;
  Value value = Value::True;
  bool negated = false;
  friend bool operator==(const IsBool&, const IsBool&) = default;
};

struct IsDistinct {
  Box<Expr> left;
  Box<Expr> right;
  bool negated = false;  // IS NOT DISTINCT FROM
  friend bool operator==(const IsDistinct&, const IsDistinct&) = default;
};

struct InList {
  Box<Expr> needle;
  std::vector<Expr> list;
  bool negated = false;
  friend bool operator==(const InList&, const InList&) = default;
};

struct Between {
  Box<Expr> operand;
  Box<Expr> low;
  Box<Expr> high;
  bool negated = false;
  bool symmetric = false;
  friend bool operator==(const Between&, const Between&) = default;
};

// [NOT] LIKE / ILIKE / SIMILAR TO, with an optional ESCAPE.
struct Like {
  enum class Kind { Like, ILike, Similar };
  Kind kind = Kind::Like;
  Box<Expr> operand;
  Box<Expr> pattern;
  std::optional<Box<Expr>> escape;
  bool negated = false;
  friend bool operator==(const Like&, const Like&) = default;
};

// left op ANY (right) / left op ALL (right), right being an array expression.
struct AnyAll {
  std::string op;
  bool all = false;
  Box<Expr> left;
  Box<Expr> right;
  friend bool operator==(const AnyAll&, const AnyAll&) = default;
};

struct WhenClause {
  Box<Expr> condition;
  Box<Expr> result;
  friend bool operator==(const WhenClause&, const WhenClause&) = default;
};

struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<WhenClause> whens;
  std::optional<Box<Expr>> else_result;
  friend bool operator==(const Case&, const Case&) = default;
};

// CAST(e AS t) or e::t.
struct Cast {
  Box<Expr> operand;
  TypeName type;
  bool double_colon = false;
  friend bool operator==(const Cast&, const Cast&) = default;
};

struct OrderByItem {
  enum class Direction { Default, Asc, Desc };
  enum class Nulls { Default, First, Last };
  Box<Expr> expr;
  Direction direction = Direction::Default;
  Nulls nulls = Nulls::Default;
  std::string using_op;  // ORDER BY x USING <
  bool descending() const { return direction == Direction::Desc; }
  // Nulls first as written, otherwise as descending.
  bool nulls_first() const { return nulls == Nulls::Default ? descending() : nulls == Nulls::First; }
  friend bool operator==(const OrderByItem&, const OrderByItem&) = default;
};

struct FrameBound {
  enum class Kind { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
  Kind kind = Kind::CurrentRow;
  std::optional<Box<Expr>> offset;
  friend bool operator==(const FrameBound&, const FrameBound&) = default;
};

struct WindowFrame {
  enum class Units { Rows, Range, Groups };
  enum class Exclusion { None, CurrentRow, Group, Ties };
  Units units = Units::Range;
  FrameBound start;
  std::optional<FrameBound> end;  // absent for the one-bound form (ROWS 2 PRECEDING)
  Exclusion exclusion = Exclusion::None;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// OVER name, OVER (base PARTITION BY ... ORDER BY ... frame), WINDOW w AS (...).
struct WindowSpec {
  std::optional<Ident> name;  // OVER w (alone), or the name a WINDOW clause entry defines
  std::optional<Ident> base;  // OVER (w ORDER BY ...)
  std::vector<Expr> partition_by;
  std::vector<OrderByItem> order_by;
  std::optional<WindowFrame> frame;
  bool parenthesized = true;  // false for OVER w
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// A function call f(...), aggregates and window calls included.
struct FunctionCall {
  ObjectName name;
  std::vector<Expr> args;
  std::vector<std::optional<Ident>> arg_names;  // name => value arguments; empty when none
  bool star = false;                            // count(*)
  bool distinct = false;
  bool variadic = false;                        // VARIADIC before the last argument
  std::vector<OrderByItem> order_by;            // inside the parentheses (string_agg(x, ',' ORDER BY y))
  bool within_group = false;                    // order_by came as WITHIN GROUP (ORDER BY ...)
  std::optional<Box<Expr>> filter;              // FILTER (WHERE ...)
  std::optional<Box<WindowSpec>> over;          // OVER (...) or OVER name
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

// The special-syntax calls whose arguments are not a plain list.
struct Extract {
  std::string field;  // lower case: year, epoch, ...
  Box<Expr> source;
  friend bool operator==(const Extract&, const Extract&) = default;
};

struct Position {
  Box<Expr> needle;
  Box<Expr> haystack;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Substring {
  Box<Expr> operand;
  std::optional<Box<Expr>> from;
  std::optional<Box<Expr>> for_length;
  friend bool operator==(const Substring&, const Substring&) = default;
};

struct Trim {
  enum class Side { Both, Leading, Trailing };
  Side side = Side::Both;
  bool side_written = false;
  std::optional<Box<Expr>> characters;
  Box<Expr> operand;
  friend bool operator==(const Trim&, const Trim&) = default;
};

struct Collate {
  Box<Expr> operand;
  ObjectName collation;
  friend bool operator==(const Collate&, const Collate&) = default;
};

struct AtTimeZone {
  Box<Expr> operand;
  Box<Expr> zone;
  friend bool operator==(const AtTimeZone&, const AtTimeZone&) = default;
};

// (subquery), EXISTS (subquery), e [NOT] IN (subquery), ARRAY(subquery).
struct Subquery {
  enum class Kind { Scalar, Exists, In, Array };
  Kind kind = Kind::Scalar;
  Box<Query> query;
  std::optional<Box<Expr>> needle;  // In only
  bool negated = false;             // NOT EXISTS, NOT IN
  friend bool operator==(const Subquery&, const Subquery&) = default;
};

// e op ANY/ALL (subquery).
struct QuantifiedSubquery {
  std::string op;
  bool all = false;
  Box<Expr> left;
  Box<Query> query;
  friend bool operator==(const QuantifiedSubquery&, const QuantifiedSubquery&) = default;
};

struct ArrayExpr {
  std::vector<Expr> elements;  // ARRAY[...]; nested brackets are ArrayExprs themselves
  friend bool operator==(const ArrayExpr&, const ArrayExpr&) = default;
};

struct RowExpr {
  std::vector<Expr> elements;  // (a, b) or ROW(a)
  bool explicit_row = false;
  friend bool operator==(const RowExpr&, const RowExpr&) = default;
};

// One step of element access: .field, [index] or [lower:upper].
struct AccessStep {
  enum class Kind { Field, Index, Slice, Star };
  Kind kind = Kind::Field;
  Ident field;
  std::optional<Box<Expr>> index;  // Index: the index; Slice: the lower bound
  std::optional<Box<Expr>> upper;  // Slice only
  friend bool operator==(const AccessStep&, const AccessStep&) = default;
};

// x[e], (x).f, x['a'][1]: a base and a chain of steps.
struct ElementAccess {
  Box<Expr> base;
  std::vector<AccessStep> steps;
  friend bool operator==(const ElementAccess&, const ElementAccess&) = default;
};

// GROUPING SETS (...), ROLLUP (...), CUBE (...), () inside GROUP BY.
struct GroupingSet {
  enum class Kind { Empty, Rollup, Cube, Sets };
  Kind kind = Kind::Empty;
  std::vector<Expr> items;  // a Sets item or a Rollup/Cube element may be a RowExpr
  friend bool operator==(const GroupingSet&, const GroupingSet&) = default;
};

// DEFAULT in VALUES rows and UPDATE ... SET c = DEFAULT.
struct DefaultValue {
  friend bool operator==(const DefaultValue&, const DefaultValue&) = default;
};

// An expression the tree does not model: its grammar node kind (such as "XmlExpr") and the
// expression as SQL text.
struct UnsupportedExpr {
  std::string kind;
  std::string sql;
  friend bool operator==(const UnsupportedExpr&, const UnsupportedExpr&) = default;
};

using ExprNode =
    std::variant<ColumnRef, Literal, TypedString, Param, UnaryOp, BinaryOp, BoolExpr, IsNull,
                 IsBool, IsDistinct, InList, Between, Like, AnyAll, Case, Cast, FunctionCall,
                 Extract, Position, Substring, Trim, Collate, AtTimeZone, Subquery,
                 QuantifiedSubquery, ArrayExpr, RowExpr, ElementAccess, GroupingSet,
                 DefaultValue, UnsupportedExpr>;

struct Expr {
  ExprNode node;
  int location = -1;  // byte offset in the parsed text, -1 when built by hand

  Expr();
  Expr(const Expr&);
  Expr(Expr&&) noexcept;
  Expr& operator=(const Expr&);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
  template <class T>
    requires is_alternative<std::decay_t<T>, ExprNode>::value
  Expr(T&& n, int loc = -1) : node(std::forward<T>(n)), location(loc) {}  // NOLINT: implicit

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }

  friend bool operator==(const Expr& a, const Expr& b) { return a.node == b.node; }
};

// ---------------------------------------------------------------------------------------------
// Queries

struct SelectItem {
  Expr expr;
  std::optional<Ident> alias;
  friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  friend bool operator==(const TableAlias&, const TableAlias&) = default;
};

struct TableRef;

struct TableName {
  ObjectName name;
  std::optional<TableAlias> alias;
  bool only = false;
  friend bool operator==(const TableName&, const TableName&) = default;
};

struct DerivedTable {
  Box<Query> query;
  std::optional<TableAlias> alias;
  bool lateral = false;
  friend bool operator==(const DerivedTable&, const DerivedTable&) = default;
};

// A function in FROM: generate_series(1, 3) AS g(n), unnest(...) WITH ORDINALITY.
struct TableFunction {
  Expr call;
  std::optional<TableAlias> alias;
  bool lateral = false;
  bool with_ordinality = false;
  friend bool operator==(const TableFunction&, const TableFunction&) = default;
};

struct Join {
  enum class Kind { Inner, Left, Right, Full, Cross };
  Kind kind = Kind::Inner;
  bool natural = false;
  Box<TableRef> left;
  Box<TableRef> right;
  std::optional<Expr> on;
  std::vector<Ident> using_columns;
  std::optional<TableAlias> alias;  // (a JOIN b USING (x)) AS j
  friend bool operator==(const Join&, const Join&) = default;
};

struct TableRef {
  std::variant<TableName, DerivedTable, TableFunction, Join> node;
  friend bool operator==(const TableRef&, const TableRef&) = default;
};

struct Select {
  enum class Distinct { None, All, Distinct, On };
  Distinct distinct = Distinct::None;
  std::vector<Expr> distinct_on;
  std::vector<SelectItem> items;
  std::vector<TableRef> from;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  bool group_by_distinct = false;
  std::optional<Expr> having;
  std::vector<WindowSpec> windows;  // each has `name`
  friend bool operator==(const Select&, const Select&) = default;
};

struct Values {
  std::vector<std::vector<Expr>> rows;
  friend bool operator==(const Values&, const Values&) = default;
};

struct SetOperation {
  enum class Op { Union, Intersect, Except };
  Op op = Op::Union;
  bool all = false;
  Box<Query> left;
  Box<Query> right;
  friend bool operator==(const SetOperation&, const SetOperation&) = default;
};

struct Cte {
  Ident name;
  std::vector<Ident> columns;
  enum class Materialized { Default, Always, Never };
  Materialized materialized = Materialized::Default;
  Box<Statement> statement;  // a query, or INSERT/UPDATE/DELETE with RETURNING
  friend bool operator==(const Cte&, const Cte&) = default;
};

struct WithClause {
  bool recursive = false;
  std::vector<Cte> ctes;
  friend bool operator==(const WithClause&, const WithClause&) = default;
};

struct Locking {
  enum class Strength { Update, NoKeyUpdate, Share, KeyShare };
  enum class Wait { Block, NoWait, SkipLocked };
  Strength strength = Strength::Update;
  std::vector<ObjectName> of;
  Wait wait = Wait::Block;
  friend bool operator==(const Locking&, const Locking&) = default;
};

// A query: [WITH] body [ORDER BY] [LIMIT/OFFSET/FETCH] [FOR UPDATE].
struct Query {
  std::optional<WithClause> with;
  std::variant<Select, Values, SetOperation> body;
  std::vector<OrderByItem> order_by;
  std::optional<Expr> limit;   // LIMIT n or FETCH FIRST n ROWS; LIMIT ALL leaves it empty
  std::optional<Expr> offset;
  bool fetch = false;          // the limit was written as FETCH FIRST ... ROWS
  bool with_ties = false;      // FETCH FIRST ... ROWS WITH TIES
  std::vector<Locking> locking;
  friend bool operator==(const Query&, const Query&) = default;
};

// ---------------------------------------------------------------------------------------------
// Data modification

struct Assignment {
  std::vector<Ident> target;     // column, or column followed by sub-field names
  std::vector<Expr> subscripts;  // c[1] = ...
  Expr value;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct OnConflict {
  enum class Action { Nothing, Update };
  std::vector<Expr> target;          // ON CONFLICT (a, lower(b))
  std::optional<Expr> target_where;  // ON CONFLICT (a) WHERE ...
  std::optional<Ident> constraint;   // ON CONFLICT ON CONSTRAINT name
  Action action = Action::Nothing;
  std::vector<Assignment> assignments;
  std::optional<Expr> where;
  friend bool operator==(const OnConflict&, const OnConflict&) = default;
};

struct Insert {
  std::optional<WithClause> with;
  ObjectName table;
  std::optional<Ident> alias;
  std::vector<Ident> columns;
  std::optional<Box<Query>> source;  // empty for DEFAULT VALUES
  enum class Overriding { None, System, User };
  Overriding overriding = Overriding::None;
  std::optional<OnConflict> on_conflict;
  std::vector<SelectItem> returning;
  friend bool operator==(const Insert&, const Insert&) = default;
};

struct Update {
  std::optional<WithClause> with;
  ObjectName table;
  std::optional<Ident> alias;
  bool only = false;
  std::vector<Assignment> assignments;
  std::vector<TableRef> from;
  std::optional<Expr> where;
  std::vector<SelectItem> returning;
  friend bool operator==(const Update&, const Update&) = default;
};

struct Delete {
  std::optional<WithClause> with;
  ObjectName table;
  std::optional<Ident> alias;
  bool only = false;
  std::vector<TableRef> using_tables;
  std::optional<Expr> where;
  std::vector<SelectItem> returning;
  friend bool operator==(const Delete&, const Delete&) = default;
};

// ---------------------------------------------------------------------------------------------
// Data definition

// WITH (name = value) options, function options and the like.
struct Option {
  std::string name;            // lower case as the grammar gives it
  std::optional<Expr> value;   // a literal, a name (ColumnRef) or a type
  friend bool operator==(const Option&, const Option&) = default;
};

enum class FkAction { NoAction, Restrict, Cascade, SetNull, SetDefault };

// A constraint of a column or of a table; which fields matter depends on `kind`.
struct Constraint {
  enum class Kind {
    Null, NotNull, Default, Check, PrimaryKey, Unique, ForeignKey, Generated, Identity, Exclusion
  };
  Kind kind = Kind::NotNull;
  std::optional<Ident> name;
  std::optional<Expr> expr;                // DEFAULT, CHECK, GENERATED ... AS (expr) STORED
  std::vector<Ident> columns;              // table constraints: the constrained columns
  std::vector<Ident> include;              // PRIMARY KEY/UNIQUE ... INCLUDE (...)
  ObjectName ref_table;                    // REFERENCES
  std::vector<Ident> ref_columns;
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
  bool on_delete_written = false;
  bool on_update_written = false;
  std::string match;                       // "full", "partial", or empty for simple
  bool deferrable = false;
  bool initially_deferred = false;
  bool not_valid = false;
  bool no_inherit = false;
  bool nulls_not_distinct = false;
  bool identity_always = false;            // GENERATED ALWAYS AS IDENTITY
  friend bool operator==(const Constraint&, const Constraint&) = default;
};

struct ColumnDef {
  Ident name;
  TypeName type;
  std::vector<Constraint> constraints;
  std::optional<ObjectName> collation;
  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct CreateTable {
  ObjectName name;
  bool if_not_exists = false;
  bool temporary = false;
  bool unlogged = false;
  std::vector<ColumnDef> columns;
  std::vector<Constraint> constraints;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};

// CREATE TABLE name [(columns)] AS query [WITH [NO] DATA].
struct CreateTableAs {
  ObjectName name;
  bool if_not_exists = false;
  bool temporary = false;
  std::vector<Ident> columns;
  Box<Query> query;
  bool with_data = true;
  friend bool operator==(const CreateTableAs&, const CreateTableAs&) = default;
};

struct IndexItem {
  Expr expr;  // a ColumnRef for a plain column
  std::optional<ObjectName> opclass;
  std::optional<ObjectName> collation;
  OrderByItem::Direction direction = OrderByItem::Direction::Default;
  OrderByItem::Nulls nulls = OrderByItem::Nulls::Default;
  friend bool operator==(const IndexItem&, const IndexItem&) = default;
};

struct CreateIndex {
  std::optional<Ident> name;
  ObjectName table;
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  bool only = false;
  std::string method;  // USING hnsw / gist / btree, lower case; empty when not written
  std::vector<IndexItem> items;
  std::vector<Ident> include;
  std::vector<Option> options;  // WITH (m = 16, ef_construction = 64)
  std::optional<Expr> where;
  bool nulls_not_distinct = false;
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};

struct CreateView {
  ObjectName name;
  bool or_replace = false;
  bool materialized = false;
  bool temporary = false;
  bool recursive = false;
  bool if_not_exists = false;  // materialized views only
  std::vector<Ident> columns;
  Box<Query> query;
  enum class CheckOption { None, Local, Cascaded };
  CheckOption check_option = CheckOption::None;
  bool with_data = true;  // materialized views only
  std::vector<Option> options;
  friend bool operator==(const CreateView&, const CreateView&) = default;
};

struct AlterTableAction {
  enum class Kind {
    AddColumn, DropColumn, AlterColumnType, SetDefault, DropDefault, SetNotNull, DropNotNull,
    AddConstraint, DropConstraint, ValidateConstraint, RenameColumn, RenameTable,
    RenameConstraint, EnableRowSecurity, DisableRowSecurity, ForceRowSecurity,
    NoForceRowSecurity, OwnerTo, SetSchema, EnableTrigger, DisableTrigger
  };
  Kind kind = Kind::AddColumn;
  bool if_exists = false;       // DROP COLUMN / DROP CONSTRAINT IF EXISTS
  bool if_not_exists = false;   // ADD COLUMN IF NOT EXISTS
  bool cascade = false;
  std::optional<ColumnDef> column;          // AddColumn
  Ident name;                               // the column, constraint or trigger acted on;
                                            // ALL and USER triggers as unquoted "all", "user"
  Ident new_name;                           // renames, OWNER TO, SET SCHEMA
  std::optional<TypeName> type;             // AlterColumnType
  std::optional<Expr> expr;                 // SetDefault, AlterColumnType USING
  std::optional<Constraint> constraint;     // AddConstraint
  friend bool operator==(const AlterTableAction&, const AlterTableAction&) = default;
};

struct AlterTable {
  ObjectName name;
  bool if_exists = false;
  bool only = false;
  std::vector<AlterTableAction> actions;
  friend bool operator==(const AlterTable&, const AlterTable&) = default;
};

// An argument of a routine signature or definition.
struct FunctionArg {
  enum class Mode { Default, In, Out, InOut, Variadic, Table };
  Mode mode = Mode::Default;
  std::optional<Ident> name;
  TypeName type;
  std::optional<Expr> default_value;
  friend bool operator==(const FunctionArg&, const FunctionArg&) = default;
};

struct RoutineSignature {
  ObjectName name;
  std::optional<std::vector<FunctionArg>> args;  // absent when no argument list was written
  friend bool operator==(const RoutineSignature&, const RoutineSignature&) = default;
};

struct Drop {
  enum class Kind {
    Table, View, MaterializedView, Index, Schema, Type, Sequence, Extension, Policy, Trigger,
    Function, Procedure, Routine, Domain, Other
  };
  Kind kind = Kind::Table;
  std::string other_kind;  // the object word(s) for Other, upper case
  bool if_exists = false;
  bool concurrently = false;
  std::vector<ObjectName> names;            // every kind but Function/Procedure/Routine
  std::vector<RoutineSignature> routines;   // Function, Procedure, Routine
  std::optional<ObjectName> table;          // Policy, Trigger: ON table (names holds one name)
  bool cascade = false;
  bool restrict = false;
  friend bool operator==(const Drop&, const Drop&) = default;
};

struct CreatePolicy {
  Ident name;
  ObjectName table;
  bool permissive = true;
  std::string command;  // "all", "select", "insert", "update", "delete"
  bool command_written = false;
  std::vector<Ident> roles;  // PUBLIC, CURRENT_USER and the like are unquoted words
  std::optional<Expr> using_expr;
  std::optional<Expr> with_check;
  friend bool operator==(const CreatePolicy&, const CreatePolicy&) = default;
};

// CREATE [OR REPLACE] FUNCTION / PROCEDURE.
struct CreateFunction {
  ObjectName name;
  bool or_replace = false;
  bool is_procedure = false;
  std::vector<FunctionArg> args;
  std::optional<TypeName> returns;           // RETURNS t / RETURNS SETOF t
  std::vector<ColumnDef> returns_table;      // RETURNS TABLE (...)
  bool returns_table_written = false;
  std::optional<Ident> language;
  std::vector<std::string> as;               // AS 'body' or AS 'obj', 'link'
  std::optional<Expr> return_expr;           // RETURN expr (standard body)
  std::vector<Box<Statement>> atomic_body;   // BEGIN ATOMIC ... END
  bool atomic_written = false;
  std::vector<Option> options;               // volatility, strict, security, parallel, cost, set...
  friend bool operator==(const CreateFunction&, const CreateFunction&) = default;
};

struct Grant {
  bool revoke = false;
  std::vector<std::string> privileges;  // lower case; empty means ALL [PRIVILEGES]
  std::vector<std::vector<Ident>> privilege_columns;  // per privilege, SELECT (a, b)
  enum class Target { Table, AllTablesInSchema, Sequence, Function, Procedure, Routine, Schema,
                      Database, Other };
  Target target = Target::Table;
  bool target_written = false;               // TABLE was written
  std::vector<ObjectName> objects;
  std::vector<RoutineSignature> routines;    // Function/Procedure/Routine targets
  std::vector<Ident> grantees;               // PUBLIC as an unquoted word "public"
  bool grant_option = false;                 // WITH GRANT OPTION / GRANT OPTION FOR
  bool cascade = false;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Truncate {
  std::vector<ObjectName> tables;
  bool restart_identity = false;
  bool cascade = false;
  friend bool operator==(const Truncate&, const Truncate&) = default;
};

struct Call {
  FunctionCall call;
  friend bool operator==(const Call&, const Call&) = default;
};

// SET / RESET. `form` Assign covers SET [SESSION|LOCAL] name {=|TO} value, ...; Default covers
// SET name TO DEFAULT. Every other form (TIME ZONE, NAMES, ROLE, SESSION AUTHORIZATION,
// TRANSACTION, FROM CURRENT) is Other with the grammar's setting name in `name`.
struct SetVariable {
  enum class Form { Assign, Default, Other, Reset, ResetAll };
  Form form = Form::Assign;
  bool local = false;
  bool session = false;
  std::vector<Ident> name;  // the dotted parts as written
  std::vector<Expr> values;
  std::string text;         // the statement as written, for the Other forms
  friend bool operator==(const SetVariable&, const SetVariable&) = default;
};

struct Show {
  std::vector<Ident> name;  // SHOW TIME ZONE gives [time, zone]; SHOW hnsw.ef_search [hnsw, ef_search]
  friend bool operator==(const Show&, const Show&) = default;
};

struct Explain {
  bool analyze = false;
  bool verbose = false;
  std::vector<Option> options;  // EXPLAIN (ANALYZE, FORMAT json) ...
  Box<Statement> statement;
  friend bool operator==(const Explain&, const Explain&) = default;
};

struct Transaction {
  enum class Kind { Begin, Start, Commit, Rollback, Savepoint, Release, RollbackTo, Prepare,
                    CommitPrepared, RollbackPrepared };
  Kind kind = Kind::Begin;
  std::optional<Ident> savepoint;
  std::string gid;  // PREPARE TRANSACTION 'gid'
  bool chain = false;
  std::vector<std::string> modes;  // ISOLATION LEVEL SERIALIZABLE, READ ONLY, ... as SQL text
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct CreateSchema {
  std::optional<Ident> name;
  bool if_not_exists = false;
  std::optional<Ident> authorization;
  friend bool operator==(const CreateSchema&, const CreateSchema&) = default;
};

struct CreateType {
  ObjectName name;
  enum class Kind { Enum, Composite };
  Kind kind = Kind::Enum;
  std::vector<std::string> labels;  // Enum, exactly as written
  std::vector<ColumnDef> attributes; // Composite
  friend bool operator==(const CreateType&, const CreateType&) = default;
};

struct CreateExtension {
  Ident name;
  bool if_not_exists = false;
  std::vector<Option> options;
  friend bool operator==(const CreateExtension&, const CreateExtension&) = default;
};

struct Do {
  std::string body;
  std::optional<Ident> language;
  friend bool operator==(const Do&, const Do&) = default;
};

struct RefreshMaterializedView {
  ObjectName name;
  bool concurrently = false;
  bool with_data = true;
  friend bool operator==(const RefreshMaterializedView&, const RefreshMaterializedView&) = default;
};

// CREATE [OR REPLACE] TRIGGER as the grammar reads it.
struct CreateTrigger {
  Ident name;
  ObjectName table;
  bool or_replace = false;
  bool constraint = false;
  enum class Timing { Before, After, InsteadOf };
  Timing timing = Timing::Before;
  std::vector<std::string> events;          // "insert", "update", "delete", "truncate" in written order
  std::vector<Ident> update_columns;
  bool row = false;
  std::optional<Expr> when;
  ObjectName function;
  std::vector<std::string> args;
  bool has_transition_tables = false;
  friend bool operator==(const CreateTrigger&, const CreateTrigger&) = default;
};

// A statement the tree does not model: its grammar node kind (such as "CreateSeqStmt") and its
// SQL text as the grammar prints it ("CREATE SEQUENCE s").
struct UnsupportedStatement {
  std::string kind;
  std::string sql;
  friend bool operator==(const UnsupportedStatement&, const UnsupportedStatement&) = default;
};

using StatementNode =
    std::variant<Query, Insert, Update, Delete, CreateTable, CreateTableAs, CreateIndex,
                 CreateView, AlterTable, Drop, CreatePolicy, CreateFunction, Grant, Truncate,
                 Call, SetVariable, Show, Explain, Transaction, CreateSchema, CreateType,
                 CreateExtension, Do, RefreshMaterializedView, CreateTrigger,
                 UnsupportedStatement>;

struct Statement {
  StatementNode node;

  Statement();
  Statement(const Statement&);
  Statement(Statement&&) noexcept;
  Statement& operator=(const Statement&);
  Statement& operator=(Statement&&) noexcept;
  ~Statement();
  template <class T>
    requires is_alternative<std::decay_t<T>, StatementNode>::value
  Statement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit

  template <class T>
  bool is() const { return std::holds_alternative<T>(node); }
  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }

  friend bool operator==(const Statement&, const Statement&) = default;
};

// Defined here, where every node type is complete, since the nodes hold one another.
inline Expr::Expr() : node(Literal{}) {}
inline Expr::Expr(const Expr&) = default;
inline Expr::Expr(Expr&&) noexcept = default;
inline Expr& Expr::operator=(const Expr&) = default;
inline Expr& Expr::operator=(Expr&&) noexcept = default;
inline Expr::~Expr() = default;

inline Statement::Statement() : node(UnsupportedStatement{}) {}
inline Statement::Statement(const Statement&) = default;
inline Statement::Statement(Statement&&) noexcept = default;
inline Statement& Statement::operator=(const Statement&) = default;
inline Statement& Statement::operator=(Statement&&) noexcept = default;
inline Statement::~Statement() = default;

}  // namespace tarvik::sql
