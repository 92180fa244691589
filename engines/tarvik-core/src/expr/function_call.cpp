// Function calls: window calls, aggregates, built-ins, folded constants and stored routines.

#include <algorithm>

#include "expr/call_signature.hpp"
#include "expr/compile_internal.hpp"
#include "expr/value_ops.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-sql/printer.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace ev;

// Arguments are compiled left to right, and the first error ends the work. The grouping scope
// passed in decides whether an aggregate inside an argument is accepted.
std::expected<std::vector<Expr>, SqlError> compile_call_args(const CompileScope& scope,
                                                             GroupingScope& grouping,
                                                             const std::vector<sql::Expr>& args) {
  std::vector<Expr> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (auto* c = a.as<sql::ColumnRef>(); c && c->star) {
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "* is only allowed in count(*)"));
    }
    out.push_back(TARVIK_TRY(compile_expr(scope, grouping, a)));
  }
  return out;
}

namespace {

bool is_ordered_set(AggregateKind k) {
  return k == AggregateKind::PercentileCont || k == AggregateKind::PercentileDisc ||
         k == AggregateKind::Mode;
}

// Builds the call without registering it; the callers store the result and hand out its slot.
// arg_grouping governs the arguments only: compile_function_call passes an empty scope, which
// refuses a nested aggregate, while compile_window_call passes the query's own, so sum(count(*))
// OVER () can take the inner count as a grouped value.
std::expected<AggregateCall, SqlError> compile_aggregate_call(const CompileScope& scope,
                                                              const sql::FunctionCall& call,
                                                              const std::string& name, bool distinct,
                                                              GroupingScope& arg_grouping) {
  bool star = call.star;
  // The star can come as a flag on the call or as a lone column reference without a qualifier;
  // both are brought to one form here. count(t.*) keeps star false and fails in compile_call_args.
  if (!star && call.args.size() == 1) {
    if (auto* c = call.args[0].as<sql::ColumnRef>(); c && c->star && c->parts.empty()) star = true;
  }
  auto kind = aggregate_kind(name, star);
  if (!kind) return std::unexpected(SqlError::make(sqlstate::syntax_error, "* is only allowed in count(*)"));
  bool ordered_set = is_ordered_set(*kind);
  if (ordered_set && !call.within_group) {
    return std::unexpected(SqlError::make(sqlstate::syntax_error, name + " needs WITHIN GROUP (ORDER BY \u2026)"));
  }
  if (!ordered_set && call.within_group) {
    return std::unexpected(
        SqlError::make(sqlstate::syntax_error, "WITHIN GROUP is only for ordered-set aggregates, not " + name));
  }
  AggregateCall agg;
  agg.kind = *kind;
  agg.distinct = distinct;
  if (!star) {
    auto args = compile_call_args(scope, arg_grouping, call.args);
    if (!args) return std::unexpected(nested_aggregate_error(std::move(args.error())));
    agg.args = std::move(*args);
  }
  // Counts only what stands in the parentheses: percentile_cont(0.5) has one argument, mode()
  // none, string_agg(x, ',') two. For count(*) both want and given are 0.
  std::size_t want = 1;
  if (*kind == AggregateKind::CountStar || *kind == AggregateKind::Mode) want = 0;
  if (*kind == AggregateKind::StringAgg || *kind == AggregateKind::JsonObjectAgg) want = 2;
  std::size_t given = star ? 0 : call.args.size();
  if (given != want) return std::unexpected(arity_error(name, given));
  // Sort keys and the filter are compiled against this empty scope even in a window call, so an
  // aggregate inside them is refused whatever arg_grouping allows.
  GroupingScope empty;
  if (ordered_set) {
    if (call.order_by.size() != 1) {
      return std::unexpected(SqlError::make(sqlstate::syntax_error, name + " orders by exactly one expression"));
    }
    auto keys = TARVIK_TRY(compile_sort_keys(scope, call.order_by, empty));
    // The inputs change places: for percentile_cont(0.5) WITHIN GROUP (ORDER BY x), direct_arg
    // becomes 0.5 and args becomes just x. The direct argument must be moved out before the clear,
    // and the key's expression copied before keys is moved into order. mode() has no direct
    // argument and skips the first step.
    if (!agg.args.empty()) agg.direct_arg = std::move(agg.args[0]);
    agg.args.clear();
    agg.args.push_back(keys[0].expr);
    agg.order = std::move(keys);
  } else {
    agg.order = TARVIK_TRY(compile_sort_keys(scope, call.order_by, empty));
  }
  if (call.filter) {
    auto f = compile_expr(scope, empty, **call.filter);
    if (!f) return std::unexpected(nested_aggregate_error(std::move(f.error())));
    agg.filter = std::move(*f);
  }
  return agg;
}

const sql::WindowSpec* find_window(const WindowRegistry& reg, const sql::Ident& name) {
  for (const auto& d : reg.definitions) {
    if (d.name && d.name->value == name.value) return &d;
  }
  return nullptr;
}

SqlError no_window(const sql::Ident& name) {
  return SqlError::make(sqlstate::undefined_object, "window \"" + name.value + "\" does not exist");
}

std::expected<sql::WindowSpec, SqlError> settle_window(const WindowRegistry& reg,
                                                       const sql::WindowSpec& over) {
  sql::WindowSpec window;
  // OVER w takes the named definition whole, frame included. A parenthesized window keeps its own
  // clauses and reaches a named one through base, where the frame check below applies.
  if (!over.parenthesized && over.name) {
    const sql::WindowSpec* d = find_window(reg, *over.name);
    if (!d) return std::unexpected(no_window(*over.name));
    window = *d;
  } else {
    window = over;
  }
  // Each round merges one base and then moves on to that base's own base. Definitions that refer
  // to each other would never run out of bases, so 32 links are followed and one more is reported
  // as an error.
  for (int round = 0; window.base; ++round) {
    if (round >= 32) {
      return std::unexpected(SqlError::make(sqlstate::windowing_error, "window definitions refer to each other in a loop"));
    }
    const sql::Ident base = *window.base;
    const sql::WindowSpec* d = find_window(reg, base);
    if (!d) return std::unexpected(no_window(base));
    if (!window.partition_by.empty()) {
      return std::unexpected(SqlError::make(
          sqlstate::windowing_error, "cannot override PARTITION BY clause of window \"" + base.value + "\""));
    }
    if (!window.order_by.empty() && !d->order_by.empty()) {
      return std::unexpected(SqlError::make(
          sqlstate::windowing_error, "cannot override ORDER BY clause of window \"" + base.value + "\""));
    }
    if (d->frame) {
      return std::unexpected(SqlError::make(
          sqlstate::windowing_error, "cannot copy window \"" + base.value + "\" because it has a frame clause"));
    }
    // With w1 AS (PARTITION BY a) and w2 AS (w1 ORDER BY b), a window based on w2 first takes
    // ORDER BY b and the base w1, then PARTITION BY a, and ends with no base. The checks above see
    // the merged state, so a w2 with its own PARTITION BY is refused in the next round.
    window.partition_by = d->partition_by;
    if (window.order_by.empty()) window.order_by = d->order_by;
    window.base = d->base;
  }
  return window;
}

// Settles the window, compiles the function and the window clauses, then registers the call and
// returns a slot for its result. Arguments, PARTITION BY and ORDER BY share the query's grouping
// scope, so rank() OVER (ORDER BY sum(x)) can be used in a grouped query.
std::expected<Expr, SqlError> compile_window_call(const CompileScope& scope, GroupingScope& grouping,
                                                  const sql::FunctionCall& call, const std::string& name) {
  if (!scope.windows) return std::unexpected(SqlError::make(sqlstate::windowing_error, "window functions are not allowed here"));
  WindowRegistry& reg = *scope.windows;
  sql::WindowSpec window = TARVIK_TRY(settle_window(reg, **call.over));
  // Taken before anything is compiled, because an inner window call adds itself to the same
  // registry. The comparison further down treats any growth as nesting.
  std::size_t calls_before = reg.calls.size();
  WindowCall wc;
  if (auto w = find_window_only(name)) {
    std::size_t n = call.args.size();
    if (call.star || static_cast<int>(n) < w->min_args || static_cast<int>(n) > w->max_args) {
      return std::unexpected(arity_error(name, call.star ? 1 : n));
    }
    if (call.filter || call.distinct || !call.order_by.empty()) {
      return std::unexpected(
          SqlError::make(sqlstate::syntax_error, "FILTER, DISTINCT and ORDER BY are not allowed in " + name + "()"));
    }
    wc.function.kind = w->kind;
    wc.function.args = TARVIK_TRY(compile_call_args(scope, grouping, call.args));
  } else {
    if (!aggregate_kind(name, false)) {
      return std::unexpected(SqlError::make(sqlstate::undefined_function, "function " + name + "() is not a window function"));
    }
    if (call.distinct) {
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "DISTINCT is not implemented for window functions"));
    }
    wc.function = TARVIK_TRY(compile_aggregate_call(scope, call, name, false, grouping));
  }
  for (const auto& p : window.partition_by) wc.partition_by.push_back(TARVIK_TRY(compile_expr(scope, grouping, p)));
  wc.order_by = TARVIK_TRY(compile_sort_keys(scope, window.order_by, grouping));
  if (window.frame) wc.frame = TARVIK_TRY(compile_window_frame(scope, *window.frame));
  if (reg.calls.size() != calls_before) {
    return std::unexpected(SqlError::make(sqlstate::windowing_error, "window function calls cannot be nested"));
  }
  // The index below is that of the entry just added: the first call gets WINDOW_SLOT_BASE + 0, the
  // second + 1. Entries must keep their positions, as the slots refer to them by index.
  reg.calls.push_back(std::move(wc));
  return Expr::of(ExprKind::Slot, WINDOW_SLOT_BASE + static_cast<std::uint32_t>(reg.calls.size() - 1));
}

// pg_cancel_backend(pid): stops the statement another session of the caller's database runs
// (its client hears 57014); false when no such session is there. The process id must be known
// when the statement is compiled, as a constant or a parameter.
std::expected<Expr, SqlError> compile_cancel_backend(const CompileScope& scope, const std::vector<sql::Expr>& args) {
  if (args.size() != 1) return std::unexpected(arity_error("pg_cancel_backend", args.size()));
  Expr first = TARVIK_TRY(compile_expr_ungrouped(scope, args[0]));
  Value pid;
  if (first.kind == ExprKind::Const) {
    pid = first.value;
  } else if (first.kind == ExprKind::Param) {
    pid = scope.params[first.index];
  } else {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "pg_cancel_backend needs a constant process id"));
  }
  if (pid.is_null()) return Expr::constant(vnull());
  auto n = TARVIK_TRY(pid.cast(DataType::Int));
  const auto& session = *scope.principal.session;
  // The request is made here, during compilation, so it happens once however many rows the
  // statement yields. The range is tested before narrowing to 32 bits: 4294967297 would otherwise
  // become 1 and name a different process. A session without a cancel callback gives false.
  const bool done = n.as_int() > 0 && n.as_int() <= 2147483647 && session.cancel_backend &&
                    session.cancel_backend(static_cast<std::int32_t>(n.as_int()));
  return Expr::constant(Value::boolean(done));
}

// current_setting(name [, missing_ok]): what SHOW answers for the name, in any case. An unknown
// name fails unless missing_ok, which makes it NULL; a NULL argument gives NULL, as the
// function is strict. Both arguments must be known when the statement is compiled.
std::expected<Expr, SqlError> compile_current_setting(const CompileScope& scope,
                                                      const std::vector<sql::Expr>& args) {
  if (args.empty()) return std::unexpected(SqlError::make(sqlstate::undefined_function, "current_setting takes a setting name"));
  if (args.size() > 2) return std::unexpected(arity_error("current_setting", args.size()));
  if (auto* c = args[0].as<sql::ColumnRef>(); c && c->star) {
    return std::unexpected(SqlError::make(sqlstate::undefined_function, "current_setting takes a setting name"));
  }
  // Gives the value of an argument that compiles to a constant or a parameter and refuses other
  // expressions, because the setting is looked up now, when there is no row to evaluate a column
  // against.
  auto known = [&](const sql::Expr& arg) -> std::expected<Value, SqlError> {
    Expr e = TARVIK_TRY(compile_expr_ungrouped(scope, arg));
    if (e.kind == ExprKind::Const) return e.value;
    if (e.kind == ExprKind::Param) return scope.params[e.index];
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "current_setting needs a constant name"));
  };
  Value first = TARVIK_TRY(known(args[0]));
  // Returns before the second argument is compiled, so current_setting(NULL, x) gives NULL
  // whatever x is.
  if (first.is_null()) return Expr::constant(vnull());
  if (kind(first) != VK::Text)
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "current_setting needs a text name"));
  bool missing_ok = false;
  if (args.size() == 2) {
    Value second = TARVIK_TRY(known(args[1]));
    if (second.is_null()) return Expr::constant(vnull());
    missing_ok = get_bool(TARVIK_TRY(second.cast(DataType::Bool)));
  }
  const std::string& name = get_text(first);
  if (auto v = setting_value(scope.principal, scope.transaction_read_only, ascii_lower_text(name)))
    return Expr::constant(std::move(*v));
  if (missing_ok) return Expr::constant(vnull());
  return std::unexpected(SqlError::make(sqlstate::undefined_object, "unrecognized configuration parameter \"" + name + "\""));
}

// The functions whose value is fixed for the statement, called without arguments.
std::optional<Value> folded_constant(const CompileScope& scope, std::string_view name) {
  if (name == "now" || name == "current_timestamp" || name == "statement_timestamp" ||
      name == "transaction_timestamp") {
    return vts(scope.statement_time);
  }
  if (name == "clock_timestamp") return vts(now_micros());
  if (name == "current_date") {
    constexpr std::int64_t day = 86'400'000'000;
    std::int64_t d = scope.statement_time / day;
    // Division truncates toward zero, so times before day zero need one day less: for -1
    // microsecond d is 0 and the remainder -1, which gives day -1. An exact multiple such as
    // -86400000000 has remainder 0 and stays at -1.
    if (scope.statement_time % day < 0) --d;
    return vdate(static_cast<std::int32_t>(d));
  }
  if (name == "current_user" || name == "current_role" || name == "session_user") {
    return vtext(scope.principal.role);
  }
  if (name == "current_schema") return vtext("public");
  if (name == "current_database" || name == "current_catalog") return vtext("tarvik");
  if (name == "version") return vtext("PostgreSQL 16.0 (Tarvik " + std::string(TARVIK_RELEASE) + ")");
  // builtin_setting knows both names used here, so the dereferenced optional is filled; a
  // principal without a tenant or user id gets a default Value inside it.
  if (name == "current_tenant") return *builtin_setting(scope.principal, "tarvik.tenant");
  if (name == "current_user_id") return *builtin_setting(scope.principal, "tarvik.user_id");
  if (name == "pg_backend_pid") return Value::integer(scope.principal.session->backend_pid);
  // Clients that choose a server by its role (libpq's target_session_attrs) ask this.
  if (name == "pg_is_in_recovery") return Value::boolean(scope.on_replica);
  return std::nullopt;
}

// A set-returning function, built in or stored, called where one value is wanted.
SqlError set_function_in_select(const std::string& name) {
  return SqlError::make(sqlstate::feature_not_supported,
                        "set-returning function " + name + "() belongs in FROM: SELECT * FROM " + name + "(\u2026)");
}

}  // namespace

bool is_engine_function(std::string_view name) {
  // Lists the names folded_constant answers, plus current_setting and pg_cancel_backend, which
  // have compile steps of their own. Nothing ties the lists together: a name added to
  // folded_constant has to be added here too.
  static constexpr std::string_view kFolded[] = {
      "now",          "current_timestamp", "statement_timestamp", "transaction_timestamp", "clock_timestamp",
      "current_date", "current_user",      "current_role",        "session_user",          "current_schema",
      "current_database", "current_catalog", "version",           "current_tenant",        "current_user_id",
      "current_setting", "pg_backend_pid", "pg_cancel_backend", "pg_is_in_recovery",
  };
  if (std::find(std::begin(kFolded), std::end(kFolded), name) != std::end(kFolded)) return true;
  if (find_builtin(name) || find_window_only(name) || aggregate_kind(name, false) || aggregate_kind(name, true))
    return true;
  if (is_builtin_set_function(name)) return true;
  const auto& geo = geo_services();
  return geo.function_code && geo.function_code(name).has_value();
}

// True only for a plain call of a built-in with a fitting number of arguments, except for the
// three ids ruled out at the end. The arguments themselves are not examined: round(random())
// passes, so a caller that needs the whole expression to be repeatable must check them separately.
// now() gives false, as find_builtin does not know it.
bool repeatable_builtin_call(const sql::FunctionCall& call) {
  if (call.star || call.distinct || call.variadic || !call.order_by.empty() || call.within_group || call.filter ||
      call.over)
    return false;
  for (const auto& n : call.arg_names)
    if (n) return false;
  auto name = resolve_relation_name(call.name);
  if (!name) return false;
  auto b = find_builtin(*name);
  if (!b || static_cast<int>(call.args.size()) < b->min_args ||
      (b->max_args >= 0 && static_cast<int>(call.args.size()) > b->max_args))
    return false;
  return b->id != Builtin::Random && b->id != Builtin::GenRandomUuid && b->id != Builtin::PgTriggerDepth;
}

// Tries the meanings of a name in a fixed order: window call, aggregate, folded constant, the two
// functions with their own compile step, built-in, spatial function, stored routine. A built-in
// match returns or fails at once, so a stored routine of the same name is not reached. Ordinary
// functions hand the grouping scope down to their arguments, so round(sum(x)) registers the sum
// there.
std::expected<Expr, SqlError> compile_function_call(const CompileScope& scope, GroupingScope& grouping,
                                                    const sql::Expr& whole, const sql::FunctionCall& call) {
  std::string name = TARVIK_TRY(resolve_relation_name(call.name));
  if (call.variadic) {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "function clauses are not supported: VARIADIC"));
  }
  for (const auto& n : call.arg_names) {
    if (n) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "named function arguments are not supported"));
  }
  // OVER is looked at before the aggregate test; otherwise sum(x) OVER (...) would be registered
  // as a grouping aggregate.
  if (call.over) return compile_window_call(scope, grouping, call, name);
  // st_union and st_collect have two meanings: with one argument they are aggregates, with two
  // they go on to the lookups below.
  bool two_args = call.args.size() == 2 && !call.star;
  if (aggregate_kind(name, false) && !((name == "st_union" || name == "st_collect") && two_args)) {
    if (!grouping.active()) {
      return std::unexpected(SqlError::make(sqlstate::grouping_error, "aggregate functions are not allowed here"));
    }
    GroupingScope empty;
    AggregateCall agg = TARVIK_TRY(compile_aggregate_call(scope, call, name, call.distinct, empty));
    grouping.aggregates->push_back(std::move(agg));
    // The slot follows from the aggregate's position: with three already stored, the new one gets
    // aggregate_slot_base + 3. Equal aggregates are not merged here; each call adds an entry.
    return Expr::of(ExprKind::Slot,
                    grouping.aggregate_slot_base + static_cast<std::uint32_t>(grouping.aggregates->size() - 1));
  }
  if (call.filter || call.within_group || !call.order_by.empty()) {
    return std::unexpected(SqlError::make(
        sqlstate::syntax_error, "FILTER, WITHIN GROUP and ORDER BY are only allowed in aggregate calls: " + sql::to_sql(whole)));
  }
  // A star counts as one argument, which keeps now(*) away from the folded constants and lets
  // lower(*) pass the arity test and get the more exact star error.
  std::size_t argc = call.star ? 1 : call.args.size();
  if (argc == 0) {
    if (auto v = folded_constant(scope, name)) return Expr::constant(std::move(*v));
  }
  if (name == "current_setting") return compile_current_setting(scope, call.args);
  if (name == "pg_cancel_backend") return compile_cancel_backend(scope, call.args);
  if (auto b = find_builtin(name)) {
    if (static_cast<int>(argc) < b->min_args || (b->max_args >= 0 && static_cast<int>(argc) > b->max_args)) {
      return std::unexpected(arity_error(name, argc));
    }
    if (call.star) return std::unexpected(SqlError::make(sqlstate::syntax_error, "* is only allowed in count(*)"));
    auto args = TARVIK_TRY(compile_call_args(scope, grouping, call.args));
    return Expr::call(b->id, std::move(args), b->variant);
  }
  if (const auto& geo = geo_services(); geo.function_code) {
    if (auto f = geo.function_code(name)) {
      if (static_cast<int>(argc) < f->min_args || static_cast<int>(argc) > f->max_args) {
        return std::unexpected(arity_error(name, argc));
      }
      if (call.star) return std::unexpected(SqlError::make(sqlstate::syntax_error, "* is only allowed in count(*)"));
      auto args = TARVIK_TRY(compile_call_args(scope, grouping, call.args));
      return Expr::call(Builtin::SpatialFamily, std::move(args), f->code);
    }
  }
  // An error from the lookup is passed on, while an empty result means no such routine. As the
  // built-in set functions are tested only after that, a stored routine wins over one of the same
  // name.
  auto routine = TARVIK_TRY(find_routine_via_callbacks(name));
  if (!routine && is_builtin_set_function(name)) return std::unexpected(set_function_in_select(name));
  if (!routine) {
    // The arguments are compiled first, as their errors come before the call's.
    auto args = TARVIK_TRY(compile_call_args(scope, grouping, call.args));
    return std::unexpected(undefined_function_error(name, call.args, args, scope.columns));
  }
  if (routine->is_procedure) {
    return std::unexpected(SqlError::make(sqlstate::wrong_object_type, name + " is a procedure; use CALL " + name + "(\u2026)"));
  }
  if (routine->returns_trigger) {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "trigger functions can only be called as triggers"));
  }
  if (routine->returns_set) return std::unexpected(set_function_in_select(name));
  // A missing argument is named by the call itself, which knows the routine's defaults.
  if (argc > routine->max_args) return std::unexpected(arity_error(name, argc));
  Expr e;
  e.kind = ExprKind::UserCall;
  e.name = name;
  e.children = TARVIK_TRY(compile_call_args(scope, grouping, call.args));
  return e;
}

}  // namespace tarvik::core
