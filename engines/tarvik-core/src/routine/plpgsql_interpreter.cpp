// The PL/pgSQL interpreter: variables and scopes, expression evaluation over the visible
// variables, blocks, and the control statements. Statements that run SQL, exception blocks,
// RAISE and GET DIAGNOSTICS have files of their own.

#include <atomic>

#include "routine/plpgsql_state.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-sql/walk.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::plpgsql {

namespace {

// The limit counts the runs of one execution of a loop statement; a loop entered again starts from
// zero.
constexpr std::int64_t kMaxLoopRuns = 100'000'000;

SqlError loop_guard() { return SqlError::make(sqlstate::program_limit_exceeded, "a loop ran more than 100,000,000 times"); }

// Each run of a loop body looks at the statement's interrupt: a loop that runs no SQL would
// otherwise outlast the statement timeout and a cancel, holding its transaction meanwhile.
SqlResult<void> next_run(std::int64_t& runs) {
  // The count is raised before the test, so run 100,000,000 is still allowed and the next one is
  // refused.
  if (++runs > kMaxLoopRuns) return std::unexpected(loop_guard());
  return check_interrupt();
}

// Lets the text after RETURN be compared with variable names and with "null". Only ASCII letters
// are lowered, and text made of blanks alone becomes empty.
std::string trimmed_lower(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string out(s.substr(a, b - a));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

JsonValue record_json(const Fields& fields) {
  JsonObject o;
  for (const auto& [k, v] : fields) o.set(k, v.to_json());
  return JsonValue(std::move(o));
}

// A scope pushed for the life of a construct and popped however it ends.
class ScopeGuard {
 public:
  // The depth is noted before the push, so the destructor removes this scope together with
  // whatever is still above it, also when TARVIK_TRY leaves early.
  explicit ScopeGuard(PlState& s) : s_(s), depth_(s.scopes.size()) { s_.push_scope(); }
  ~ScopeGuard() { s_.pop_scopes(depth_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  PlState& s_;
  std::size_t depth_;
};

// What a loop does after one run of its body: go on, or end with this outcome.
std::optional<PlFlow> after_body(const PlFlow& flow, const std::optional<std::string>& label) {
  // A jump without a label belongs to the nearest loop. One with a label belongs to this loop only
  // if the labels are equal; otherwise the flow is handed on unchanged for an outer loop or block
  // to claim.
  auto mine = [&] { return !flow.label || flow.label == label; };
  switch (flow.kind) {
    case FlowKind::Normal: return std::nullopt;
    case FlowKind::Continue:
      if (mine()) return std::nullopt;
      return flow;
    case FlowKind::Exit:
      // The jump is used up here: a Normal flow ends the loop and lets the statements after it
      // run.
      if (mine()) return PlFlow{};
      return flow;
    case FlowKind::Return: return flow;
  }
  return flow;
}

// Also used for the BY value, so a null step is refused with the same message as a null bound.
SqlResult<std::int64_t> for_bound(PlState& s, const std::string& text) {
  Value v = TARVIK_TRY(cast_taken(TARVIK_TRY(s.eval_at(text)), DataType::Int));
  if (v.is_null()) return std::unexpected(SqlError::make(sqlstate::not_null_violation, "lower and upper bounds of a FOR loop cannot be null"));
  return v.as_int();
}

// The bounds and the step are evaluated once, before the loop variable exists. A bound that uses
// the same name therefore reads the outer variable, and changes made by the body do not move the
// end.
SqlResult<PlFlow> run_for_range(PlState& s, const PlStmt& st) {
  std::int64_t low = TARVIK_TRY(for_bound(s, st.low));
  std::int64_t high = TARVIK_TRY(for_bound(s, st.high));
  std::int64_t step = st.step ? TARVIK_TRY(for_bound(s, *st.step)) : 1;
  if (step < 1) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "BY value of FOR loop must be greater than zero"));
  // For REVERSE the first bound is the upper one: 5..1 runs downwards, while 1..5 runs not at all.
  // Equal bounds give one run either way.
  if (st.reverse ? low < high : high < low) return PlFlow{};
  std::int64_t runs = 0;
  // Each run starts from a scope holding the loop variable alone; the scope is kept between
  // runs, so that the variables' arrangement, and what the body's expressions compiled
  // against, stays the same.
  ScopeGuard scope(s);
  // Taken after the push, so this depth includes the loop's own scope, and the scope at the back
  // is that one as long as the depth is unchanged.
  const std::size_t depth = s.scopes.size();
  // The position is kept apart from the variable. The variable is set from it before each run, so
  // an assignment in the body does not change the course of the loop.
  for (std::int64_t current = low;;) {
    TARVIK_TRY(next_run(runs));
    auto& own = s.scopes.back();
    // True on the first run, when the scope is still empty, and later if the body left the scope
    // with other entries. The scope is then dropped and built again; otherwise it is reused as it
    // stands.
    if (s.scopes.size() != depth || own.size() != 1 || own.front().name != st.vars[0]) {
      s.pop_scopes(depth - 1);
      s.push_scope();
      s.declare(st.vars[0], PlVar::scalar(DataType::Int, Value::null()));
    }
    // Assignments in the body change the value alone.
    s.scopes.back().front().var.value = Value::integer(current);
    PlFlow flow = TARVIK_TRY(execute_block(s, st.body, std::nullopt));
    if (auto end = after_body(flow, st.label)) return *end;
    // 1..10 BY 4 runs with 1, 5 and 9; the next value, 13, is past the bound. A step that
    // overflows the 64-bit range must be past the bound too, so it ends the loop before a wrapped
    // value can be used.
    std::int64_t next;
    if (st.reverse ? __builtin_sub_overflow(current, step, &next) : __builtin_add_overflow(current, step, &next))
      return PlFlow{};
    if (st.reverse ? next < high : next > high) return PlFlow{};
    current = next;
  }
}

SqlResult<PlFlow> run_loop(PlState& s, const PlStmt& st) {
  switch (st.loop) {
    case LoopKind::Loop:
      for (std::int64_t runs = 0;; ) {
        TARVIK_TRY(next_run(runs));
        // run_nested gives each run a fresh scope and passes no label, which leaves the loop's
        // label for after_body to judge.
        PlFlow flow = TARVIK_TRY(run_nested(s, st.body));
        if (auto end = after_body(flow, st.label)) return *end;
      }
    case LoopKind::While:
      for (std::int64_t runs = 0;;) {
        // The condition is evaluated anew before each run, and whatever is not true ends the loop,
        // a null included.
        if (TARVIK_TRY(value_truth(TARVIK_TRY(s.eval_at(st.text)))) != Truth::True) return PlFlow{};
        TARVIK_TRY(next_run(runs));
        PlFlow flow = TARVIK_TRY(run_nested(s, st.body));
        if (auto end = after_body(flow, st.label)) return *end;
      }
    case LoopKind::ForRange: return run_for_range(s, st);
    // The remaining loop kinds take their rows from SQL and are run by the code for SQL
    // statements.
    default: return run_sql_statement_kind(s, st);
  }
}

// With a selector, the branches hold lists of values to compare with it; without one, they hold
// conditions. The first match runs and the later branches are not evaluated.
SqlResult<PlFlow> run_case(PlState& s, const PlStmt& st) {
  if (st.extra) {
    Value selector = TARVIK_TRY(s.eval(*st.extra));
    for (const auto& [when, body] : st.branches) {
      // WHEN 1, 2 is kept as one text and split here. Only commas at the top level separate
      // values, so those inside a call such as f(1, 2) do not.
      for (const auto& piece : split_top_level_commas(when)) {
        Value v = TARVIK_TRY(s.eval(piece));
        auto order = TARVIK_TRY(selector.compare(v));
        // A comparison that yields no order counts as no match, and the search goes on.
        if (order && *order == std::strong_ordering::equal) return run_nested(s, body);
      }
    }
  } else {
    for (const auto& [when, body] : st.branches)
      if (TARVIK_TRY(s.eval_condition(when)) == Truth::True) return run_nested(s, body);
  }
  if (st.else_branch) return run_nested(s, *st.else_branch);
  // Unlike IF, a CASE without a matching branch and without ELSE is an error.
  return std::unexpected(SqlError::make(sqlstate::case_not_found, "case not found"));
}

// RETURN in a function that returns one row: a record variable gives its fields as they are,
// in order; any other expression must give a record or NULL.
SqlResult<void> return_row(PlState& s, const std::string& text) {
  PlState::ReturnedRow out;
  if (auto* e = s.lookup(trimmed_lower(text)); e && e->var.is_record) {
    // The optional is copied as it is, so a record that is null returns a null row.
    out.fields = e->var.fields;
  } else {
    Value v = TARVIK_TRY(s.eval_at(text));
    if (!v.is_null()) {
      if (v.kind() != Value::Kind::Json || !v.as_json().is_object())
        return std::unexpected(SqlError::make(sqlstate::datatype_mismatch,
                                              "cannot return non-composite value from function returning composite type"));
      Fields fields;
      // Each member becomes a field under its key. The row is then marked as not being by
      // position, unlike one taken from a record variable.
      for (const auto& m : v.as_json().as_object()) fields.emplace_back(m.key, Value::from_json(m.value));
      out.fields = std::move(fields);
      out.by_position = false;
    }
  }
  s.returned_row = std::move(out);
  return {};
}

// Leaves the result in the state, in the place that fits the routine's shape, and returns a Return
// flow that the enclosing blocks and loops pass up. The values themselves do not travel with the
// flow.
SqlResult<PlFlow> run_return(PlState& s, const PlStmt& st) {
  // A trigger's RETURN is read as a name and is not evaluated: it must be NULL or a record
  // variable.
  if (s.result_shape.kind == ShapeKind::Trigger && st.extra) {
    std::string what = trimmed_lower(*st.extra);
    if (what == "null") {
      s.trigger_result = TriggerResult::ReturnedNull;
    } else if (auto* e = s.lookup(what); e && e->var.is_record) {
      if (e->var.fields) {
        s.trigger_result = TriggerResult::ReturnedRow;
        s.trigger_row = *e->var.fields;
      } else {
        // A record variable that is null at this point counts as RETURN NULL.
        s.trigger_result = TriggerResult::ReturnedNull;
      }
    } else {
      return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "a trigger function returns a record (NEW, OLD) or NULL"));
    }
  } else if (st.extra && s.result_shape.kind == ShapeKind::Table && !s.result_shape.set) {
    // Only a function returning a single row comes here; the test above leaves set-returning
    // functions out.
    TARVIK_TRY(return_row(s, *st.extra));
  } else if (st.extra) {
    s.return_value = TARVIK_TRY(s.eval_at(*st.extra));
  }
  return PlFlow{FlowKind::Return, std::nullopt};
}

// Appends one row to the result and lets execution go on. Each value is cast to the declared type
// first, so a failing cast leaves the rows as they were.
SqlResult<PlFlow> run_return_next(PlState& s, const PlStmt& st) {
  const ResultShape& shape = s.result_shape;
  if (shape.kind == ShapeKind::SetOf) {
    if (!st.extra) return std::unexpected(SqlError::make(sqlstate::syntax_error, "RETURN NEXT is for set-returning functions"));
    s.rows.push_back({TARVIK_TRY(TARVIK_TRY(s.eval(*st.extra)).cast(shape.type))});
    return PlFlow{};
  }
  if (shape.kind != ShapeKind::Table)
    return std::unexpected(SqlError::make(sqlstate::syntax_error, "RETURN NEXT is for set-returning functions"));
  std::vector<Value> row;
  if (!st.extra) {
    for (const auto& [name, type] : shape.columns) {
      PlVarEntry* e = s.lookup(name);
      // Without an expression, the columns are read from the variables of the same names. A name
      // that is missing or denotes a record gives NULL.
      Value v = e && !e->var.is_record ? e->var.value : Value::null();
      row.push_back(TARVIK_TRY(v.cast(type)));
    }
  } else {
    PlVarEntry* e = s.lookup(trimmed_lower(*st.extra));
    if (!e || !e->var.is_record || !e->var.fields)
      return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "RETURN NEXT here takes a record variable or nothing"));
    // Fields are matched by name, so their order in the record does not matter. Fields that are
    // not result columns are left out.
    for (const auto& [name, type] : shape.columns) {
      Value v;
      for (const auto& [f, fv] : *e->var.fields)
        if (f == name) {
          v = fv;
          break;
        }
      row.push_back(TARVIK_TRY(v.cast(type)));
    }
  }
  s.rows.push_back(std::move(row));
  return PlFlow{};
}

// Makes the variable without its default; run_block assigns that afterwards. Tables are looked up
// each time the block is entered, so a missing table or column is an error at that point, in the
// declarations.
SqlResult<PlVar> declared_variable(PlState& s, const PlDecl& d) {
  auto table_columns = [&](const std::string& table) -> SqlResult<TableDef> {
    auto def = TARVIK_TRY(load_table_def(s.context.tx, table));
    if (!def) return std::unexpected(SqlError::make(sqlstate::undefined_table, "relation \"" + table + "\" does not exist"));
    return std::move(*def);
  };
  switch (d.kind) {
    case DeclKind::Scalar: return PlVar::scalar(d.type, Value::null());
    // Without columns, the record takes its fields from what is assigned to it.
    case DeclKind::Record: return PlVar::record(std::nullopt, nullptr);
    case DeclKind::RowOf: {
      TableDef def = TARVIK_TRY(table_columns(d.table));
      auto cols = std::make_shared<Columns>();
      for (const auto& c : def.columns) cols->emplace_back(c.name, c.type);
      // The record starts null but knows its columns, so its fields can already be named and read
      // as NULL.
      return PlVar::record(std::nullopt, std::move(cols));
    }
    case DeclKind::ColumnOf: {
      TableDef def = TARVIK_TRY(table_columns(d.table));
      auto pos = def.find_column(d.column);
      if (!pos)
        return std::unexpected(
            SqlError::make(sqlstate::undefined_column, "column \"" + d.column + "\" of table \"" + d.table + "\" does not exist"));
      return PlVar::scalar(def.columns[*pos].type, Value::null());
    }
    case DeclKind::Alias: {
      PlVarEntry* e = s.lookup(d.target);
      if (!e) return std::unexpected(SqlError::make(sqlstate::undefined_column, d.target + " does not exist"));
      PlVar copy = e->var;
      // The flags belong to each declaration, so those of the source variable are not carried
      // over.
      copy.constant = false;
      copy.not_null = false;
      return copy;
    }
  }
  return PlVar{};
}

}  // namespace

namespace {

// What decides an entry's binding columns: its name and, for a record, its field names (or
// the declared columns while it is null).
void append_entry_key(std::string& key, const PlVarEntry& e) {
  // The zero byte ends each name, so that neighbouring names cannot run together, and the letter
  // tells scalars, filled records, null records with columns and null records without columns
  // apart. Values and types do not count, so assigning a scalar keeps the arrangement.
  key += e.name;
  key += '\0';
  const PlVar& v = e.var;
  if (!v.is_record) {
    key += 's';
  } else if (v.fields) {
    key += 'f';
    for (const auto& f : *v.fields) key.append(f.first).push_back('\0');
  } else if (v.columns) {
    key += 'c';
    for (const auto& c : *v.columns) key.append(c.first).push_back('\0');
  } else {
    key += 'n';
  }
}

}  // namespace

// Arrangements form a tree whose steps are declarations and pushed scopes. Taking the same step
// from the same place gives the same number again, which is what lets plans and compiled
// expressions be found by number.
std::uint32_t PlState::after_declaring(std::uint32_t from, const PlVarEntry& entry) {
  key_.clear();
  append_entry_key(key_, entry);
  for (const auto& [key, to] : code_.arrangements[from].declared)
    if (key == key_) return to;
  const auto to = static_cast<std::uint32_t>(code_.arrangements.size());
  code_.arrangements.emplace_back();
  // The source is indexed again after the append, so no reference to it is held while the list
  // grows.
  code_.arrangements[from].declared.emplace_back(key_, to);
  return to;
}

// Finds the number by walking from arrangement 0 through all scopes. In a fresh tree, scope 0 with
// a and scope 1 with b goes from 0 to 1 by declaring a, to 2 by the push and to 3 by declaring b.
// A second walk finds the same 3.
std::uint32_t PlState::current_arrangement() {
  std::uint32_t at = 0;
  for (std::size_t si = 0; si < scopes.size(); ++si) {
    if (si > 0) {
      Arrangement& a = code_.arrangements[at];
      // Zero means that the step has not been made yet. It cannot be a real target, because new
      // arrangements are numbered from the size of the list.
      if (a.pushed == 0) {
        a.pushed = static_cast<std::uint32_t>(code_.arrangements.size());
        code_.arrangements.emplace_back();
      }
      at = code_.arrangements[at].pushed;
    }
    for (const auto& e : scopes[si]) at = after_declaring(at, e);
  }
  return at;
}

void PlState::declare(std::string name, PlVar var) {
  auto& scope = scopes.back();
  // A scope holds a name at most once when declared this way; the older variable is dropped with
  // its value.
  const bool replaced = std::erase_if(scope, [&](const PlVarEntry& e) { return e.name == name; }) != 0;
  scope.push_back(PlVarEntry{std::move(name), std::move(var)});
  // Declaring a name again in one scope moves it to the end: the way there is no longer a
  // declaration appended to what was.
  move_to(replaced ? current_arrangement() : after_declaring(arrangement_, scope.back()));
}

// The caller must pass the arrangement that these entries lead to from the current one. Nothing
// here checks that, nor whether a name is already in the scope.
void PlState::declare_all(const std::vector<PlVarEntry>& entries, std::uint32_t to) {
  auto& scope = scopes.back();
  scope.insert(scope.end(), entries.begin(), entries.end());
  move_to(to);
}

void PlState::push_scope() {
  // The note for scope i stands at index i - 1, since scope 0 has none. It holds what pop_scopes
  // needs to return here without a walk.
  pushed_from_.emplace_back(arrangement_, shape_changes_);
  if (current_->pushed == 0) {
    current_->pushed = static_cast<std::uint32_t>(code_.arrangements.size());
    code_.arrangements.emplace_back();
  }
  move_to(current_->pushed);
  scopes.emplace_back();
}

void PlState::pop_scopes(std::size_t depth) {
  // Scope 0 is never popped, so the scope at `depth` was pushed and noted.
  if (depth == 0 || depth >= scopes.size()) return;
  // With four scopes and depth 2, scopes 2 and 3 go, and the note at index 1, made when scope 2
  // was pushed, tells where to return to.
  const auto [before, changes] = pushed_from_[depth - 1];
  scopes.resize(depth);
  pushed_from_.resize(depth - 1);
  // Declarations reach the top scope alone, so the scopes below can have changed only through a
  // record's fields. If the counter has not moved, the noted arrangement still holds. The walk
  // needs the scopes already cut, so this step comes last.
  move_to(changes == shape_changes_ ? before : current_arrangement());
}

// Must follow each change to the set of a record's fields. Otherwise the arrangement would still
// name a plan whose field positions belong to the old set, and source_value would read by wrong
// indexes.
void PlState::fields_changed() {
  ++shape_changes_;
  move_to(current_arrangement());
}

// The innermost scope is searched first, so an inner variable hides an outer one. Use the pointer
// before the next declaration or scope change, which may move or remove the entry.
PlVarEntry* PlState::lookup(std::string_view name) {
  for (auto s = scopes.rbegin(); s != scopes.rend(); ++s)
    for (auto e = s->rbegin(); e != s->rend(); ++e)
      if (e->name == name) return &*e;
  return nullptr;
}

namespace {

SqlResult<void> assign_scalar(PlVar& v, const std::string& name, Value value) {
  // Checked first, so a constant is refused whatever the value is. run_block sets the flag only
  // after it has assigned the default.
  if (v.constant) return std::unexpected(SqlError::make(sqlstate::syntax_error, "variable \"" + name + "\" is declared CONSTANT"));
  if (v.declared_type && !cast_keeps(value, *v.declared_type)) value = TARVIK_TRY(value.cast(*v.declared_type));
  // Tested after the cast, so a cast that yields null is caught as well.
  if (v.not_null && value.is_null())
    return std::unexpected(SqlError::make(
        sqlstate::not_null_violation, "null value cannot be assigned to variable \"" + name + "\" declared NOT NULL"));
  v.value = std::move(value);
  return {};
}

}  // namespace

// The quick way for assignments in the routine's tree: a site remembers where its scalar was
// found, and the search is repeated only when the arrangement differs. Fields, records and unknown
// names go through assign.
SqlResult<void> PlState::assign_at(const PlTarget& target, Value value) {
  if (target.field) return assign(target, std::move(value));
  // Sites are found by address, so the target must be the one in the tree and not a copy.
  SiteCache& site = code_.sites.at(&target);
  // Which entry a name means, and whether it is a record, is the arrangement's to say.
  if (site.arrangement != arrangement_) {
    bool found = false;
    for (std::size_t si = scopes.size(); !found && si-- > 0;)
      for (std::size_t ei = scopes[si].size(); ei-- > 0;)
        if (scopes[si][ei].name == target.name) {
          if (scopes[si][ei].var.is_record) return assign(target, std::move(value));
          site.scope = static_cast<std::uint32_t>(si);
          site.entry = static_cast<std::uint32_t>(ei);
          found = true;
          break;
        }
    if (!found) return assign(target, std::move(value));
    // Set only once a scalar has been found, so a failed search is not remembered.
    site.arrangement = arrangement_;
  }
  return assign_scalar(scopes[site.scope][site.entry].var, target.name, std::move(value));
}

// Finds the variable by name at each call, so it also takes targets made on the spot. A target
// without a field sets the whole variable; with a field it must name a record.
SqlResult<void> PlState::assign(const PlTarget& target, Value value) {
  if (!target.field) {
    PlVarEntry* e = lookup(target.name);
    if (!e) return std::unexpected(SqlError::make(sqlstate::undefined_column, "variable \"" + target.name + "\" does not exist"));
    PlVar& v = e->var;
    if (v.is_record) {
      if (value.is_null()) {
        // Only the fields go. Declared columns stay, so a row variable keeps its form while it is
        // null.
        v.fields.reset();
        fields_changed();
        return {};
      }
      if (value.kind() != Value::Kind::Json || !value.as_json().is_object())
        return std::unexpected(
            SqlError::make(sqlstate::datatype_mismatch, "cannot assign " + value.to_text() + " to record \"" + target.name + "\""));
      const JsonObject& obj = value.as_json().as_object();
      Fields fields;
      if (!v.columns) {
        for (const auto& m : obj) fields.emplace_back(m.key, Value::from_json(m.value));
      } else {
        // The declared columns decide the names, order and types. For columns id and name, the
        // object {"name": "x", "z": 1} gives id NULL and name x, and z is dropped.
        for (const auto& [name, type] : *v.columns) {
          const JsonValue* j = obj.find(name);
          fields.emplace_back(name, j ? TARVIK_TRY(Value::from_json(*j).cast(type)) : Value::null());
        }
      }
      v.fields = std::move(fields);
      fields_changed();
      return {};
    }
    return assign_scalar(v, target.name, std::move(value));
  }
  PlVarEntry* e = lookup(target.name);
  if (!e || !e->var.is_record)
    return std::unexpected(SqlError::make(sqlstate::undefined_column, "record \"" + target.name + "\" does not exist"));
  PlVar& r = e->var;
  if (r.columns) {
    auto it = std::find_if(r.columns->begin(), r.columns->end(), [&](const auto& c) { return c.first == *target.field; });
    if (it == r.columns->end())
      return std::unexpected(SqlError::make(
          sqlstate::undefined_column, "record \"" + target.name + "\" has no field \"" + *target.field + "\""));
    // Cast before the record is touched, so a failing cast does not turn a null record into one
    // with fields.
    value = TARVIK_TRY(cast_taken(std::move(value), it->second));
  }
  // The first assignment to a field of a null record makes the record non-null. Declared columns
  // are all filled in with NULL first, which keeps their order whichever field is set first.
  if (!r.fields) {
    r.fields.emplace();
    if (r.columns)
      for (const auto& c : *r.columns) r.fields->emplace_back(c.first, Value::null());
    fields_changed();
  }
  for (auto& [f, fv] : *r.fields)
    if (f == *target.field) {
      fv = std::move(value);
      return {};
    }
  // The field is new to the record. Appending it changes the arrangement, whereas replacing the
  // value of an existing field above does not.
  r.fields->emplace_back(*target.field, std::move(value));
  fields_changed();
  return {};
}

// Lists the columns that expressions may name, innermost variable first, and for each the place
// its value comes from. It is built once per arrangement and holds no values, so later assignments
// do not make it stale.
const BindingPlan& PlState::binding_plan() {
  // Scopes and entries are numbered by position: the same arrangement, the same plan.
  auto& kept = current_->plan;
  if (kept) return *kept;
  BindingPlan plan;
  std::vector<std::string_view> taken;
  auto add = [&](std::string relation, const std::string& name, BindingSource source) {
    // The shape spells out all column names in order. Two plans with the same shape can therefore
    // share a compiled expression, even if their values lie in different scopes.
    plan.shape += relation;
    plan.shape += '.';
    plan.shape += name;
    plan.shape += '\0';
    plan.columns.push_back(ScopeColumn{std::move(relation), name});
    plan.sources.push_back(source);
  };
  using K = BindingSource::Kind;
  for (std::size_t si = scopes.size(); si-- > 0;) {
    const auto& scope = scopes[si];
    for (std::size_t ei = scope.size(); ei-- > 0;) {
      const PlVarEntry& e = scope[ei];
      // Names that begin with $ cannot be bound as columns, and a name taken by an inner variable
      // hides the outer ones.
      if (e.name.starts_with('$') || std::find(taken.begin(), taken.end(), e.name) != taken.end()) continue;
      taken.push_back(e.name);
      const auto at = [&](K kind, std::size_t field = 0) {
        return BindingSource{kind, static_cast<std::uint32_t>(si), static_cast<std::uint32_t>(ei),
                             static_cast<std::uint32_t>(field)};
      };
      const PlVar& v = e.var;
      if (!v.is_record) {
        add("", e.name, at(K::Scalar));
        continue;
      }
      if (v.fields) {
        // A record r with fields id and name gives r.id and r.name, and below it the whole record
        // as r. While r is null, its declared columns stand in with null values.
        for (std::size_t f = 0; f < v.fields->size(); ++f) add(e.name, (*v.fields)[f].first, at(K::Field, f));
      } else if (v.columns) {
        for (const auto& c : *v.columns) add(e.name, c.first, at(K::NullField));
      }
      add("", e.name, at(K::Record));
    }
  }
  kept = std::move(plan);
  return *kept;
}

// The indexes are not checked, so the source must come from the plan of the current arrangement.
Value PlState::source_value(const BindingSource& source) const {
  const PlVar& v = scopes[source.scope][source.entry].var;
  switch (source.kind) {
    case BindingSource::Kind::Scalar: return v.value;
    case BindingSource::Kind::Field: return (*v.fields)[source.field].second;
    case BindingSource::Kind::NullField: return Value::null();
    case BindingSource::Kind::Record: return v.fields ? Value::json(record_json(*v.fields)) : Value::null();
  }
  return Value::null();
}

// Copies all visible values, in the order of the plan's columns.
BindingScope PlState::binding_scope() {
  BindingScope out;
  const BindingPlan& plan = binding_plan();
  out.columns = plan.columns;
  out.values.reserve(plan.sources.size());
  for (const auto& source : plan.sources) out.values.push_back(source_value(source));
  return out;
}

// Parses each text once and keeps the result under that text. eval_at holds on to the pointer, so
// an entry must keep its address and must not be erased while sites refer to it. A text that fails
// to parse is not kept.
SqlResult<ExprCode*> PlState::expr_code(const std::string& text) {
  auto it = code_.exprs.find(text);
  if (it != code_.exprs.end()) return &it->second;
  ExprCode entry;
  entry.parsed = TARVIK_TRY(parse_expr_text(text));
  // Done before the tree is judged and compiled, so both see the rewritten form.
  rewrite_tg_argv_subscript(entry.parsed);
  entry.reusable = compiled_form_lasts(entry.parsed);
  return &code_.exprs.emplace(text, std::move(entry)).first->second;
}

namespace {

// The binding columns a compiled form reads, none when it may read any (a subquery binds
// outer columns of its own).
std::optional<std::vector<std::uint32_t>> columns_read(Expr& e) {
  std::vector<std::uint32_t> reads;
  bool any = false;
  visit_expr_nodes(e, [&](Expr& n) {
    if (n.kind == ExprKind::Subquery) any = true;
    // A column that is used twice is listed once, so its value is copied once.
    if (n.kind == ExprKind::Column && std::find(reads.begin(), reads.end(), n.index) == reads.end())
      reads.push_back(n.index);
  });
  if (any) return std::nullopt;
  return reads;
}

}  // namespace

SqlResult<Value> PlState::eval(const std::string& text) { return eval_code(*TARVIK_TRY(expr_code(text))); }

SqlResult<void> PlState::check_record_fields(const sql::Expr& parsed) {
  // Compiling reads `r.f` as a member of the record's JSON form when r has no field f, which
  // would turn a misspelt field into a quiet null; a record whose fields are known refuses it.
  const BindingPlan& plan = binding_plan();
  std::optional<SqlError> refused;
  sql::visit(parsed, [&](const sql::Expr& e) {
    // Names in a subquery may belong to its own tables, so they are not judged here.
    if (e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>()) return sql::Walk::Skip;
    auto* ref = e.as<sql::ColumnRef>();
    if (!ref || ref->star || ref->parts.size() != 2) return sql::Walk::Continue;
    const std::string record = ident_to_name(ref->parts[0]);
    const std::string field = ident_to_name(ref->parts[1]);
    const PlVar* var = nullptr;
    for (std::size_t i = 0; i < plan.columns.size(); ++i) {
      const ScopeColumn& c = plan.columns[i];
      // The name is a visible column, so nothing is wrong with this reference.
      if (c.relation == record && c.name == field) return sql::Walk::Continue;
      const BindingSource& source = plan.sources[i];
      if (c.relation.empty() && c.name == record && source.kind == BindingSource::Kind::Record)
        var = &scopes[source.scope][source.entry].var;
    }
    // A name that is no record variable, or a record whose fields are not known yet, is left for
    // the compiler to judge.
    if (!var || (!var->fields && !var->columns)) return sql::Walk::Continue;
    refused = SqlError::make(sqlstate::undefined_column, "record \"" + record + "\" has no field \"" + field + "\"");
    return sql::Walk::Stop;
  });
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

// Like eval, but the code is found by the address of the text, which saves looking up the text
// itself. The string must therefore be the one in the routine's tree.
SqlResult<Value> PlState::eval_at(const std::string& tree_text) {
  SiteCache& site = code_.sites.at(&tree_text);
  if (!site.expr) site.expr = TARVIK_TRY(expr_code(tree_text));
  return eval_code(*site.expr);
}

// Evaluates against the current variables. Code that cannot be reused is compiled at each call;
// otherwise the arrangement leads to a compiled variant, and only a new shape needs compiling.
SqlResult<Value> PlState::eval_code(ExprCode& code) {
  if (!code.reusable) {
    TARVIK_TRY(check_record_fields(code.parsed));
    BindingScope scope = binding_scope();
    Expr compiled = TARVIK_TRY(compile_expr_ungrouped(statement_scope(context, std::move(scope.columns)), code.parsed));
    return eval_expr(compiled, scope.values, params);
  }
  const BindingPlan& plan = binding_plan();
  auto& seen = code.by_arrangement;
  // Each pair links an arrangement to the index of a variant, and several arrangements may link to
  // the same one.
  auto hit = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == arrangement_; });
  if (hit == seen.end()) {
    // Arrangements that differ only where the expression cannot tell share a compiled form.
    std::size_t found = code.variants.size();
    for (std::size_t i = 0; i < code.variants.size(); ++i)
      if (code.variants[i].shape == plan.shape) {
        found = i;
        break;
      }
    if (found == code.variants.size()) {
      TARVIK_TRY(check_record_fields(code.parsed));
      ExprVariant v;
      v.compiled = TARVIK_TRY(compile_expr_ungrouped(statement_scope(context, plan.columns), code.parsed));
      v.reads = columns_read(v.compiled);
      v.shape = plan.shape;
      code.variants.push_back(std::move(v));
    }
    seen.emplace_back(arrangement_, static_cast<std::uint32_t>(found));
    hit = seen.end() - 1;
  }
  // The pair just used moves to the front, so an expression repeated in a loop finds it at the
  // first look.
  if (hit != seen.begin()) std::iter_swap(hit, seen.begin()), hit = seen.begin();
  const ExprVariant& variant = code.variants[hit->second];
  // Only what the expression reads is copied out of the variables.
  std::vector<Value> values = std::move(scratch_);
  // Values from earlier evaluations may remain in slots that are not refilled. That does no harm,
  // because those are the columns the compiled form does not read.
  values.resize(plan.sources.size());
  if (variant.reads) {
    for (std::uint32_t i : *variant.reads) {
      const BindingSource& source = plan.sources[i];
      if (source.kind == BindingSource::Kind::Scalar) values[i] = scopes[source.scope][source.entry].var.value;
      else values[i] = source_value(source);
    }
  } else {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) values[i] = source_value(plan.sources[i]);
  }
  auto result = eval_expr(variant.compiled, values, params);
  // The buffer is handed back also when evaluation failed, since the result is held until then.
  // While it is lent out, scratch_ is empty, so a nested evaluation would fill a buffer of its
  // own.
  scratch_ = std::move(values);
  return result;
}

// Looks the code up by text, unlike the conditions of IF and WHILE, which go through eval_at.
SqlResult<Truth> PlState::eval_condition(const std::string& text) { return value_truth(TARVIK_TRY(eval(text))); }

// Subqueries and calls of current_setting end the visit, and eval_code then compiles such an
// expression anew each time. Only the last part of a function's name counts, so
// pg_catalog.current_setting is recognised too.
bool compiled_form_lasts(const sql::Expr& expr) {
  return sql::visit(expr, [](const sql::Expr& e) {
    if (e.is<sql::Subquery>() || e.is<sql::QuantifiedSubquery>()) return sql::Walk::Stop;
    if (auto* call = e.as<sql::FunctionCall>(); call && !call->name.parts.empty() &&
                                               ident_to_name(call->name.parts.back()) == "current_setting")
      return sql::Walk::Stop;
    return sql::Walk::Continue;
  });
}

// Turns tg_argv[0] into tg_argv ->> 0. Trigger arguments count from zero, as the elements of a
// JSON array do, and the operator gives the element as text.
void rewrite_tg_argv_subscript(sql::Expr& expr) {
  sql::rewrite(expr, [](sql::Expr& e) {
    auto* access = e.as<sql::ElementAccess>();
    if (!access || access->steps.size() != 1 || access->steps[0].kind != sql::AccessStep::Kind::Index) return sql::Walk::Continue;
    auto* base = access->base->as<sql::ColumnRef>();
    if (!base || base->star || base->parts.size() != 1 || ident_to_name(base->parts[0]) != "tg_argv") return sql::Walk::Continue;
    sql::BinaryOp op;
    op.op = "->>";
    // The base is copied and the index moved out before the last step overwrites the node that
    // holds them both.
    op.left = sql::Box<sql::Expr>(sql::Expr(*base));
    op.right = std::move(*access->steps[0].index);
    e = sql::Expr(std::move(op));
    return sql::Walk::Continue;
  });
}

// Declarations run in order, so a default can use the variables declared before it. They run ahead
// of run_protected_block, so an error in a declaration is not caught by this block's own handlers.
SqlResult<PlFlow> run_block(PlState& s, const PlBlock& block) {
  ScopeGuard scope(s);
  for (const auto& d : block.decls) {
    PlVar v = TARVIK_TRY(declared_variable(s, d));
    const bool is_record = v.is_record;
    s.declare(d.name, std::move(v));
    // The variable is already in scope, still without its default, while that is evaluated. The
    // assignment goes by name, because this target is not part of the tree.
    if (d.default_expr) TARVIK_TRY(s.assign(PlTarget{d.name, std::nullopt}, TARVIK_TRY(s.eval(*d.default_expr))));
    if (!is_record) {
      PlVar& var = s.lookup(d.name)->var;
      // The flags are set after the default, since CONSTANT would have refused it. NOT NULL was
      // therefore not enforced by the assignment and is checked here, which also catches a missing
      // default.
      var.constant = d.constant;
      var.not_null = d.not_null;
      if (d.not_null && var.value.is_null())
        return std::unexpected(
            SqlError::make(sqlstate::not_null_violation, "variable \"" + d.name + "\" declared NOT NULL cannot default to null"));
    }
  }
  if (block.handlers.empty()) return execute_block(s, block.stmts, block.label);
  return run_protected_block(s, block);
}

// Runs the statements in the scope the caller has set up and stops at the first flow that is not
// Normal.
SqlResult<PlFlow> execute_block(PlState& s, const PlStmts& stmts, const std::optional<std::string>& label) {
  for (const auto& st : stmts) {
    PlFlow flow = TARVIK_TRY(run_statement(s, st));
    if (flow.kind == FlowKind::Normal) continue;
    // EXIT with this block's label ends the block alone. EXIT without a label, and CONTINUE, go up
    // to a loop.
    if (flow.kind == FlowKind::Exit && flow.label && label && *flow.label == *label) return PlFlow{};
    return flow;
  }
  return PlFlow{};
}

SqlResult<PlFlow> run_nested(PlState& s, const PlStmts& stmts) {
  ScopeGuard scope(s);
  return execute_block(s, stmts, std::nullopt);
}

SqlResult<PlFlow> run_statement(PlState& s, const PlStmt& st) {
  using K = PlStmt::Kind;
  switch (st.kind) {
    case K::Assign:
      // The value is evaluated first, so the target is found in the scopes as they are after the
      // expression has run.
      TARVIK_TRY(s.assign_at(st.target, TARVIK_TRY(s.eval_at(st.text))));
      return PlFlow{};
    case K::If:
      // Conditions are evaluated only until one is true, and a null condition counts as not true.
      for (const auto& [cond, body] : st.branches)
        if (TARVIK_TRY(value_truth(TARVIK_TRY(s.eval_at(cond)))) == Truth::True) return run_nested(s, body);
      if (st.else_branch) return run_nested(s, *st.else_branch);
      return PlFlow{};
    case K::Case: return run_case(s, st);
    case K::Loop: return run_loop(s, st);
    case K::Exit:
      // The extra text is the WHEN condition; unless it is true, the statement does nothing.
      if (st.extra && TARVIK_TRY(value_truth(TARVIK_TRY(s.eval_at(*st.extra)))) != Truth::True) return PlFlow{};
      return PlFlow{st.is_continue ? FlowKind::Continue : FlowKind::Exit, st.label};
    case K::Return: return run_return(s, st);
    case K::ReturnNext: return run_return_next(s, st);
    case K::Raise: return run_raise(s, *st.raise);
    case K::Assert:
      // A null condition fails the assertion just as a false one does. The message expression is
      // evaluated only on failure.
      if (TARVIK_TRY(s.eval_condition(st.text)) == Truth::True) return PlFlow{};
      return std::unexpected(
          SqlError::make(sqlstate::assert_failure, st.extra ? TARVIK_TRY(s.eval(*st.extra)).to_text() : std::string("assertion failed")));
    case K::GetDiagnostics: return run_get_diagnostics(s, st);
    case K::Block: return run_block(s, *st.block);
    case K::Null: return PlFlow{};
    default: return run_sql_statement_kind(s, st);
  }
}

}  // namespace tarvik::core::plpgsql
