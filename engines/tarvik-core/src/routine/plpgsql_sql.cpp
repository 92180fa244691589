// SQL inside PL/pgSQL. An embedded statement names variables where SQL allows an expression;
// each such name becomes a bind parameter carrying the variable's value, so a value is never
// spliced into SQL text. Dynamic SQL (EXECUTE) sees only its USING values.

#include "routine/plpgsql_state.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/walk.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::plpgsql {

namespace {

// Statements the engine reads itself: they run as written, never rewritten.
bool is_own_form(const sql::Statement& st) {
  if (st.is<sql::Do>() || st.is<sql::CreateTrigger>() || st.is<sql::RefreshMaterializedView>()) return true;
  // One node type covers functions and procedures, and only the procedure form counts here; a
  // plain CREATE FUNCTION goes through variable binding like other statements.
  if (auto* f = st.as<sql::CreateFunction>()) return f->is_procedure;
  return false;
}

std::string folded(const sql::Ident& i) { return ident_to_name(i); }

// Replaces every expression that names exactly one visible variable (or record field) by a
// parameter; a variable used several times is passed once. Gives the binding column of each
// parameter added, in order; they are numbered on from `first`.
std::vector<std::uint32_t> bind_plpgsql_variables(sql::Statement& st, const std::vector<ScopeColumn>& columns,
                                                  std::size_t first) {
  // The parameter number given to each column, with 0 for none yet. Real numbers start at `first`
  // + 1, so 0 can't clash with one.
  std::vector<int> numbers(columns.size(), 0);
  std::vector<std::uint32_t> taken;
  sql::rewrite(st, [&](sql::Expr& e) {
    auto* ref = e.as<sql::ColumnRef>();
    // Only `x` and `r.x` can name a variable or a record field; stars and longer names stay as
    // they are.
    if (!ref || ref->star || ref->parts.empty() || ref->parts.size() > 2) return sql::Walk::Continue;
    // An empty qualifier matches only columns with an empty relation, so a bare `x` never picks up
    // a record's field `x`.
    std::string qualifier = ref->parts.size() == 2 ? folded(ref->parts[0]) : "";
    std::string name = folded(ref->parts.back());
    std::size_t found = columns.size(), count = 0;
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].relation == qualifier && columns[i].name == name) {
        found = i;
        ++count;
      }
    // No match, or more than one, leaves the name in place for the SQL statement itself to
    // resolve.
    if (count != 1) return sql::Walk::Continue;
    if (numbers[found] == 0) {
      taken.push_back(static_cast<std::uint32_t>(found));
      // With `first` = 2, the first variable met becomes parameter 3 and the next new one 4; a
      // second use of the first finds 3 already noted and reuses it. The push above must come
      // first, since the number counts the entry just added.
      numbers[found] = static_cast<int>(first + taken.size());
    }
    e = sql::Expr(sql::Param{numbers[found]});
    return sql::Walk::Skip;
  });
  return taken;
}

// The variable (or record field) that the binding of `e` reads, when `e` names one.
std::optional<PlTarget> variable_named(const sql::Expr& e, const std::vector<ScopeColumn>& columns) {
  auto* ref = e.as<sql::ColumnRef>();
  if (!ref || ref->star || ref->parts.empty() || ref->parts.size() > 2) return std::nullopt;
  std::string qualifier = ref->parts.size() == 2 ? folded(ref->parts[0]) : "";
  std::string name = folded(ref->parts.back());
  const ScopeColumn* found = nullptr;
  for (const auto& c : columns)
    if (c.relation == qualifier && c.name == name) {
      // An ambiguous name is no variable, the same rule as in bind_plpgsql_variables. The two must
      // agree, or a CALL could write its output to something other than what it read its input
      // from.
      if (found) return std::nullopt;
      found = &c;
    }
  if (!found) return std::nullopt;
  // A bare name targets the whole variable; `r.total` gives the target `r` with the field `total`.
  if (found->relation.empty()) return PlTarget{found->name, std::nullopt};
  return PlTarget{found->relation, found->name};
}

// Where the INOUT outputs of a CALL go: the variable passed in each one's place, in the order
// of the procedure's arguments. None when the CALL has no outputs, or will fail anyway (no
// such procedure, named arguments, a name that is no variable): running it says why. An
// output whose argument is not a variable (a literal, an expression, a left-out default) is
// refused before the procedure runs, as PostgreSQL refuses it; so is a `$n`, which no
// statement here assigns.
SqlResult<std::optional<std::vector<PlTarget>>> call_outputs(PlState& s, const sql::Call& call,
                                                             const std::vector<ScopeColumn>& columns) {
  using Targets = std::optional<std::vector<PlTarget>>;
  if (call.call.star || std::any_of(call.call.arg_names.begin(), call.call.arg_names.end(),
                                    [](const auto& n) { return n.has_value(); }))
    return Targets{};
  auto name = resolve_relation_name(call.call.name);
  if (!name) return Targets{};
  auto def = TARVIK_TRY(find_routine(s.context, *name));
  if (!def || !def->procedure || !has_inout_args(*def)) return Targets{};
  std::vector<PlTarget> targets;
  std::size_t input = 0;
  for (std::size_t i = 0; i < def->args.size(); ++i) {
    const RoutineArg& a = def->args[i];
    if (a.mode == ArgMode::Out) continue;
    // `i` counts declared arguments, `at` only those the CALL passes, because OUT arguments are
    // skipped before this line. For (IN a, OUT b, INOUT c), c has i = 2 but at = 1, so its
    // expression is the second one given.
    const std::size_t at = input++;
    if (a.mode != ArgMode::InOut) continue;
    const sql::Expr* given = at < call.call.args.size() ? &call.call.args[at] : nullptr;
    if (auto target = given ? variable_named(*given, columns) : std::nullopt) {
      targets.push_back(std::move(*target));
      continue;
    }
    if (given && given->is<sql::ColumnRef>()) return Targets{};
    std::string parameter = a.name ? "\"" + *a.name + "\"" : std::to_string(i + 1);
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "procedure parameter " + parameter +
                                                                      " is an output parameter but corresponding "
                                                                      "argument is not writable"));
  }
  return Targets{std::move(targets)};
}

// Both run_sql and run_dynamic end here, so each successful statement refreshes the row count and
// FOUND. A failed one returns first and leaves both as they were.
SqlResult<StatementResult> finish(PlState& s, SqlResult<StatementResult> result) {
  if (!result) return result;
  s.last_row_count = static_cast<std::int64_t>(result->row_count);
  TARVIK_TRY(s.assign(PlTarget{"found", std::nullopt}, Value::boolean(result->row_count != 0)));
  return result;
}

// Evaluates the USING expressions from left to right; the first error ends it and the command is
// not run.
SqlResult<std::vector<Value>> using_values(PlState& s, const std::vector<std::string>& args) {
  std::vector<Value> out;
  for (const auto& a : args) out.push_back(TARVIK_TRY(s.eval(a)));
  return out;
}

// A null command becomes empty text here instead of the word for null, and run_dynamic then deals
// with it as blank text.
SqlResult<std::string> dynamic_text(PlState& s, const std::string& expr) {
  Value v = TARVIK_TRY(s.eval(expr));
  return v.is_null() ? std::string() : v.to_text();
}

}  // namespace

// Runs one statement in a context of its own that shares the transaction, identity and clock, with
// `bind` as its parameters. The result is held, not unwrapped, until absorb_child has run, so what
// the child gathered reaches the parent after a failure too.
SqlResult<StatementResult> PlState::run_in_child(std::vector<Value> bind,
                                                 const std::function<SqlResult<StatementResult>(ExecContext&)>& run) {
  ExecContext child(context.tx, identity, std::move(bind), context.now_micros);
  auto result = run(child);
  context.absorb_child(child);
  return result;
}

// Works in two cached steps: the text is parsed once, then a copy of the tree is bound once for
// each arrangement of variables. The bound tree holds parameter numbers only, so the values are
// collected afresh on each run and a loop can repeat a statement without parsing it again.
SqlResult<StatementResult> PlState::run_sql(const std::string& text) {
  auto known = code_.statements.find(text);
  if (known == code_.statements.end()) {
    auto parsed = sql::parse_statements(text);
    if (!parsed) return std::unexpected(parser_error_to_sql_error(parsed.error()));
    if (parsed->size() != 1)
      return std::unexpected(SqlError::make(sqlstate::syntax_error, "expected one SQL statement: " + std::to_string(parsed->size())));
    // The entry joins the cache only once it is complete; an early return on an error leaves
    // nothing behind, and the next run parses the text again.
    SqlCode entry;
    sql::Statement st = std::move(parsed->front());
    if (is_own_form(st)) {
      entry.own_form = TARVIK_TRY(parse_sql_statements(text));
    } else {
      // This changes the kept tree before bind_plpgsql_variables turns any names into parameters,
      // so each bound copy starts from the rewritten form.
      sql::rewrite(st, [](sql::Expr& e) {
        rewrite_tg_argv_subscript(e);
        return sql::Walk::Skip;
      });
      entry.tree = std::move(st);
    }
    known = code_.statements.emplace(text, std::move(entry)).first;
  }
  SqlCode& code = known->second;
  // The routine's own parameters come first, so `$1` in the text keeps its meaning and variables
  // are numbered after them.
  std::vector<Value> bind = params;
  if (code.own_form) {
    const ParsedStatement& own = code.own_form->front();
    return finish(*this, run_in_child(std::move(bind), [&](ExecContext& c) { return run_parsed_statement(c, own); }));
  }
  // The indices in a bound statement's `columns` point into the plan of the arrangement it was
  // made for. Reusing it under another arrangement could read the wrong variable, hence the match
  // on `arrangement` below.
  const BindingPlan& plan = binding_plan();
  auto hit = std::find_if(code.bound.begin(), code.bound.end(), [&](const SqlBound& b) { return b.arrangement == arrangement_; });
  if (hit == code.bound.end()) {
    SqlBound b;
    b.arrangement = arrangement_;
    // A copy is bound and the kept tree stays unbound, ready for another arrangement and for
    // call_outputs, which needs the names.
    b.tree = *code.tree;
    b.columns = bind_plpgsql_variables(b.tree, plan.columns, params.size());
    code.bound.push_back(std::move(b));
    hit = code.bound.end() - 1;
  }
  const SqlBound& bound = *hit;
  std::optional<std::vector<PlTarget>> outputs;
  // Reads the unbound tree, because in the bound one the variable names are already parameters. It
  // has to come before the run so that a CALL with an unwritable output changes nothing.
  if (auto* call = code.tree->as<sql::Call>()) outputs = TARVIK_TRY(call_outputs(*this, *call, plan.columns));
  bind.reserve(bind.size() + bound.columns.size());
  // The order must follow the numbering: with one routine parameter and columns {4, 2}, `$2` gets
  // source 4 and `$3` gets source 2.
  for (std::uint32_t i : bound.columns) bind.push_back(source_value(plan.sources[i]));
  auto result = run_in_child(std::move(bind), [&](ExecContext& c) { return run_sql_statement(c, bound.tree); });
  // The procedure's row holds its INOUT arguments as it left them, in the targets' order; a
  // procedure that did not run (STRICT, given a null) answers none and changes nothing.
  if (result && outputs && !result->rows.empty()) {
    const std::vector<Value>& row = result->rows.front();
    for (std::size_t k = 0; k < outputs->size() && k < row.size(); ++k) TARVIK_TRY(assign((*outputs)[k], row[k]));
  }
  return finish(*this, std::move(result));
}

// Nothing is cached here, so the text is parsed on each call. The USING values take the place of
// the routine's parameters: `$1` is the first USING value, not the routine's first argument.
SqlResult<StatementResult> PlState::run_dynamic(const std::string& text, std::vector<Value> using_values) {
  auto statements = parse_sql_statements(text);
  if (!statements || statements->size() != 1) {
    // The parser's own error is passed on only when the text holds more than whitespace; otherwise
    // the message below is given.
    if (!statements && text.find_first_not_of(" \t\r\n") != std::string::npos) return std::unexpected(statements.error());
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "EXECUTE runs one statement"));
  }
  return finish(*this, run_in_child(std::move(using_values),
                                    [&](ExecContext& c) { return run_parsed_statement(c, statements->front()); }));
}

// Without INTO the rows are dropped. Without STRICT the first row is stored and the others
// ignored, and no row at all is passed on as a null pointer. FOUND and the row count are already
// set by the time a STRICT check fails.
SqlResult<void> store_into(PlState& s, const std::optional<PlInto>& into, const StatementResult& result) {
  if (!into) return {};
  if (into->strict) {
    if (result.rows.empty()) return std::unexpected(SqlError::make(sqlstate::no_data_found, "query returned no rows"));
    if (result.rows.size() > 1) return std::unexpected(SqlError::make(sqlstate::too_many_rows, "query returned more than one row"));
  }
  return assign_row_to_targets(s, into->targets, result.columns, result.rows.empty() ? nullptr : &result.rows[0]);
}

SqlResult<void> assign_row_to_targets(PlState& s, const std::vector<PlTarget>& targets,
                                      const std::vector<StatementColumn>& columns, const std::vector<Value>* row) {
  // A lone target that is a whole record takes the entire row; any other list of targets is filled
  // by position further down.
  if (targets.size() == 1 && !targets[0].field) {
    if (PlVarEntry* e = s.lookup(targets[0].name); e && e->var.is_record) {
      PlVar& r = e->var;
      if (!row) {
        // No row leaves the record without fields, which differs from a record whose fields are
        // all null.
        r.fields.reset();
        s.fields_changed();
        return {};
      }
      Fields fields;
      // A record with no fixed columns takes its field names from the query, so its shape can
      // change from one assignment to the next.
      if (!r.columns) {
        for (std::size_t i = 0; i < columns.size() && i < row->size(); ++i) fields.emplace_back(columns[i].name, (*row)[i]);
      } else {
        // Fixed columns are matched by name and cast to their declared types. For columns (id,
        // qty) and a row with qty = 5 and note = 'x', qty becomes 5, id gets a default Value and
        // note is dropped. Where names repeat, the first wins.
        for (const auto& [name, type] : *r.columns) {
          Value v;
          for (std::size_t i = 0; i < columns.size() && i < row->size(); ++i)
            if (columns[i].name == name) {
              v = (*row)[i];
              break;
            }
          fields.emplace_back(name, TARVIK_TRY(v.cast(type)));
        }
      }
      // The new fields are built aside and put in only now, so a failed cast leaves the record as
      // it was.
      r.fields = std::move(fields);
      s.fields_changed();
      return {};
    }
  }
  // Missing values become null and surplus ones are ignored: one column holding 7 stored into a, b
  // gives a = 7 and b = null. An error stops the loop with earlier targets already changed.
  for (std::size_t i = 0; i < targets.size(); ++i)
    TARVIK_TRY(s.assign(targets[i], row && i < row->size() ? (*row)[i] : Value::null()));
  return {};
}

// Walks a result that was fully read before the loop began, so what the body does to the tables
// doesn't change which rows it visits.
SqlResult<PlFlow> for_each_row(PlState& s, const PlStmt& loop, const StatementResult& result) {
  // A single undeclared loop variable becomes a record with no fixed columns, which takes its
  // shape from the rows.
  if (loop.vars.size() == 1 && !s.lookup(loop.vars[0])) s.declare(loop.vars[0], PlVar::record(std::nullopt, nullptr));
  std::vector<PlTarget> targets;
  for (const auto& v : loop.vars) targets.push_back(PlTarget{v, std::nullopt});
  PlFlow outcome;
  bool ended_early = false;
  for (const auto& row : result.rows) {
    // Checked for each row, so that a long loop can be interrupted even when its body runs no
    // statement.
    TARVIK_TRY(check_interrupt());
    TARVIK_TRY(assign_row_to_targets(s, targets, result.columns, &row));
    PlFlow flow = TARVIK_TRY(run_nested(s, loop.body));
    // An EXIT or CONTINUE without a label belongs to the innermost loop; a labelled one only to
    // the loop with that label.
    const bool mine = !flow.label || flow.label == loop.label;
    if (flow.kind == FlowKind::Normal || (flow.kind == FlowKind::Continue && mine)) continue;
    ended_early = true;
    // An EXIT meant for this loop ends here and the default flow is returned. Anything else, such
    // as a RETURN or an EXIT naming an outer loop, is handed up for the enclosing code to act on.
    if (!(flow.kind == FlowKind::Exit && mine)) outcome = flow;
    break;
  }
  // Set after the loop because statements in the body overwrite FOUND; it ends up true when there
  // was at least one row, whatever the last of them did.
  TARVIK_TRY(s.assign(PlTarget{"found", std::nullopt}, Value::boolean(ended_early || !result.rows.empty())));
  return outcome;
}

// Appends to `s.rows` without ending the routine, so several RETURN QUERY statements add up;
// shape_output hands over the rows for a set-returning routine.
SqlResult<void> return_query_rows(PlState& s, const StatementResult& result) {
  std::vector<DataType> types;
  if (s.result_shape.kind == ShapeKind::SetOf) {
    types.push_back(s.result_shape.type);
  } else if (s.result_shape.kind == ShapeKind::Table) {
    for (const auto& c : s.result_shape.columns) types.push_back(c.second);
  } else {
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "RETURN QUERY is for set-returning functions"));
  }
  // The width is checked even when the query gave no rows. Columns are then matched by position,
  // their names not compared.
  if (result.columns.size() != types.size())
    return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "structure of query does not match function result type (" +
                                                       std::to_string(result.columns.size()) + " columns, not " +
                                                       std::to_string(types.size()) + ")"));
  for (const auto& row : result.rows) {
    std::vector<Value> out;
    for (std::size_t i = 0; i < types.size(); ++i) out.push_back(TARVIK_TRY(row[i].cast(types[i])));
    s.rows.push_back(std::move(out));
  }
  return {};
}

SqlResult<PlFlow> run_sql_statement_kind(PlState& s, const PlStmt& st) {
  using K = PlStmt::Kind;
  switch (st.kind) {
    case K::Sql: {
      StatementResult r = TARVIK_TRY(s.run_sql(st.text));
      TARVIK_TRY(store_into(s, st.into, r));
      return PlFlow{};
    }
    case K::Execute: {
      // The command text is evaluated before the USING values, and both before anything runs.
      std::string text = TARVIK_TRY(dynamic_text(s, st.text));
      StatementResult r = TARVIK_TRY(s.run_dynamic(text, TARVIK_TRY(using_values(s, st.using_args))));
      TARVIK_TRY(store_into(s, st.into, r));
      return PlFlow{};
    }
    case K::ReturnQuery:
      // The query goes through run_sql, so it sees the variables and sets FOUND like a plain
      // statement.
      TARVIK_TRY(return_query_rows(s, TARVIK_TRY(s.run_sql(st.text))));
      return PlFlow{};
    case K::ReturnQueryExecute: {
      std::string text = TARVIK_TRY(dynamic_text(s, st.text));
      TARVIK_TRY(return_query_rows(s, TARVIK_TRY(s.run_dynamic(text, TARVIK_TRY(using_values(s, st.using_args))))));
      return PlFlow{};
    }
    case K::Loop:
      if (st.loop == LoopKind::ForQuery) return for_each_row(s, st, TARVIK_TRY(s.run_sql(st.text)));
      if (st.loop == LoopKind::ForExecute) {
        std::string text = TARVIK_TRY(dynamic_text(s, st.text));
        return for_each_row(s, st, TARVIK_TRY(s.run_dynamic(text, TARVIK_TRY(using_values(s, st.using_args)))));
      }
      // Other loop kinds aren't run here and end in the internal error below, so a caller must
      // send only the two query loops.
      break;
    default: break;
  }
  return std::unexpected(SqlError::internal("statement kind without a runner"));
}

}  // namespace tarvik::core::plpgsql
