#pragma once

// The state of one PL/pgSQL invocation: its variables in nested scopes, what RETURN and
// RETURN NEXT left behind, the errors whose handlers are running, and the routine's own
// context, whose transaction every embedded statement shares.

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

enum class TriggerResult : std::uint8_t { NotReturned, ReturnedNull, ReturnedRow };

class PlState {
 public:
  PlState(ExecContext& context, const Principal& identity, ResultShape shape, std::vector<Value> params)
      : context(context), identity(identity), result_shape(std::move(shape)), params(std::move(params)) {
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
  std::vector<std::vector<PlVarEntry>> scopes;
  std::vector<std::pair<std::string, std::string>> handled_errors;

  void declare(std::string name, PlVar var);
  PlVarEntry* lookup(std::string_view name);
  SqlResult<void> assign(const PlTarget& target, Value value);
  BindingScope binding_scope() const;
  SqlResult<Value> eval(const std::string& text);
  SqlResult<Truth> eval_condition(const std::string& text);

  SqlResult<StatementResult> run_sql(const std::string& text);
  SqlResult<StatementResult> run_dynamic(const std::string& text, std::vector<Value> using_values);

 private:
  struct CachedExpr {
    sql::Expr parsed;
    // Compiling folds a subquery that uses no outer column into its value, which a later
    // run of the same text must not see: only subquery-free forms keep their compiled tree,
    // and only for the variables they were compiled against.
    bool reusable = false;
    std::string compiled_for;
    std::optional<Expr> compiled;
  };
  std::unordered_map<std::string, CachedExpr> expr_cache_;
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
