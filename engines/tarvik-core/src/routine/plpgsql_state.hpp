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

// Whether casting `v` to `type` gives `v` itself.
inline bool cast_keeps(const Value& v, DataType type) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return true;
    case K::Bool: return type == DataType::Bool;
    case K::Int: return type == DataType::Int;
    case K::Float: return type == DataType::Float;
    case K::Numeric: return type == DataType::Numeric;
    case K::Text: return type == DataType::Text;
    case K::Date: return type == DataType::Date;
    case K::Timestamp: return type == DataType::Timestamp;
    default: return false;
  }
}

// `v` cast to `type`, taken as it is when it already is of that type (a cast would copy it).
inline SqlResult<Value> cast_taken(Value v, DataType type) {
  if (cast_keeps(v, type)) return v;
  return v.cast(type);
}

struct PlVar {
  bool is_record = false;
  // Scalars. An untyped variable keeps values of any kind as they come.
  std::optional<DataType> declared_type;
  bool constant = false;
  bool not_null = false;
  Value value;
  // Records: no fields while the record is null; no columns while it takes the shape of
  // whatever is assigned to it. The columns never change, so copies of a record share them.
  std::optional<Fields> fields;
  std::shared_ptr<const Columns> columns;

  static PlVar scalar(std::optional<DataType> type, Value v) {
    PlVar x;
    x.declared_type = type;
    x.value = std::move(v);
    return x;
  }
  static PlVar record(std::optional<Fields> f, std::shared_ptr<const Columns> c) {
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

// Where a binding column's value lives: a scalar, a record field by position, a declared
// field of a null record, or a whole record.
struct BindingSource {
  enum class Kind : std::uint8_t { Scalar, Field, NullField, Record };
  Kind kind = Kind::Scalar;
  std::uint32_t scope = 0, entry = 0, field = 0;
};

// The binding columns of one arrangement of the variables and where each one's value lives.
struct BindingPlan {
  std::vector<ScopeColumn> columns;
  std::vector<BindingSource> sources;
  std::string shape;  // the columns' names, which decide what compiling makes of a name
};

// One arrangement of the variables: the scopes, and in each the names declared in order with
// the shape of each record. The arrangements a routine passes through are the same on every
// call, so they are numbered once per routine and what depends on them alone (the binding
// plan, the compiled form each expression takes) is worked out the first time and kept.
// Arrangement 0 is the single empty scope a call starts from.
struct Arrangement {
  std::uint32_t pushed = 0;  // after an empty scope is pushed; 0 until that happens first
  // After a declaration, by its key (the name and the shape of what is declared).
  std::vector<std::pair<std::string, std::uint32_t>> declared;
  std::optional<BindingPlan> plan;  // made when an expression first needs it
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
  // Whether the compiled forms may be kept (see compiled_form_lasts); others compile anew
  // each time.
  bool reusable = false;
  std::deque<ExprVariant> variants;  // a deque: a nested call may add one while another runs
  // (arrangement, variant) for each arrangement the expression ran in; the last one used first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_arrangement;
};

// The variables a trigger call starts from, made once for the rows of a statement: NEW and
// OLD with their field names (their values are each row's), then the tg_ variables. Kept for
// the last trigger event seen; `from` is the arrangement they were declared in, `to` the one
// they led to.
struct TriggerPrototype {
  Columns columns;
  std::string op, trigger_name, table_name, when, level;
  std::vector<std::string> args;
  std::optional<std::size_t> new_size, old_size;  // the rows' lengths, none for no row
  std::uint32_t from = 0, to = 0;
  std::vector<PlVarEntry> entries;
};

// What the parameters of a call declare, made on the first call: the entries with their
// values, which input gives each one its value, and the arrangement they lead to from 0.
struct CallPrototype {
  std::size_t inputs = 0;  // the count of inputs it was made with
  std::vector<PlVarEntry> entries;
  std::vector<std::optional<std::size_t>> input_of;
  std::uint32_t to = 0;
};

// The expression a tree text compiles to; the place a tree target resolves to in one
// arrangement.
struct SiteCache {
  ExprCode* expr = nullptr;
  std::uint32_t arrangement = UINT32_MAX;
  std::uint32_t scope = 0, entry = 0;
};

// SiteCache by tree node, probed on every statement run: an open table of the nodes'
// addresses, grown at half full. A reference from `at` holds only till the next `at`, which
// may grow the table: callers are done with it before they run anything else.
class Sites {
 public:
  SiteCache& at(const void* node) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    for (std::size_t i = slot_of(node);; i = (i + 1) & (slots_.size() - 1)) {
      auto& [key, site] = slots_[i];
      if (key == node) return site;
      if (!key) {
        key = node;
        ++used_;
        return site;
      }
    }
  }

 private:
  std::size_t slot_of(const void* node) const {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(node) * 0x9E3779B97F4A7C15ull) >> 32) &
           (slots_.size() - 1);
  }
  void grow() {
    std::vector<std::pair<const void*, SiteCache>> old(std::max<std::size_t>(32, slots_.size() * 2));
    old.swap(slots_);
    used_ = 0;
    for (auto& [key, site] : old)
      if (key) at(key) = site;
  }
  std::vector<std::pair<const void*, SiteCache>> slots_;
  std::size_t used_ = 0;
};

// One embedded SQL statement of a routine, parsed once. A statement the engine reads itself
// runs as parsed; any other has its variables turned into bind parameters, which depends on
// the names visible alone: the tree so bound is kept per arrangement, with the binding column
// each parameter takes its value from.
struct SqlBound {
  std::uint32_t arrangement = 0;
  sql::Statement tree;
  std::vector<std::uint32_t> columns;
};

struct SqlCode {
  std::optional<std::vector<ParsedStatement>> own_form;
  std::optional<sql::Statement> tree;  // with tg_argv subscripts rewritten
  std::deque<SqlBound> bound;          // a deque: a nested call may add one while another runs
};

}  // namespace tarvik::core::plpgsql

namespace tarvik::core {

// A routine's parsed body and expressions, prepared once for the statement that calls it and
// shared by its calls there: the statement fixes what compiling folds in (its time, the caller).
struct RoutineCode {
  std::shared_ptr<const RoutineDef> def;  // what it was made from; none for a DO block
  std::shared_ptr<const plpgsql::PlBlock> body;
  std::unordered_map<std::string, plpgsql::ExprCode> exprs;
  std::unordered_map<std::string, plpgsql::SqlCode> statements;
  std::optional<plpgsql::TriggerPrototype> trigger;
  // Every arrangement the calls' variables were seen in; a deque, so that a nested call may
  // add one while another call holds a reference.
  std::deque<plpgsql::Arrangement> arrangements = std::deque<plpgsql::Arrangement>(1);
  std::optional<plpgsql::CallPrototype> call;
  // What a call of this code is sure to need, keyed by the tree node it serves: the
  // expression of a text, the place of an assignment's target.
  plpgsql::Sites sites;
  // Storage a finished call leaves for the next one, so that calls do not allocate it anew.
  std::vector<std::vector<plpgsql::PlVarEntry>> spare_scopes;
  std::vector<Value> spare_values;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> spare_pushes;
  // The first spare scope holds the call prototype's entries (their values stale).
  bool spare_holds_parameters = false;
};

}  // namespace tarvik::core

namespace tarvik::core::plpgsql {

enum class TriggerResult : std::uint8_t { NotReturned, ReturnedNull, ReturnedRow };

class PlState {
 public:
  // The parameters are borrowed, from the routine's context.
  PlState(ExecContext& context, const Principal& identity, ResultShape shape, const std::vector<Value>& params,
          RoutineCode& code)
      : context(context), identity(identity), result_shape(std::move(shape)), params(params), code_(code) {
    scopes = std::move(code.spare_scopes);
    scopes.resize(1);
    parameters_left_ = std::exchange(code.spare_holds_parameters, false);
    if (!parameters_left_) scopes.front().clear();
    pushed_from_ = std::move(code.spare_pushes);
    scratch_ = std::move(code.spare_values);
  }
  // What is left for the next call keeps this call's values till that call replaces them
  // or the statement ends; clearing them here would cost every call.
  ~PlState() {
    // The first scope keeps its room for the next call's parameters, and the parameters
    // themselves when it holds nothing else: the next call only puts its values in.
    scopes.resize(1);
    auto& first = scopes.front();
    const bool keep = code_.call && first.size() == code_.call->entries.size() && !result_shape_is_trigger();
    if (!keep) first.clear();
    code_.spare_holds_parameters = keep;
    code_.spare_scopes = std::move(scopes);
    pushed_from_.clear();
    code_.spare_pushes = std::move(pushed_from_);
    code_.spare_values = std::move(scratch_);
  }
  PlState(const PlState&) = delete;
  PlState& operator=(const PlState&) = delete;

  ExecContext& context;
  const Principal& identity;
  ResultShape result_shape;
  const std::vector<Value>& params;

  std::optional<Value> return_value;
  // What RETURN gave a function that returns one row of a table's type: the record's fields,
  // none for NULL. A record variable's fields are the row's columns in order; a value made
  // by an expression (a record as JSON) is matched to the columns by name.
  struct ReturnedRow {
    std::optional<Fields> fields;
    bool by_position = true;
  };
  std::optional<ReturnedRow> returned_row;
  std::int64_t last_row_count = 0;
  TriggerResult trigger_result = TriggerResult::NotReturned;
  Fields trigger_row;
  std::vector<std::vector<Value>> rows;
  std::vector<std::vector<PlVarEntry>> scopes;  // changed through the members below
  std::vector<std::pair<std::string, std::string>> handled_errors;

  void declare(std::string name, PlVar var);
  // Appends `entries` to the innermost scope as declaring them one by one there would, which
  // led to arrangement `to` from the one in force now; no entry's name is in that scope yet.
  void declare_all(const std::vector<PlVarEntry>& entries, std::uint32_t to);
  std::uint32_t arrangement() const { return arrangement_; }
  // Whether the first scope still holds the parameters a previous call of this code
  // declared: they were left there by it, with the same names and kinds.
  bool parameters_left() const { return parameters_left_; }
  void push_scope();
  // Drops the scopes from `depth` on.
  void pop_scopes(std::size_t depth);
  // A record's fields were replaced or gained one, or it became null: the columns
  // expressions see changed. Called after the change.
  void fields_changed();
  PlVarEntry* lookup(std::string_view name);
  SqlResult<void> assign(const PlTarget& target, Value value);
  BindingScope binding_scope();
  SqlResult<Value> eval(const std::string& text);
  // The same for a text of the routine's tree, which lives as long as its code: found by
  // where it is, not by what it says.
  SqlResult<Value> eval_at(const std::string& tree_text);
  // assign() for a target of the routine's tree.
  SqlResult<void> assign_at(const PlTarget& tree_target, Value value);
  SqlResult<Truth> eval_condition(const std::string& text);

  SqlResult<StatementResult> run_sql(const std::string& text);
  SqlResult<StatementResult> run_dynamic(const std::string& text, std::vector<Value> using_values);

 private:
  const BindingPlan& binding_plan();
  Value source_value(const BindingSource& source) const;
  SqlResult<ExprCode*> expr_code(const std::string& text);
  SqlResult<Value> eval_code(ExprCode& code);
  SqlResult<void> check_record_fields(const sql::Expr& parsed);
  // The arrangement reached from `from` by the declaration of `entry`.
  std::uint32_t after_declaring(std::uint32_t from, const PlVarEntry& entry);
  void move_to(std::uint32_t arrangement) {
    arrangement_ = arrangement;
    current_ = &code_.arrangements[arrangement];
  }
  // The arrangement of the scopes as they are now, found from arrangement 0.
  std::uint32_t current_arrangement();

  bool result_shape_is_trigger() const { return result_shape.kind == ShapeKind::Trigger; }

  RoutineCode& code_;
  bool parameters_left_ = false;
  std::uint32_t arrangement_ = 0;
  Arrangement* current_ = &code_.arrangements.front();  // arrangement_ itself
  // Per scope above the first: the arrangement before it was pushed, and the count of record
  // shape changes then (a change since means that arrangement no longer holds once popped).
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pushed_from_;
  std::uint64_t shape_changes_ = 0;
  std::string key_;  // scratch for arrangement keys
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

// Whether an expression's compiled form may serve later evaluations: compiling folds a
// subquery that uses no outer column into its value, and a setting into what it is now.
bool compiled_form_lasts(const sql::Expr& expr);

// tg_argv[i] becomes tg_argv ->> (i), the i-th trigger argument as text.
void rewrite_tg_argv_subscript(sql::Expr& expr);

}  // namespace tarvik::core::plpgsql
