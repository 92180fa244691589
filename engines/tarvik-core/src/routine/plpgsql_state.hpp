#pragma once

// The state of one PL/pgSQL invocation: its variables in nested scopes, what RETURN and
// RETURN NEXT left behind, the errors whose handlers are running, and the routine's own
// context, whose transaction every embedded statement shares.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "routine/plpgsql_tree.hpp"
#include "routine/routines.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core::plpgsql {

using Fields = std::vector<std::pair<std::string, Value>>;
using Columns = std::vector<std::pair<std::string, DataType>>;

struct PlVar {
  bool is_record = false;
  // Scalars. An untyped variable keeps values of any kind as they come.
  std::optional<DataType> declared_type;
  bool constant = false;
  bool not_null = false;
  Value value;
  // Records: no fields while the record is null; no columns while it takes the shape of
  // whatever is assigned to it.
  std::optional<Fields> fields;
  std::optional<Columns> columns;

  static PlVar scalar(std::optional<DataType> type, Value v) {
    PlVar x;
    x.declared_type = type;
    x.value = std::move(v);
    return x;
  }
  static PlVar record(std::optional<Fields> f, std::optional<Columns> c) {
    PlVar x;
    x.is_record = true;
    x.fields = std::move(f);
    x.columns = std::move(c);
    return x;
  }
};

struct PlVarEntry {
  std::string name;
  PlVar var;
};

enum class FlowKind : std::uint8_t { Normal, Exit, Continue, Return };

struct PlFlow {
  FlowKind kind = FlowKind::Normal;
  std::optional<std::string> label;
};

enum class ShapeKind : std::uint8_t { Void, Scalar, SetOf, Table, Trigger };

struct ResultShape {
  ShapeKind kind = ShapeKind::Void;
  DataType type = DataType::Text;  // Scalar, SetOf
  Columns columns;                 // Table
  bool set = false;                // Table
};

// The visible variables as expressions see them: one column per scalar, per record field and
// per whole record (as JSON), with the current values.
struct BindingScope {
  std::vector<ScopeColumn> columns;
  std::vector<Value> values;
};

// One expression of a routine, parsed once, with a compiled form per arrangement of the
// variables it was compiled against: their names in scope order decide what a name means.
struct ExprVariant {
  std::string shape;
  Expr compiled;
  // The binding columns the compiled form reads; none means every one.
  std::optional<std::vector<std::uint32_t>> reads;
};

struct ExprCode {
  sql::Expr parsed;
  // Compiling folds a subquery that uses no outer column into its value, and a setting into
  // what it is now, which a later evaluation must not see: those forms compile anew each time.
  bool reusable = false;
  std::deque<ExprVariant> variants;  // a deque: a nested call may add one while another runs
  std::uint64_t last_binding = 0;    // the arrangement the variant below was chosen for
  std::size_t last_variant = 0;
};

}  // namespace tarvik::core::plpgsql

namespace tarvik::core {

// A routine's parsed body and expressions, prepared once for the statement that calls it and
// shared by its calls there: the statement fixes what compiling folds in (its time, the caller).
struct RoutineCode {
  std::shared_ptr<const RoutineDef> def;  // what it was made from; none for a DO block
  std::shared_ptr<const plpgsql::PlBlock> body;
  std::unordered_map<std::string, plpgsql::ExprCode> exprs;
};

}  // namespace tarvik::core

namespace tarvik::core::plpgsql {

enum class TriggerResult : std::uint8_t { NotReturned, ReturnedNull, ReturnedRow };

class PlState {
 public:
  PlState(ExecContext& context, const Principal& identity, ResultShape shape, std::vector<Value> params,
          RoutineCode& code)
      : context(context), identity(identity), result_shape(std::move(shape)), params(std::move(params)), code_(code) {
    scopes.emplace_back();
  }

  ExecContext& context;
  const Principal& identity;
  ResultShape result_shape;
  std::vector<Value> params;

  std::optional<Value> return_value;
  std::int64_t last_row_count = 0;
  TriggerResult trigger_result = TriggerResult::NotReturned;
  Fields trigger_row;
  std::vector<std::vector<Value>> rows;
  std::vector<std::vector<PlVarEntry>> scopes;  // changed through the members below
  std::vector<std::pair<std::string, std::string>> handled_errors;

  void declare(std::string name, PlVar var);
  void push_scope() { scopes.emplace_back(); }
  // Drops the scopes from `depth` on.
  void pop_scopes(std::size_t depth);
  // A record's fields were replaced or gained one: the columns expressions see changed.
  void fields_changed() { binding_id_ = next_binding_id(); }
  PlVarEntry* lookup(std::string_view name);
  SqlResult<void> assign(const PlTarget& target, Value value);
  BindingScope binding_scope();
  SqlResult<Value> eval(const std::string& text);
  SqlResult<Truth> eval_condition(const std::string& text);

  SqlResult<StatementResult> run_sql(const std::string& text);
  SqlResult<StatementResult> run_dynamic(const std::string& text, std::vector<Value> using_values);

 private:
  // Where a binding column's value lives: a scalar, a record field by position, a declared
  // field of a null record, or a whole record.
  struct BindingSource {
    enum class Kind : std::uint8_t { Scalar, Field, NullField, Record };
    Kind kind = Kind::Scalar;
    std::uint32_t scope = 0, entry = 0, field = 0;
  };
  struct BindingPlan {
    std::vector<ScopeColumn> columns;
    std::vector<BindingSource> sources;
    std::string shape;  // the columns' names, which decide what compiling makes of a name
  };
  // Every change of the variables' arrangement takes a number never used before, so that an
  // expression's chosen variant is known to fit without comparing names.
  static std::uint64_t next_binding_id();

  const BindingPlan& binding_plan();
  Value source_value(const BindingSource& source) const;
  SqlResult<ExprCode*> expr_code(const std::string& text);

  RoutineCode& code_;
  std::uint64_t binding_id_ = next_binding_id();
  std::uint64_t plan_id_ = 0;
  BindingPlan plan_;
  std::vector<Value> scratch_;
  SqlResult<StatementResult> run_in_child(std::vector<Value> params,
                                          const std::function<SqlResult<StatementResult>(ExecContext&)>& run);
};

SqlResult<PlFlow> run_block(PlState& state, const PlBlock& block);
SqlResult<PlFlow> execute_block(PlState& state, const PlStmts& stmts, const std::optional<std::string>& label);
SqlResult<PlFlow> run_nested(PlState& state, const PlStmts& stmts);
SqlResult<PlFlow> run_statement(PlState& state, const PlStmt& stmt);

// Embedded SQL.
SqlResult<void> store_into(PlState& state, const std::optional<PlInto>& into, const StatementResult& result);
SqlResult<void> assign_row_to_targets(PlState& state, const std::vector<PlTarget>& targets,
                                      const std::vector<StatementColumn>& columns, const std::vector<Value>* row);
SqlResult<PlFlow> for_each_row(PlState& state, const PlStmt& loop, const StatementResult& result);
SqlResult<void> return_query_rows(PlState& state, const StatementResult& result);
SqlResult<PlFlow> run_sql_statement_kind(PlState& state, const PlStmt& stmt);

// Exceptions, RAISE and diagnostics.
SqlResult<PlFlow> run_protected_block(PlState& state, const PlBlock& block);
SqlResult<PlFlow> run_raise(PlState& state, const PlRaise& raise);
SqlResult<PlFlow> run_get_diagnostics(PlState& state, const PlStmt& stmt);

std::optional<std::string_view> condition_sqlstate(std::string_view name);
bool condition_matches(std::string_view condition, std::string_view code);

// tg_argv[i] becomes tg_argv ->> (i), the i-th trigger argument as text.
void rewrite_tg_argv_subscript(sql::Expr& expr);

}  // namespace tarvik::core::plpgsql
