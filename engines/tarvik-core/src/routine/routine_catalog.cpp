// Routine definitions: the per-statement lookup, CREATE [OR REPLACE] FUNCTION / PROCEDURE and
// DROP FUNCTION / PROCEDURE with the dependency checks that keep stored texts callable.

#include <algorithm>

#include "routine/plpgsql_tree.hpp"
#include "routine/routines.hpp"
#include "tarvik-values/catalog/view_def.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/tokens.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Stored routines are created, looked up and dropped here, each kept as one metadata record under
// "routine/" plus its resolved name, so functions and procedures share one namespace and a name
// has one definition. Lookups go through the cache in ctx.routines, which also remembers names
// that were not found; a write or delete must therefore erase the cached entry. CREATE builds a
// whole RoutineDef from the parsed statement, checks its body and compares it with the definition
// in place before it writes. DROP first searches the stored texts of tables and views for calls to
// the name, and deletes the record last.
std::string routine_key(std::string_view name) { return "routine/" + std::string(name); }

SqlError definition_error(std::string message) { return SqlError::make(sqlstate::invalid_function_definition, std::move(message)); }

// Folds ASCII letters only, so the bytes of other UTF-8 characters pass through unchanged.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The table's columns when `type` names an existing table, none otherwise.
SqlResult<std::optional<std::vector<std::pair<std::string, DataType>>>> table_row_columns(ExecContext& ctx,
                                                                                         const sql::TypeName& type) {
  // A type written as a keyword, or with no name parts, cannot name a table, so no lookup is made
  // for it.
  if (!type.keyword.empty() || type.name.parts.empty())
    return std::optional<std::vector<std::pair<std::string, DataType>>>{};
  std::string name = TARVIK_TRY(resolve_relation_name(type.name));
  auto def = TARVIK_TRY(load_table_def(ctx.tx, name));
  // A missing table is not an error: the caller goes on to read the name as a scalar type.
  if (!def) return std::optional<std::vector<std::pair<std::string, DataType>>>{};
  std::vector<std::pair<std::string, DataType>> cols;
  for (const auto& c : def->columns) cols.emplace_back(c.name, c.type);
  return std::optional(std::move(cols));
}

// Derives the result from the OUT and INOUT arguments. One column gives a plain value or a set of
// values; two or more give a table. For example, OUT a int, OUT b text becomes a Table with
// columns a and b, which is a single row unless `set` is true.
SqlResult<RoutineReturn> from_out_columns(const std::vector<std::pair<std::string, DataType>>& out, bool set) {
  RoutineReturn r;
  if (out.empty())
    return std::unexpected(definition_error("a function returning record needs OUT arguments, or use RETURNS TABLE (\u2026)"));
  if (out.size() == 1) {
    r.kind = set ? RoutineReturn::Kind::SetOf : RoutineReturn::Kind::Scalar;
    r.ty = out[0].second;
    return r;
  }
  r.kind = RoutineReturn::Kind::Table;
  r.columns = out;
  r.set = set;
  return r;
}

SqlResult<DataType> scalar_type(const sql::TypeName& t) { return TARVIK_TRY(column_type_from_sql(t)).first; }

// Cases run from the most specific to the most general: the written column list, a missing
// RETURNS, SETOF, the special words, a table's row type, and last a scalar type. Procedures and
// void functions both keep the default RoutineReturn.
SqlResult<RoutineReturn> result_shape(ExecContext& ctx, const sql::CreateFunction& st, bool is_procedure,
                                      const std::vector<std::pair<std::string, DataType>>& out) {
  RoutineReturn r;
  if (is_procedure) return r;
  if (st.returns_table_written) {
    r.kind = RoutineReturn::Kind::Table;
    r.set = true;
    for (const auto& c : st.returns_table) r.columns.emplace_back(ident_to_name(c.name), TARVIK_TRY(scalar_type(c.type)));
    return r;
  }
  // Without a RETURNS clause the OUT arguments alone decide the result, and having none of them is
  // an error.
  if (!st.returns) return from_out_columns(out, false);
  const sql::TypeName& t = *st.returns;
  std::string special = lower(sql::to_sql(t));
  if (t.setof) {
    // The copy drops the SETOF mark so that the printed text is the bare element type, which can
    // then be compared with "record" and looked up as a table.
    sql::TypeName inner = t;
    inner.setof = false;
    special = lower(sql::to_sql(inner));
    if (special == "record") return from_out_columns(out, true);
    // A table name is tried before a scalar type. Its columns are copied into the definition as
    // they stand when the routine is created.
    if (auto cols = TARVIK_TRY(table_row_columns(ctx, inner))) {
      r.kind = RoutineReturn::Kind::Table;
      r.columns = std::move(*cols);
      r.set = true;
      return r;
    }
    r.kind = RoutineReturn::Kind::SetOf;
    r.ty = TARVIK_TRY(scalar_type(inner));
    return r;
  }
  if (special == "void") return r;
  if (special == "trigger") {
    r.kind = RoutineReturn::Kind::Trigger;
    return r;
  }
  if (special == "record") return from_out_columns(out, false);
  if (auto cols = TARVIK_TRY(table_row_columns(ctx, t))) {
    r.kind = RoutineReturn::Kind::Table;
    r.columns = std::move(*cols);
    return r;
  }
  r.kind = RoutineReturn::Kind::Scalar;
  r.ty = TARVIK_TRY(scalar_type(t));
  return r;
}

SqlResult<std::string> body_text(const sql::CreateFunction& st) {
  if (!st.as.empty()) {
    // The list is neither empty nor of length one here, so the second element read for the message
    // exists.
    if (st.as.size() != 1) return std::unexpected(definition_error("unexpected function body " + st.as[0] + ", " + st.as[1]));
    return st.as[0];
  }
  // The RETURN form is stored as a query, so that it is parsed and kept like any other SQL body:
  // RETURN 1 becomes "SELECT 1".
  if (st.return_expr) return "SELECT " + sql::to_sql(*st.return_expr);
  if (st.atomic_written) {
    std::string out;
    // The parsed statements are printed back to text and joined with semicolons, because a
    // definition holds its body as a single string.
    for (const auto& s : st.atomic_body) {
      if (!out.empty()) out += ";\n";
      out += sql::to_sql(*s);
    }
    return out;
  }
  return std::unexpected(definition_error("a function needs a body: AS $$ \u2026 $$"));
}

// Reduces the ways of writing an option value to one word that create_routine can compare: a
// literal in lower case, the last part of a name, or else the printed expression. An option
// without a value gives an empty word.
std::string option_word(const sql::Option& o) {
  if (!o.value) return "";
  if (auto* l = o.value->as<sql::Literal>()) return lower(l->value);
  if (auto* c = o.value->as<sql::ColumnRef>(); c && !c->parts.empty()) return ident_to_name(c->parts.back());
  return lower(sql::to_sql(*o.value));
}

std::string_view kind_word(bool procedure) { return procedure ? "procedure" : "function"; }

// Every stored text of a table that may call a function, with whether it is a trigger.
bool table_text_calls(const TableDef& t, std::string_view name) {
  // An absent optional text counts as no call. Triggers are not examined in this function:
  // drop_routines handles them itself, because CASCADE can remove a trigger, while a match found
  // here refuses the drop even with CASCADE.
  auto calls = [&](const std::optional<std::string>& s) { return s && sql_calls_routine(*s, name); };
  for (const auto& c : t.checks)
    if (sql_calls_routine(c.expr, name)) return true;
  for (const auto& c : t.columns)
    if (calls(c.default_sql)) return true;
  for (const auto& p : t.policies)
    if (calls(p.using_sql) || calls(p.with_check)) return true;
  for (const auto& i : t.indexes) {
    for (const auto& e : i.exprs)
      if (sql_calls_routine(e, name)) return true;
    if (calls(i.predicate)) return true;
  }
  for (const auto& u : t.uniques) {
    for (const auto& e : u.exprs)
      if (sql_calls_routine(e, name)) return true;
    if (calls(u.predicate)) return true;
  }
  return t.materialized && sql_calls_routine(t.materialized->sql, name);
}

}  // namespace

bool sql_calls_routine(std::string_view text, std::string_view name) {
  auto tokens = sql::tokenize(text);
  // Text that cannot be split into tokens still gets an answer from a plain search, which wants
  // the name mentioned and "(" directly after it.
  if (!tokens) return sql_mentions_name(text, name) && lower(std::string(text)).find(std::string(name) + "(") != std::string::npos;
  // Only the last part of a qualified name is matched against the word before "(": a call
  // written with its schema has that word too.
  std::string_view last = name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) last = name.substr(dot + 1);
  const auto& t = *tokens;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // In "SELECT tax (1)" the word tax is followed by a blank and then "(", so it is a call. In
    // "SELECT tax FROM t" the next token is another word, and the scan goes on because a later use
    // may still be a call.
    if (t[i].kind != sql::TokenKind::Word || sql::token_value(t[i]) != last) continue;
    std::size_t j = i + 1;
    while (j < t.size() && t[j].is_blank()) ++j;
    if (j < t.size() && t[j].is("(")) return true;
  }
  return false;
}

RoutineFacts routine_facts(const RoutineDef& def) {
  RoutineFacts f;
  f.is_procedure = def.procedure;
  f.returns_trigger = def.returns.kind == RoutineReturn::Kind::Trigger;
  f.returns_set = def.returns.kind == RoutineReturn::Kind::SetOf ||
                  (def.returns.kind == RoutineReturn::Kind::Table && def.returns.set);
  for (const auto& a : def.args) {
    // OUT arguments are not passed by the caller, so they count neither as accepted nor as
    // required.
    if (a.mode == ArgMode::Out) continue;
    ++f.max_args;
    // Takes the position of the last input without a default, not the number of such inputs. With
    // (a, b DEFAULT 1) two are accepted and one is required; with (a, b DEFAULT 1, c) all three
    // are required.
    if (!a.default_sql) f.required_args = f.max_args;
  }
  // Field names are listed only for a result that is one composite row; a set of rows is reported
  // through returns_set instead.
  if (def.returns.kind == RoutineReturn::Kind::Table && !def.returns.set)
    for (const auto& [name, type] : def.returns.columns) f.row_fields.push_back(name);
  return f;
}

// Returns null, not an error, when no routine has the name. The shared pointer keeps a definition
// alive for its holder even after the cache entry is erased.
SqlResult<std::shared_ptr<const RoutineDef>> find_routine(ExecContext& ctx, std::string_view name) {
  std::string key(name);
  // A hit may hold null, meaning that an earlier lookup found nothing; the metadata is then not
  // read again.
  if (auto it = ctx.routines.find(key); it != ctx.routines.end()) return it->second;
  std::shared_ptr<const RoutineDef> found;
  if (auto bytes = TARVIK_TRY(ctx.tx.get_meta(routine_key(name)))) {
    auto def = decode_routine_def(*bytes);
    // A record that cannot be decoded is reported as an error and is not cached as absent.
    if (!def) return std::unexpected(SqlError::from_json(def.error()));
    found = std::make_shared<const RoutineDef>(std::move(*def));
  }
  ctx.routines[key] = found;
  return found;
}

SqlResult<void> save_routine_def(ExecContext& ctx, const RoutineDef& def) {
  // create_routine looks the name up before saving, which leaves a null entry for a new routine.
  // Without this erase, later lookups in the same context would still report it as missing.
  ctx.routines.erase(def.name);
  return ctx.tx.put_meta(routine_key(def.name), encode_routine_def(def));
}

// Every check comes before the single write at the end, so a rejected definition leaves the stored
// one as it was.
SqlResult<StatementResult> create_routine(ExecContext& ctx, const sql::CreateFunction& st, bool is_procedure) {
  RoutineDef def;
  def.procedure = is_procedure;
  def.name = TARVIK_TRY(resolve_relation_name(st.name));
  if (def.name.empty() || def.name.size() > 63 || def.name.starts_with("tarvik_"))
    return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "invalid name \"" + def.name +
                                                       "\" (1\u201363 characters, not starting with tarvik_)"));
  def.language = st.language ? ident_to_name(*st.language) : "sql";
  if (def.language != "sql" && def.language != "plpgsql")
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "language " + def.language + " is not supported; use sql or plpgsql"));

  std::vector<std::pair<std::string, DataType>> out_columns;
  for (std::size_t i = 0; i < st.args.size(); ++i) {
    const auto& a = st.args[i];
    RoutineArg arg;
    switch (a.mode) {
      case sql::FunctionArg::Mode::Out:
        if (is_procedure) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "procedures take IN and INOUT arguments"));
        arg.mode = ArgMode::Out;
        break;
      case sql::FunctionArg::Mode::InOut: arg.mode = ArgMode::InOut; break;
      case sql::FunctionArg::Mode::Variadic:
        return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "VARIADIC arguments are not supported"));
      default: arg.mode = ArgMode::In; break;
    }
    if (a.name) {
      arg.name = ident_to_name(*a.name);
      // Unnamed arguments skip this check and never clash, so several may stand in one list.
      for (const auto& earlier : def.args)
        if (earlier.name == arg.name)
          return std::unexpected(definition_error("parameter name \"" + *arg.name + "\" used more than once"));
    }
    arg.type = TARVIK_TRY(scalar_type(a.type));
    if (a.default_value) arg.default_sql = sql::to_sql(*a.default_value);
    // INOUT arguments count as output columns too. An unnamed one is named by its position among
    // all arguments, not among the outputs: for (int, OUT int) the column is "column2".
    if (arg.mode != ArgMode::In)
      out_columns.emplace_back(arg.name.value_or("column" + std::to_string(i + 1)), arg.type);
    def.args.push_back(std::move(arg));
  }
  def.returns = TARVIK_TRY(result_shape(ctx, st, is_procedure, out_columns));
  // A trigger function gets its input through the TriggerCall and not through parameters. The
  // check needs the result shape, which in turn needs the complete list of output columns.
  if (def.returns.kind == RoutineReturn::Kind::Trigger && (!def.args.empty() || def.language != "plpgsql"))
    return std::unexpected(definition_error("trigger functions take no arguments and are written in plpgsql"));
  def.body = TARVIK_TRY(body_text(st));
  // The parse result is discarded, since the definition stores text. Parsing here makes a syntax
  // error fail the CREATE and not the first call.
  if (def.language == "sql") {
    TARVIK_TRY(parse_sql_statements(def.body));
  } else {
    TARVIK_TRY(plpgsql::parse_plpgsql_body(def.body));
  }
  // If an option is repeated, the last one written wins.
  for (const auto& o : st.options) {
    std::string word = option_word(o);
    if (o.name == "volatility") def.volatility = word;
    else if (o.name == "strict") def.strict = word == "true";
    else if (o.name == "security") def.security_definer = word == "true";
  }

  if (auto existing = TARVIK_TRY(find_routine(ctx, def.name))) {
    if (!st.or_replace)
      return std::unexpected(SqlError::make(sqlstate::duplicate_function, "function \"" + def.name + "\" already exists; use CREATE OR REPLACE"));
    if (existing->procedure != is_procedure)
      return std::unexpected(
          SqlError::make(sqlstate::wrong_object_type, "\"" + def.name + "\" is a " + std::string(kind_word(existing->procedure))));
    // Replacing must keep the return shape exactly, including the column names and types of a
    // table result, so that the result stays what existing callers were written for.
    if (!(existing->returns == def.returns))
      return std::unexpected(
          definition_error("cannot change return type of existing function " + def.name + "; drop it first"));
    // The new definition was built from the statement alone, so the execute setting has to be
    // carried over or a replace would lose it.
    def.execute = existing->execute;
  }
  def.created_at = format_timestamp(ctx.now_micros);
  TARVIK_TRY(save_routine_def(ctx, def));
  StatementResult r;
  r.command = is_procedure ? "CREATE PROCEDURE" : "CREATE FUNCTION";
  return r;
}

// Names are handled one after another, and each is deleted before the next is checked. If a later
// one fails, earlier deletions are already in ctx.tx, so undoing them is up to the owner of the
// transaction.
SqlResult<StatementResult> drop_routines(ExecContext& ctx, const sql::Drop& st) {
  const bool is_procedure = st.kind == sql::Drop::Kind::Procedure;
  const bool any_kind = st.kind == sql::Drop::Kind::Routine;
  const std::string_view asked = any_kind ? "routine" : kind_word(is_procedure);
  for (const auto& sig : st.routines) {
    std::string name = TARVIK_TRY(resolve_relation_name(sig.name));
    auto def = TARVIK_TRY(find_routine(ctx, name));
    // A written argument list names the routine by its input types; OUT arguments are no
    // part of its identity.
    std::string label = name;
    if (def && sig.args) {
      std::vector<DataType> given, declared;
      for (const auto& a : *sig.args)
        if (a.mode != sql::FunctionArg::Mode::Out) given.push_back(TARVIK_TRY(scalar_type(a.type)));
      for (const auto& a : def->args)
        if (a.mode != ArgMode::Out) declared.push_back(a.type);
      // A signature that does not match is treated as a missing routine. If f takes (int, text)
      // and the statement names f(int), the label becomes "f(int)" and def is cleared, so IF
      // EXISTS skips it and otherwise the error shows the types asked for.
      if (given != declared) {
        label += "(";
        for (std::size_t i = 0; i < given.size(); ++i) label += (i ? ", " : "") + std::string(type_name(given[i]));
        label += ")";
        def = nullptr;
      }
    }
    if (!def) {
      if (st.if_exists) continue;
      return std::unexpected(SqlError::make(sqlstate::undefined_function, std::string(asked) + " " + label + " does not exist"));
    }
    // DROP ROUTINE accepts either kind; the other two forms insist on their own.
    if (!any_kind && def->procedure != is_procedure)
      return std::unexpected(SqlError::make(sqlstate::wrong_object_type, name + " is not a " + std::string(kind_word(is_procedure))));
    const std::string dropping = "cannot drop " + std::string(kind_word(def->procedure)) + " " + name;
    // Each table is taken by value because its trigger list may be edited before it is saved back.
    for (auto table : TARVIK_TRY(load_all_table_defs(ctx.tx))) {
      // A trigger uses the function it runs, and any its WHEN condition calls.
      auto uses = [&](const TriggerDef& t) { return t.function == name || (t.when && sql_calls_routine(*t.when, name)); };
      if (auto it = std::find_if(table.triggers.begin(), table.triggers.end(), uses); it != table.triggers.end()) {
        if (!st.cascade)
          return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, dropping + " because trigger " + it->name + " on table " +
                                                             table.name + " uses it; use CASCADE"));
        // CASCADE removes every trigger that uses the function, including one that runs a
        // different function and merely calls this one in its WHEN condition.
        std::erase_if(table.triggers, uses);
        TARVIK_TRY(save_table_def(ctx.tx, table));
      }
      if (table_text_calls(table, name))
        return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, dropping + " because table " + table.name + " uses it"));
    }
    // Views share the "meta" tree with other records, so they are picked out by key prefix. A view
    // that cannot be decoded stops the drop, since its text cannot be searched for a call.
    for (const auto& [key, bytes] : TARVIK_TRY(ctx.tx.scan_tree("meta"))) {
      if (!key.starts_with("view/")) continue;
      auto view = decode_view_def(bytes);
      if (!view) return std::unexpected(SqlError::from_json(view.error()));
      if (sql_calls_routine(view->sql, name))
        return std::unexpected(SqlError::make(sqlstate::dependent_objects_still_exist, dropping + " because view " + view->name + " uses it"));
    }
    TARVIK_TRY(ctx.tx.delete_meta(routine_key(name)));
    // The lookup above cached this definition. Unless it is erased, later statements using this
    // context would still find the routine, and so would a second mention of the name in this
    // list.
    ctx.routines.erase(name);
  }
  StatementResult r;
  r.command = any_kind ? "DROP ROUTINE" : is_procedure ? "DROP PROCEDURE" : "DROP FUNCTION";
  return r;
}

}  // namespace tarvik::core
