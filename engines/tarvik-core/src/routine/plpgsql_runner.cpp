// One call of a PL/pgSQL routine: the body parsed (once per process), the parameters and the
// special variables declared, the body run, and what it left turned into the routine's output.

#include "exec/context_callbacks.hpp"
#include "routine/plpgsql_state.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

using namespace plpgsql;

namespace {

ResultShape shape_of(const RoutineReturn& r) {
  ResultShape s;
  switch (r.kind) {
    case RoutineReturn::Kind::Void: s.kind = ShapeKind::Void; break;
    case RoutineReturn::Kind::Scalar: s.kind = ShapeKind::Scalar, s.type = r.ty; break;
    case RoutineReturn::Kind::SetOf: s.kind = ShapeKind::SetOf, s.type = r.ty; break;
    case RoutineReturn::Kind::Table: s.kind = ShapeKind::Table, s.columns = r.columns, s.set = r.set; break;
    case RoutineReturn::Kind::Trigger: s.kind = ShapeKind::Trigger; break;
  }
  return s;
}

PlVar trigger_record(const TriggerCall& t, const std::optional<std::vector<Value>>& row) {
  if (!row) return PlVar::record(std::nullopt, t.columns);
  Fields fields;
  for (std::size_t i = 0; i < t.columns.size() && i < row->size(); ++i) fields.emplace_back(t.columns[i].first, (*row)[i]);
  return PlVar::record(std::move(fields), t.columns);
}

void declare_trigger_variables(PlState& s, const TriggerCall& t) {
  s.declare("new", trigger_record(t, t.new_row));
  s.declare("old", trigger_record(t, t.old_row));
  auto text = [&](const char* name, const std::string& v) { s.declare(name, PlVar::scalar(std::nullopt, Value::text(v))); };
  text("tg_op", t.op);
  text("tg_name", t.trigger_name);
  text("tg_table_name", t.table_name);
  text("tg_relname", t.table_name);
  text("tg_table_schema", "public");
  text("tg_when", t.when);
  text("tg_level", t.level);
  s.declare("tg_nargs", PlVar::scalar(std::nullopt, Value::integer(static_cast<std::int64_t>(t.args.size()))));
  std::vector<JsonValue> argv;
  for (const auto& a : t.args) argv.emplace_back(a);
  s.declare("tg_argv", PlVar::scalar(std::nullopt, Value::json(JsonValue(std::move(argv)))));
}

Value variable_value(PlState& s, const std::string& name) {
  PlVarEntry* e = s.lookup(name);
  return e && !e->var.is_record ? e->var.value : Value::null();
}

SqlResult<RoutineOutput> shape_output(PlState& s, const RoutineDef& def, const TriggerCall* trigger) {
  switch (s.result_shape.kind) {
    case ShapeKind::Void: {
      if (!has_inout_args(def)) return RoutineOutput::of_value(Value::null());
      // A procedure answers its INOUT arguments as the body left them.
      // Procedures take no OUT arguments, so argument k is also $k+1.
      auto value = [&](std::size_t arg) {
        return variable_value(s, def.args[arg].name.value_or("$" + std::to_string(arg + 1)));
      };
      return RoutineOutput::of_rows(TARVIK_TRY(inout_row(def, value)));
    }
    case ShapeKind::Scalar: {
      Value v;
      if (s.return_value) {
        v = *s.return_value;
      } else {
        const RoutineArg* only = nullptr;
        int outs = 0;
        for (const auto& a : def.args)
          if (a.mode != ArgMode::In) ++outs, only = &a;
        if (outs != 1)
          return std::unexpected(SqlError::make(sqlstate::function_executed_no_return_statement, "control reached end of function " + def.name + " without RETURN"));
        if (only->name) v = variable_value(s, *only->name);
      }
      return RoutineOutput::of_value(TARVIK_TRY(v.cast(s.result_shape.type)));
    }
    case ShapeKind::SetOf: {
      StatementResult r = routine_result_shape(def);
      r.rows = std::move(s.rows);
      r.row_count = r.rows.size();
      return RoutineOutput::of_rows(std::move(r));
    }
    case ShapeKind::Table: {
      StatementResult r = routine_result_shape(def);
      if (s.result_shape.set) {
        r.rows = std::move(s.rows);
      } else {
        std::vector<Value> row;
        for (const auto& [name, type] : s.result_shape.columns) row.push_back(TARVIK_TRY(variable_value(s, name).cast(type)));
        r.rows.push_back(std::move(row));
      }
      r.row_count = r.rows.size();
      return RoutineOutput::of_rows(std::move(r));
    }
    case ShapeKind::Trigger: {
      if (!trigger) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "trigger functions can only be called as triggers"));
      RoutineOutput out;
      out.kind = RoutineOutput::Kind::TriggerRow;
      if (s.trigger_result == TriggerResult::NotReturned)
        return std::unexpected(SqlError::make(sqlstate::function_executed_no_return_statement, "control reached end of trigger procedure without RETURN"));
      if (s.trigger_result == TriggerResult::ReturnedRow) {
        std::vector<Value> row;
        for (const auto& [name, type] : trigger->columns) {
          Value v;
          for (const auto& [f, fv] : s.trigger_row)
            if (f == name) {
              v = fv;
              break;
            }
          row.push_back(TARVIK_TRY(v.cast(type)));
        }
        out.trigger_row = std::move(row);
      }
      return out;
    }
  }
  return RoutineOutput::of_value(Value::null());
}

// The routine's prepared code for this statement: kept in the calling context for the
// definition it was made from, so that a routine replaced or dropped meanwhile (which gives
// the context a new definition) starts afresh. A routine the context does not know (a DO
// block) prepares for this call alone.
SqlResult<std::shared_ptr<RoutineCode>> prepared_code(ExecContext& ctx, const RoutineDef& def) {
  auto known = ctx.routines.find(def.name);
  const bool cached = known != ctx.routines.end() && known->second.get() == &def;
  if (cached) {
    auto& slot = ctx.routine_code[def.name];
    if (slot && slot->def == known->second) return slot;
  }
  auto code = std::make_shared<RoutineCode>();
  code->body = TARVIK_TRY(parse_plpgsql_body(def.body));
  if (cached) {
    code->def = known->second;
    ctx.routine_code[def.name] = code;
  }
  return code;
}

}  // namespace

SqlResult<RoutineOutput> run_plpgsql_routine(ExecContext& ctx, const RoutineDef& def, const Principal& identity,
                                             std::vector<Value> args, const TriggerCall* trigger) {
  // Held here: a nested call may replace the context's entry while this one runs.
  std::shared_ptr<RoutineCode> code = TARVIK_TRY(prepared_code(ctx, def));
  ExecContext routine_ctx(ctx.tx, identity, std::vector<Value>(args), ctx.now_micros);
  SqlResult<RoutineOutput> outcome;
  {
    CurrentContextScope current(routine_ctx);
    PlState s(routine_ctx, identity, shape_of(def.returns), args, *code);
    std::size_t taken = 0;
    for (const auto& a : def.args) {
      Value v;
      if (a.mode != ArgMode::Out) {
        if (taken < args.size()) v = args[taken];
        ++taken;
        s.declare("$" + std::to_string(taken), PlVar::scalar(a.type, v));
      }
      if (a.name) s.declare(*a.name, PlVar::scalar(a.type, v));
    }
    if (s.result_shape.kind == ShapeKind::Table && s.result_shape.set)
      for (const auto& [name, type] : s.result_shape.columns)
        if (!s.lookup(name)) s.declare(name, PlVar::scalar(type, Value::null()));
    s.declare("found", PlVar::scalar(std::nullopt, Value::boolean(false)));
    if (trigger) declare_trigger_variables(s, *trigger);
    auto ran = run_block(s, *code->body);
    if (!ran) outcome = std::unexpected(ran.error());
    else outcome = shape_output(s, def, trigger);
  }
  ctx.absorb_child(routine_ctx);
  return outcome;
}

}  // namespace tarvik::core
