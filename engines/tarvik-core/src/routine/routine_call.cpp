// Calls of stored routines: the EXECUTE right, argument matching with defaults and casts,
// STRICT, the depth guard, the identity the body runs as, and SQL-language bodies. Also the
// statements that call routines on their own: CALL and DO.

#include <cstdint>

#include "routine/plpgsql_state.hpp"
#include "routine/routines.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-sql/printer.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Nested calls are bounded twice, by count and by stack used, because a few calls with large
// frames can use up the stack long before the count is reached. Depths 0 to 63 pass, so 64 calls
// may be open at once and the next is refused.
constexpr int kMaxRoutineDepth = 64;
// In bytes, 1 MiB, measured from where the outermost call on the thread stood, not from the start
// of the thread's stack.
constexpr std::uintptr_t kMaxRoutineStack = 1 << 20;

// Per thread, since each thread has its own stack. The base means something only while the depth
// is above 0; each outermost call sets it again.
thread_local int routine_depth = 0;
thread_local std::uintptr_t routine_stack_base = 0;

// The address of a local approximates how far the stack has grown; only the difference between two
// such readings is used.
std::uintptr_t stack_position() {
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
}

// Counts one level for as long as it lives. The destructor puts the old depth back on every way
// out, including the early returns of TARVIK_TRY, so a failed call leaves no level behind.
class DepthScope {
 public:
  explicit DepthScope(int d) : previous_(d) { routine_depth = d + 1; }
  ~DepthScope() { routine_depth = previous_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  int previous_;
};

// Must run before the DepthScope of the same call: it reads the depth without that call, and a
// depth of 0 is what makes it record the stack base.
SqlResult<void> check_routine_depth() {
  const int depth = routine_depth;
  std::uintptr_t here = stack_position();
  if (depth == 0) routine_stack_base = here;
  // The absolute difference, so the check holds whichever way the stack grows.
  std::uintptr_t distance = here > routine_stack_base ? here - routine_stack_base : routine_stack_base - here;
  if (depth >= kMaxRoutineDepth || distance > kMaxRoutineStack)
    return std::unexpected(SqlError::make(sqlstate::statement_too_complex,
                                          "stack depth limit exceeded: routines and triggers call each other too "
                                          "deeply (" + std::to_string(depth) + " calls)"));
  return {};
}

// `position` counts from 1, so an unnamed second input is reported as $2.
std::string arg_label(const RoutineArg& a, std::size_t position) {
  return a.name ? *a.name : "$" + std::to_string(position);
}

bool returns_set(const RoutineReturn& r) {
  return r.kind == RoutineReturn::Kind::SetOf || (r.kind == RoutineReturn::Kind::Table && r.set);
}

// Fits a row to the declared columns: a short row is filled up with NULLs, surplus values are
// dropped, and a column whose type name is unknown is cast to text. With three columns declared, a
// row of two values gets NULL as its third.
SqlResult<std::vector<Value>> cast_row(std::vector<Value> row, const StatementResult& shape) {
  std::vector<Value> out;
  out.reserve(shape.columns.size());
  for (std::size_t i = 0; i < shape.columns.size(); ++i) {
    Value v = i < row.size() ? std::move(row[i]) : Value::null();
    out.push_back(TARVIK_TRY(v.cast(type_named(shape.columns[i].type).value_or(DataType::Text))));
  }
  return out;
}

// Runs the statements in order in a child context that shares the caller's transaction and clock
// but has its own arguments and identity. Only the last statement's result becomes the routine's;
// an empty body leaves `last` unset, which yields NULL or no rows.
SqlResult<RoutineOutput> run_sql_routine(ExecContext& ctx, const RoutineDef& def, const Principal& identity,
                                         std::vector<Value> args) {
  auto statements = TARVIK_TRY(parse_sql_statements(def.body));
  auto frame = std::make_shared<OuterFrame>();
  frame->names.routine = def.name;
  for (const auto& a : def.args)
    if (a.mode != ArgMode::Out) frame->names.args.push_back(a.name.value_or(""));
  ExecContext child(ctx.tx, Principal(identity), std::move(args), ctx.now_micros);
  child.outer_frame = frame;
  std::optional<StatementResult> last;
  SqlResult<void> failed;
  for (const auto& st : statements) {
    // A standard statement runs from its tree, never from a plan kept for the same text
    // outside the routine: here its names may be the routine's arguments.
    auto r = st.is_standard() ? run_sql_statement(child, *statement_tree(st)) : run_parsed_statement(child, st);
    if (!r) {
      failed = std::unexpected(r.error());
      break;
    }
    last = std::move(*r);
  }
  // Done before the error is looked at, so the caller absorbs the child's state when a statement
  // failed as well.
  ctx.absorb_child(child);
  if (!failed) return std::unexpected(failed.error());

  if (has_inout_args(def)) {
    // The last statement's first row gives the INOUT arguments' values, in order.
    std::vector<Value> first;
    if (last && !last->rows.empty()) first = std::move(last->rows[0]);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < def.args.size(); ++i)
      if (def.args[i].mode == ArgMode::InOut) order.push_back(i);
    // inout_row asks by position among all arguments, while the row holds only the INOUT ones, so
    // the position is turned into a rank. With arguments IN, INOUT, INOUT, `order` is {1, 2} and
    // argument 2 reads first[1]. A value the row lacks becomes NULL.
    auto value = [&](std::size_t arg) {
      std::size_t k = std::find(order.begin(), order.end(), arg) - order.begin();
      return k < first.size() ? first[k] : Value::null();
    };
    return RoutineOutput::of_rows(TARVIK_TRY(inout_row(def, value)));
  }
  switch (def.returns.kind) {
    case RoutineReturn::Kind::Void:
    case RoutineReturn::Kind::Trigger: return RoutineOutput::of_value(Value::null());
    case RoutineReturn::Kind::Scalar: {
      Value v;
      // No statement, no row or no column all leave `v` as it was made, without a value from the
      // body.
      if (last && !last->rows.empty() && !last->rows[0].empty()) v = std::move(last->rows[0][0]);
      return RoutineOutput::of_value(TARVIK_TRY(v.cast(def.returns.ty)));
    }
    default: break;
  }
  StatementResult out = routine_result_shape(def);
  if (last) {
    for (auto& row : last->rows) {
      out.rows.push_back(TARVIK_TRY(cast_row(std::move(row), out)));
      // A routine that does not return a set gives at most its first row, however many the last
      // statement produced.
      if (!returns_set(def.returns)) break;
    }
  }
  out.row_count = out.rows.size();
  return RoutineOutput::of_rows(std::move(out));
}

}  // namespace

// Tries each enumerator from 0 up to Geography, so a type placed after Geography in the enum would
// not be found here until the bound is moved.
std::optional<DataType> type_named(std::string_view name) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(DataType::Geography); ++i)
    if (type_name(static_cast<DataType>(i)) == name) return static_cast<DataType>(i);
  return std::nullopt;
}

// Only procedures count: a function with INOUT arguments gets false and returns by its declared
// return type.
bool has_inout_args(const RoutineDef& def) {
  return def.procedure && std::any_of(def.args.begin(), def.args.end(), [](const RoutineArg& a) { return a.mode == ArgMode::InOut; });
}

// Builds the single row a procedure hands back. `values` receives an index into def.args, not a
// rank among the INOUT arguments. An unnamed one is titled by its place among all arguments, so
// the second becomes column2.
SqlResult<StatementResult> inout_row(const RoutineDef& def, const std::function<Value(std::size_t)>& values) {
  StatementResult r;
  r.command = "SELECT";
  std::vector<Value> row;
  for (std::size_t i = 0; i < def.args.size(); ++i) {
    const RoutineArg& a = def.args[i];
    if (a.mode != ArgMode::InOut) continue;
    r.columns.push_back(StatementColumn{a.name.value_or("column" + std::to_string(i + 1)), std::string(type_name(a.type))});
    row.push_back(TARVIK_TRY(values(i).cast(a.type)));
  }
  r.rows.push_back(std::move(row));
  r.row_count = 1;
  return r;
}

// Writes a row in PostgreSQL's composite text form. NULL is written as nothing and an empty string
// as "", which keeps the two apart; quotes and backslashes are doubled inside quotes. The values
// 1, NULL, a"b and true give (1,,"a""b",t).
std::string composite_text(const std::vector<Value>& row) {
  std::string out = "(";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    const Value& v = row[i];
    if (v.is_null()) continue;
    std::string text = v.kind() == Value::Kind::Bool ? (v.as_bool() ? "t" : "f") : v.to_text();
    bool quote = text.empty() || text.find_first_of("\"\\(), \t\n\r\v\f") != std::string::npos;
    if (!quote) {
      out += text;
      continue;
    }
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out += c;
      out += c;
    }
    out += '"';
  }
  return out + ")";
}

// Void and trigger routines get no columns; a scalar or a set of scalars gets one, named after the
// routine.
StatementResult routine_result_shape(const RoutineDef& def) {
  StatementResult r;
  r.command = "SELECT";
  switch (def.returns.kind) {
    case RoutineReturn::Kind::Scalar:
    case RoutineReturn::Kind::SetOf:
      r.columns.push_back(StatementColumn{def.name, std::string(type_name(def.returns.ty))});
      break;
    case RoutineReturn::Kind::Table:
      for (const auto& [n, t] : def.returns.columns) r.columns.push_back(StatementColumn{n, std::string(type_name(t))});
      break;
    default: break;
  }
  return r;
}

SqlResult<RoutineOutput> call_routine(ExecContext& ctx, const RoutineDef& def, std::vector<Value> args,
                                      const TriggerCall* trigger) {
  // A routine with no EXECUTE list is open to everyone. The check looks at the caller's role,
  // before a definer's rights are taken on below.
  if (!ctx.principal.admin && !ctx.view_owner_rights && def.execute && !def.execute->contains(ctx.principal.role) &&
      !def.execute->contains("public"))
    return std::unexpected(SqlError::make(sqlstate::insufficient_privilege, "permission denied for function " + def.name));

  // The inputs are the arguments that are not OUT, in order; walked in place, as a call
  // is made once per row.
  std::size_t input_count = 0;
  for (const auto& a : def.args)
    if (a.mode != ArgMode::Out) ++input_count;
  if (args.size() > input_count)
    return std::unexpected(SqlError::make(
        sqlstate::undefined_function, "function " + def.name + " does not take " + std::to_string(args.size()) + " arguments"));
  std::size_t i = 0;
  for (const auto& a : def.args) {
    if (a.mode == ArgMode::Out) continue;
    // `i` is raised even when the argument was given, so past this line it is the 1-based position
    // arg_label expects. Each default is appended to `args`, which keeps the size in step: with
    // one argument given out of three, the second and third inputs are both filled.
    if (i++ < args.size()) continue;
    if (!a.default_sql)
      return std::unexpected(SqlError::make(sqlstate::undefined_function, "function " + def.name + " needs argument " + arg_label(a, i)));
    sql::Expr e = TARVIK_TRY(parse_expr_text(*a.default_sql));
    // A default may call routines, this one among them, so it counts as a level of calls.
    TARVIK_TRY(check_routine_depth());
    DepthScope evaluating_default(routine_depth);
    args.push_back(TARVIK_TRY(eval_const_expr(ctx, e)));
  }
  i = 0;
  for (const auto& a : def.args) {
    if (a.mode == ArgMode::Out) continue;
    Value& arg = args[i++];
    // Defaults pass through here too, so a default of another type is cast like a passed argument.
    if (plpgsql::cast_keeps(arg, a.type)) continue;
    auto cast = arg.cast(a.type);
    if (!cast)
      return std::unexpected(SqlError::make(cast.error().code, "argument " + a.name.value_or("?") + " of " +
                                                                   def.name + ": " + cast.error().message));
    arg = std::move(*cast);
  }

  // Tested after defaults and casts, so a default that evaluates to NULL also skips the body.
  // Without inputs STRICT has no effect.
  if (def.strict && input_count > 0 && std::any_of(args.begin(), args.end(), [](const Value& v) { return v.is_null(); })) {
    if (returns_set(def.returns) || def.returns.kind == RoutineReturn::Kind::Table)
      return RoutineOutput::of_rows(routine_result_shape(def));
    return RoutineOutput::of_value(Value::null());
  }

  TARVIK_TRY(check_routine_depth());
  DepthScope scope(routine_depth);

  // Only a definer's rights need a caller of their own; everyone else runs as the caller.
  std::optional<Principal> definer;
  if (def.security_definer) {
    definer.emplace(ctx.principal);
    definer->role = "admin";
    definer->admin = true;
  }
  // Refers to either the local copy or the caller's principal, so `definer` has to outlive the run
  // of the body.
  const Principal& identity = definer ? *definer : ctx.principal;
  if (def.language == "sql") return run_sql_routine(ctx, def, identity, std::move(args));
  return run_plpgsql_routine(ctx, def, identity, std::move(args), trigger);
}

SqlResult<StatementResult> execute_call(ExecContext& ctx, const sql::Call& st) {
  std::string name = TARVIK_TRY(resolve_relation_name(st.call.name));
  auto def = TARVIK_TRY(find_routine(ctx, name));
  if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_function, "procedure " + name + " does not exist"));
  if (!def->procedure)
    return std::unexpected(SqlError::make(
        sqlstate::wrong_object_type, name + " is not a procedure; call a function with SELECT " + name + "(\u2026)"));
  if (st.call.star || std::any_of(st.call.arg_names.begin(), st.call.arg_names.end(), [](const auto& n) { return n.has_value(); }))
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "named arguments are not supported"));
  std::vector<Value> args;
  for (const auto& a : st.call.args) {
    if (a.is<sql::Subquery>()) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "a subquery as arguments is not supported"));
    args.push_back(TARVIK_TRY(eval_const_expr(ctx, a)));
  }
  RoutineOutput out = TARVIK_TRY(call_routine(ctx, *def, std::move(args), nullptr));
  if (out.kind == RoutineOutput::Kind::Rows) {
    out.rows.command = "CALL";
    return std::move(out.rows);
  }
  // A procedure without INOUT arguments yields a plain value, which is dropped: CALL then answers
  // with no columns and no rows.
  StatementResult r;
  r.command = "CALL";
  return r;
}

// Wraps the text in a temporary procedure without arguments or an EXECUTE list, so it takes the
// same path as a stored one, depth guard included.
SqlResult<StatementResult> execute_do(ExecContext& ctx, std::string body) {
  RoutineDef def;
  def.name = "inline_code_block";
  def.procedure = true;
  def.language = "plpgsql";
  def.body = std::move(body);
  TARVIK_TRY(call_routine(ctx, def, {}, nullptr));
  // Reached only when the block succeeded; an error returns above, before the pending AFTER
  // triggers are fired.
  TARVIK_TRY(fire_pending_after_triggers(ctx));
  StatementResult r;
  r.command = "DO";
  return r;
}

SqlResult<void> feed_table_function_rows(ExecContext& ctx, const std::string& name, std::vector<Value> args,
                                         SetRowFeed& feed) {
  auto def = TARVIK_TRY(find_routine(ctx, name));
  // Stored routines are looked up first, so one that shares a name with a built-in set-returning
  // function is the one called.
  if (!def) return feed_set_returning_function(name, args, feed);
  if (def->procedure || def->returns.kind == RoutineReturn::Kind::Void ||
      def->returns.kind == RoutineReturn::Kind::Trigger)
    return std::unexpected(SqlError::make(sqlstate::wrong_object_type, name + " does not return rows"));
  RoutineOutput out = TARVIK_TRY(call_routine(ctx, *def, std::move(args), nullptr));
  if (out.kind == RoutineOutput::Kind::Rows) {
    // A function that returns one row and gave none (NULL) still stands for a row in FROM:
    // one of NULL in every column.
    if (out.rows.rows.empty() && def->returns.kind == RoutineReturn::Kind::Table && !def->returns.set)
      out.rows.rows.emplace_back(out.rows.columns.size());
    TARVIK_TRY(feed.columns(std::move(out.rows.columns)));
    for (auto& row : out.rows.rows)
      if (!TARVIK_TRY(feed.row(row))) break;
    return {};
  }
  // The column's type comes from the value itself, and a NULL, which carries no type, is presented
  // as text.
  TARVIK_TRY(feed.columns({StatementColumn{name, out.value.is_null() ? "text" : std::string(out.value.kind_name())}}));
  std::vector<Value> row;
  row.push_back(std::move(out.value));
  TARVIK_TRY(feed.row(row));
  return {};
}

}  // namespace tarvik::core
