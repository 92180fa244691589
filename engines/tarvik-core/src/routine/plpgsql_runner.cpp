// One call of a PL/pgSQL routine: the body parsed (once per process), the parameters and the
// special variables declared, the body run, and what it left turned into the routine's output.

#include <algorithm>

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

PlVar trigger_record(const TriggerCall& t, const std::shared_ptr<const Columns>& columns,
                     const std::optional<std::vector<Value>>& row) {
  if (!row) return PlVar::record(std::nullopt, columns);
  Fields fields;
  fields.reserve(std::min(t.columns.size(), row->size()));
  for (std::size_t i = 0; i < t.columns.size() && i < row->size(); ++i) fields.emplace_back(t.columns[i].first, (*row)[i]);
  return PlVar::record(std::move(fields), columns);
}

std::optional<std::size_t> row_size(const std::optional<std::vector<Value>>& row) {
  return row ? std::optional(row->size()) : std::nullopt;
}

bool fits(const TriggerPrototype& p, const TriggerCall& t, std::uint32_t from) {
  return p.from == from && p.new_size == row_size(t.new_row) && p.old_size == row_size(t.old_row) &&
         p.op == t.op && p.trigger_name == t.trigger_name && p.table_name == t.table_name && p.when == t.when &&
         p.level == t.level && p.args == t.args && p.columns == t.columns;
}

// NEW, OLD and the tg_ variables. The rows of one statement fire with the same event, so
// what they declare is made once and copied, each row's values put into NEW and OLD.
void declare_trigger_variables(PlState& s, const TriggerCall& t, std::optional<TriggerPrototype>& kept) {
  auto& scope = s.scopes.back();
  const std::size_t first = scope.size();
  if (kept && fits(*kept, t, s.arrangement())) {
    s.declare_all(kept->entries, kept->to);
    auto fill = [](PlVar& record, const std::optional<std::vector<Value>>& row) {
      if (!row) return;
      Fields& fields = *record.fields;
      for (std::size_t i = 0; i < fields.size(); ++i) fields[i].second = (*row)[i];
    };
    fill(scope[first].var, t.new_row);
    fill(scope[first + 1].var, t.old_row);
    return;
  }
  const std::uint32_t from = s.arrangement();
  auto columns = std::make_shared<const Columns>(t.columns);
  s.declare("new", trigger_record(t, columns, t.new_row));
  s.declare("old", trigger_record(t, columns, t.old_row));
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
  // A name declared again (an argument of the same name) moved an entry: no copy then.
  constexpr std::size_t kDeclared = 11;
  if (scope.size() != first + kDeclared || scope[first].name != "new") {
    kept.reset();
    return;
  }
  TriggerPrototype p;
  p.columns = t.columns;
  p.op = t.op;
  p.trigger_name = t.trigger_name;
  p.table_name = t.table_name;
  p.when = t.when;
  p.level = t.level;
  p.args = t.args;
  p.new_size = row_size(t.new_row);
  p.old_size = row_size(t.old_row);
  p.from = from;
  p.to = s.arrangement();
  p.entries.assign(scope.begin() + static_cast<std::ptrdiff_t>(first), scope.end());
  for (std::size_t i = 0; i < 2; ++i)
    if (auto& fields = p.entries[i].var.fields)
      for (auto& f : *fields) f.second = Value::null();
  kept = std::move(p);
}

// The arguments ($n and their names), the output columns of a set-returning TABLE function
// and FOUND. Every call declares the same names, so the entries are made once and copied,
// each call's inputs put in.
void declare_parameters(PlState& s, const RoutineDef& def, const std::vector<Value>& inputs,
                        std::optional<CallPrototype>& kept) {
  auto& scope = s.scopes.back();
  if (kept && kept->inputs == inputs.size() && s.parameters_left()) {
    for (std::size_t i = 0; i < scope.size(); ++i) {
      const auto k = kept->input_of[i];
      scope[i].var.value = k ? inputs[*k] : kept->entries[i].var.value;
    }
    s.declare_all({}, kept->to);
    return;
  }
  if (s.parameters_left()) scope.clear();
  if (kept && kept->inputs == inputs.size() && s.arrangement() == 0 && scope.empty()) {
    s.declare_all(kept->entries, kept->to);
    for (std::size_t i = 0; i < scope.size(); ++i)
      if (const auto k = kept->input_of[i]) scope[i].var.value = inputs[*k];
    return;
  }
  // Which input each name took its value from; a later declaration of a name replaces it.
  std::vector<std::pair<std::string, std::optional<std::size_t>>> sources;
  auto note = [&](const std::string& name, std::optional<std::size_t> input) {
    std::erase_if(sources, [&](const auto& p) { return p.first == name; });
    sources.emplace_back(name, input);
  };
  std::size_t taken = 0;
  for (const auto& a : def.args) {
    Value v;
    std::optional<std::size_t> input;
    if (a.mode != ArgMode::Out) {
      if (taken < inputs.size()) v = inputs[taken], input = taken;
      ++taken;
      std::string dollar(1, '$');
      dollar += std::to_string(taken);
      note(dollar, input);
      s.declare(std::move(dollar), PlVar::scalar(a.type, v));
    }
    if (a.name) {
      note(*a.name, input);
      s.declare(*a.name, PlVar::scalar(a.type, v));
    }
  }
  if (s.result_shape.kind == ShapeKind::Table && s.result_shape.set)
    for (const auto& [name, type] : s.result_shape.columns)
      if (!s.lookup(name)) {
        note(name, std::nullopt);
        s.declare(name, PlVar::scalar(type, Value::null()));
      }
  note("found", std::nullopt);
  s.declare("found", PlVar::scalar(std::nullopt, Value::boolean(false)));
  CallPrototype p;
  p.inputs = inputs.size();
  p.entries = scope;
  for (auto& e : p.entries) {
    std::optional<std::size_t> input;
    for (const auto& [name, k] : sources)
      if (name == e.name) input = k;
    if (input) e.var.value = Value::null();  // each call's own
    p.input_of.push_back(input);
  }
  p.to = s.arrangement();
  kept = std::move(p);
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
        v = std::move(*s.return_value);
      } else {
        const RoutineArg* only = nullptr;
        int outs = 0;
        for (const auto& a : def.args)
          if (a.mode != ArgMode::In) ++outs, only = &a;
        if (outs != 1)
          return std::unexpected(SqlError::make(sqlstate::function_executed_no_return_statement, "control reached end of function " + def.name + " without RETURN"));
        if (only->name) v = variable_value(s, *only->name);
      }
      // Made in place: a routine output is large to move, and a call is made once per row.
      SqlResult<RoutineOutput> out(std::in_place);
      out->value = TARVIK_TRY(cast_taken(std::move(v), s.result_shape.type));
      return out;
    }
    case ShapeKind::SetOf: {
      StatementResult r = routine_result_shape(def);
      r.rows = std::move(s.rows);
      r.row_count = r.rows.size();
      return RoutineOutput::of_rows(std::move(r));
    }
    case ShapeKind::Table: {
      StatementResult r = routine_result_shape(def);
      const auto& columns = s.result_shape.columns;
      const bool out_args =
          std::any_of(def.args.begin(), def.args.end(), [](const RoutineArg& a) { return a.mode != ArgMode::In; });
      if (s.result_shape.set) {
        r.rows = std::move(s.rows);
      } else if (out_args) {
        std::vector<Value> row;
        for (const auto& [name, type] : columns) row.push_back(TARVIK_TRY(variable_value(s, name).cast(type)));
        r.rows.push_back(std::move(row));
      } else if (!s.returned_row) {
        return std::unexpected(SqlError::make(sqlstate::function_executed_no_return_statement,
                                              "control reached end of function " + def.name + " without RETURN"));
      } else if (auto& fields = s.returned_row->fields) {
        // A NULL record is no row, which callers read as NULL in every field.
        if (s.returned_row->by_position && fields->size() != columns.size())
          return std::unexpected(SqlError::make(
              sqlstate::datatype_mismatch, "returned record type does not match expected record type: " +
                                               std::to_string(fields->size()) + " columns returned, " +
                                               std::to_string(columns.size()) + " expected"));
        std::vector<Value> row;
        row.reserve(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
          Value* v = nullptr;
          if (s.returned_row->by_position) v = &(*fields)[i].second;
          for (std::size_t k = 0; !v && k < fields->size(); ++k)
            if ((*fields)[k].first == columns[i].first) v = &(*fields)[k].second;
          row.push_back(v ? TARVIK_TRY(cast_taken(std::move(*v), columns[i].second)) : Value::null());
        }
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
        row.reserve(trigger->columns.size());
        // Each column takes the first field of its name; the names of a table's columns
        // differ, so no field is taken twice. The record returned is most often NEW itself,
        // its fields the columns in order.
        Fields& fields = s.trigger_row;
        const auto& columns = trigger->columns;
        const bool in_order = fields.size() == columns.size() &&
                              std::equal(fields.begin(), fields.end(), columns.begin(),
                                         [](const auto& f, const auto& c) { return f.first == c.first; });
        for (std::size_t i = 0; i < columns.size(); ++i) {
          const auto& [name, type] = columns[i];
          Value* v = in_order ? &fields[i].second : nullptr;
          for (std::size_t k = 0; !v && k < fields.size(); ++k)
            if (fields[k].first == name) v = &fields[k].second;
          row.push_back(v ? TARVIK_TRY(cast_taken(std::move(*v), type)) : Value::null());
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
  // Code made from this very definition: the code holds it, so no other definition can
  // have its address meanwhile.
  if (auto kept = ctx.routine_code.find(def.name); kept != ctx.routine_code.end() && kept->second &&
                                                   kept->second->def.get() == &def)
    return kept->second;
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
  ExecContext routine_ctx(ctx.tx, identity, std::move(args), ctx.now_micros);
  const std::vector<Value>& inputs = routine_ctx.params;
  SqlResult<RoutineOutput> outcome = [&]() -> SqlResult<RoutineOutput> {
    CurrentContextScope current(routine_ctx);
    PlState s(routine_ctx, identity, shape_of(def.returns), inputs, *code);
    declare_parameters(s, def, inputs, code->call);
    if (trigger) declare_trigger_variables(s, *trigger, code->trigger);
    auto ran = run_block(s, *code->body);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return shape_output(s, def, trigger);
  }();
  ctx.absorb_child(routine_ctx);
  return outcome;
}

}  // namespace tarvik::core
