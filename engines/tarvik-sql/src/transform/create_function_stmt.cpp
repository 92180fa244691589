// CREATE FUNCTION / PROCEDURE: arguments, result, language, body and the remaining options.

#include "tarvik-sql/printer.hpp"
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Converts one parameter; transform_object_with_args also calls it for the argument lists of DROP.
// A name, type or default that the node lacks is left unset, and a type or default that fails to
// convert ends the call with that error.
Result<FunctionArg> transform_function_parameter(Context& c, const PgQuery__FunctionParameter* n) {
  FunctionArg a;
  switch (n->mode) {
    case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_IN: a.mode = FunctionArg::Mode::In; break;
    case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_OUT: a.mode = FunctionArg::Mode::Out; break;
    case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_INOUT: a.mode = FunctionArg::Mode::InOut; break;
    case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_VARIADIC: a.mode = FunctionArg::Mode::Variadic; break;
    case PG_QUERY__FUNCTION_PARAMETER_MODE__FUNC_PARAM_TABLE: a.mode = FunctionArg::Mode::Table; break;
    // A mode without a case above, such as that of a parameter written with no mode keyword, keeps
    // the default of FunctionArg.
    default: break;
  }
  // An unnamed parameter can carry a null or an empty name, and both must leave a.name unset
  // rather than set to an empty identifier.
  if (n->name && *n->name) a.name = ident_guess(n->name);
  if (n->arg_type) a.type = TARVIK_TRY(transform_type_name(c, n->arg_type));
  if (n->defexpr) a.default_value = TARVIK_TRY(transform_expr(c, n->defexpr));
  return a;
}

// Works through parameters, result type, options and body in turn. The parameters must come before
// the result type, because their loop decides returns_table_written. A node of the wrong kind in
// the parameter or option list is a malformed error, while an unknown kind of body gives an
// unsupported statement, which is a successful result.
Result<Statement> transform_create_function_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CreateFunctionStmt* n = node->create_function_stmt;
  CreateFunction f;
  f.name = name_of(c, n->funcname, n->n_funcname, -1);
  f.or_replace = n->replace;
  f.is_procedure = n->is_procedure;
  for (std::size_t i = 0; i < n->n_parameters; ++i) {
    const PgQuery__Node* p = n->parameters[i];
    if (p->node_case != PG_QUERY__NODE__NODE_FUNCTION_PARAMETER) return std::unexpected(malformed("CREATE FUNCTION"));
    FunctionArg a = TARVIK_TRY(transform_function_parameter(c, p->function_parameter));
    if (a.mode == FunctionArg::Mode::Table) {
      // RETURNS TABLE (...) columns come as TABLE-mode arguments.
      f.returns_table_written = true;
      // RETURNS TABLE (id int, note text) adds two columns here and nothing to f.args. A column
      // without a name gets an empty Ident.
      f.returns_table.push_back(ColumnDef{a.name.value_or(Ident{}), std::move(a.type), {}, std::nullopt});
    } else {
      f.args.push_back(std::move(a));
    }
  }
  // For RETURNS TABLE the grammar also fills in a return type of its own making; keeping it would
  // record a RETURNS clause that was not written.
  if (n->return_type && !f.returns_table_written) f.returns = TARVIK_TRY(transform_type_name(c, n->return_type));
  for (std::size_t i = 0; i < n->n_options; ++i) {
    const PgQuery__Node* o = n->options[i];
    if (o->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) return std::unexpected(malformed("CREATE FUNCTION"));
    const PgQuery__DefElem* e = o->def_elem;
    std::string name = e->defname ? e->defname : "";
    if (name == "language") {
      f.language = ident_guess(str_of(e->arg));
    } else if (name == "as") {
      // AS can hold one string, the body, or two for a C function, the object file and the link
      // symbol; f.as keeps them in that order.
      if (e->arg && e->arg->node_case == PG_QUERY__NODE__NODE_LIST) {
        for (std::size_t k = 0; k < e->arg->list->n_items; ++k) f.as.push_back(str_of(e->arg->list->items[k]));
      } else {
        f.as.push_back(str_of(e->arg));
      }
    } else if (name == "set") {
      // SET x = v inside a routine definition: kept as its printed text.
      std::string text;
      if (e->arg && e->arg->node_case == PG_QUERY__NODE__NODE_VARIABLE_SET_STMT) {
        const PgQuery__VariableSetStmt* v = e->arg->variable_set_stmt;
        SetVariable sv;
        std::string name = v->name ? v->name : "";
        // Splits a dotted setting name. For "app.mode" the first pass finds the dot at 3 and
        // pushes "app", then at becomes 4, no further dot is found, "mode" is pushed and the loop
        // ends. The push comes before the exit test, so even an empty name gives one part and
        // sv.name.front() below has something to read.
        for (std::size_t at = 0;;) {
          auto dot = name.find('.', at);
          sv.name.push_back(ident_guess(name.substr(at, dot == std::string::npos ? std::string::npos : dot - at)));
          if (dot == std::string::npos) break;
          at = dot + 1;
        }
        if (v->kind == PG_QUERY__VARIABLE_SET_KIND__VAR_SET_VALUE) {
          sv.values = TARVIK_TRY(transform_expr_list(c, v->args, v->n_args));
          text = to_sql(Statement(std::move(sv)));
        } else if (v->kind == PG_QUERY__VARIABLE_SET_KIND__VAR_SET_DEFAULT) {
          sv.form = SetVariable::Form::Default;
          text = to_sql(Statement(std::move(sv)));
        } else {
          text = "SET " + to_sql(sv.name.front()) + " FROM CURRENT";
        }
      }
      // The SET clause is stored as a string literal holding SQL text, so a reader of the options
      // must treat "set" differently from an option whose string is a plain value.
      f.options.push_back(Option{"set", Expr(Literal{Literal::Kind::String, text})});
    } else {
      // Passes a list of one, the current option. A successful call returns one Option for each
      // item, so front() exists.
      auto opts = TARVIK_TRY(transform_def_elems(c, &n->options[i], 1));
      f.options.push_back(std::move(opts.front()));
    }
  }
  // The SQL-standard body is separate from the AS strings: a lone RETURN fills return_expr, and a
  // list fills atomic_body.
  if (const PgQuery__Node* body = n->sql_body) {
    if (body->node_case == PG_QUERY__NODE__NODE_RETURN_STMT) {
      f.return_expr = TARVIK_TRY(transform_expr(c, body->return_stmt->returnval));
    } else if (body->node_case == PG_QUERY__NODE__NODE_LIST) {
      // Set before the statements are read, so that an empty BEGIN ATOMIC END still differs from a
      // function without such a body.
      f.atomic_written = true;
      // BEGIN ATOMIC ... END: a list holding one list of statements.
      const PgQuery__List* outer = body->list;
      for (std::size_t k = 0; k < outer->n_items; ++k) {
        const PgQuery__Node* inner = outer->items[k];
        if (inner && inner->node_case == PG_QUERY__NODE__NODE_LIST) {
          for (std::size_t j = 0; j < inner->list->n_items; ++j) {
            const PgQuery__Node* st = inner->list->items[j];
            if (st->node_case == PG_QUERY__NODE__NODE_RETURN_STMT) {
              // RETURN inside BEGIN ATOMIC is kept as the query it returns.
              Select sel;
              // RETURN a + 1 becomes SELECT a + 1, a single item with no alias, wrapped in a Query
              // so that atomic_body holds only statements.
              sel.items.push_back(SelectItem{TARVIK_TRY(transform_expr(c, st->return_stmt->returnval)), std::nullopt});
              Query q;
              q.body = std::move(sel);
              f.atomic_body.push_back(Box<Statement>(Statement(std::move(q))));
            } else {
              f.atomic_body.push_back(Box<Statement>(TARVIK_TRY(transform_statement(c, st))));
            }
          }
        }
      }
    } else {
      // Drops everything gathered in f and returns the raw node as text, so no half-converted
      // function gets out.
      return unsupported_statement(node);
    }
  }
  return Statement(std::move(f));
}

}  // namespace tarvik::sql::transform
