// Function calls. The calls the grammar reads with a syntax of their own (EXTRACT, POSITION,
// SUBSTRING ... FROM ... FOR, TRIM, AT TIME ZONE) come marked as such and get their own
// nodes; the other special forms are kept as unsupported expressions.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

namespace {

// Expects a node that holds a function call, and picks the form by function name and argument
// count. A combination that matches no branch falls through to the end and is kept as an
// unsupported expression, not an error.
Result<Expr> transform_sql_syntax_call(Context& c, const PgQuery__Node* node, const std::string& fname) {
  const PgQuery__FuncCall* f = node->func_call;
  int loc = f->location;
  auto arg = [&](std::size_t i) { return transform_expr(c, f->args[i]); };
  // The field must be a string constant because it is read straight out of the node; it is then
  // lowered in ASCII, so YEAR and year give the same tree.
  if (fname == "extract" && f->n_args == 2 && f->args[0]->node_case == PG_QUERY__NODE__NODE_A_CONST &&
      f->args[0]->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL) {
    Extract e;
    e.field = f->args[0]->a_const->sval->sval;
    for (char& ch : e.field)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    e.source = TARVIK_TRY(arg(1));
    return Expr(std::move(e), loc);
  }
  if (fname == "position" && f->n_args == 2) {
    Position p;
    // The grammar swaps the operands: POSITION('b' IN 'abc') arrives as position('abc', 'b'), so
    // the first argument is the text searched.
    p.haystack = TARVIK_TRY(arg(0));
    p.needle = TARVIK_TRY(arg(1));
    return Expr(std::move(p), loc);
  }
  if (fname == "substring" && f->n_args >= 2 && f->n_args <= 3) {
    Substring s;
    s.operand = TARVIK_TRY(arg(0));
    // SUBSTRING(s FOR n) comes as substring(s, 1, n::int4) with both made up by the grammar,
    // which marks them with no location.
    const PgQuery__Node* a1 = f->args[1];
    const PgQuery__Node* a2 = f->n_args == 3 ? f->args[2] : nullptr;
    // SUBSTRING(s FOR 5) matches here: the made-up 1 is dropped, leaving from unset, and the cast
    // is peeled off so that for_length is just 5. Both locations are tested because SUBSTRING(s
    // FROM 1 FOR 5) has a 1 that was written and must be kept.
    if (a2 && a1->node_case == PG_QUERY__NODE__NODE_A_CONST && a1->a_const->location < 0 &&
        a2->node_case == PG_QUERY__NODE__NODE_TYPE_CAST && a2->type_cast->location < 0) {
      s.for_length = Box<Expr>(TARVIK_TRY(transform_expr(c, a2->type_cast->arg)));
      return Expr(std::move(s), loc);
    }
    s.from = Box<Expr>(TARVIK_TRY(arg(1)));
    if (f->n_args == 3) s.for_length = Box<Expr>(TARVIK_TRY(arg(2)));
    return Expr(std::move(s), loc);
  }
  if ((fname == "btrim" || fname == "ltrim" || fname == "rtrim") && f->n_args >= 1 && f->n_args <= 2) {
    Trim t;
    t.side = fname == "btrim" ? Trim::Side::Both : fname == "ltrim" ? Trim::Side::Leading : Trim::Side::Trailing;
    // btrim stands for TRIM both with and without the word BOTH, so the side counts as written
    // only for LEADING and TRAILING.
    t.side_written = fname != "btrim";
    t.operand = TARVIK_TRY(arg(0));
    if (f->n_args == 2) t.characters = Box<Expr>(TARVIK_TRY(arg(1)));
    return Expr(std::move(t), loc);
  }
  if (fname == "timezone" && f->n_args == 2) {
    AtTimeZone z;
    // The zone comes first in the call: t AT TIME ZONE 'UTC' arrives as timezone('UTC', t).
    z.zone = TARVIK_TRY(arg(0));
    z.operand = TARVIK_TRY(arg(1));
    return Expr(std::move(z), loc);
  }
  return unsupported_expr(node, loc);
}

}  // namespace

// Returns a bare FunctionCall rather than an Expr; transform_func_call wraps it and adds the
// location.
Result<FunctionCall> transform_plain_func_call(Context& c, const PgQuery__FuncCall* f) {
  FunctionCall call;
  call.name = name_of(c, f->funcname, f->n_funcname, f->location);
  bool named = false;
  for (std::size_t i = 0; i < f->n_args; ++i) {
    const PgQuery__Node* a = f->args[i];
    if (a->node_case == PG_QUERY__NODE__NODE_NAMED_ARG_EXPR) {
      // arg_names runs parallel to args, so a positional argument pushes an empty entry. For f(1,
      // b => 2) the names are unset and b.
      named = true;
      call.arg_names.push_back(ident_guess(a->named_arg_expr->name ? a->named_arg_expr->name : ""));
      call.args.push_back(TARVIK_TRY(transform_expr(c, a->named_arg_expr->arg)));
    } else {
      call.arg_names.push_back(std::nullopt);
      call.args.push_back(TARVIK_TRY(transform_expr(c, a)));
    }
  }
  // With no named argument the list holds only empty entries and is cleared, so arg_names is
  // either empty or as long as args.
  if (!named) call.arg_names.clear();
  call.star = f->agg_star;
  call.distinct = f->agg_distinct;
  call.variadic = f->func_variadic;
  call.within_group = f->agg_within_group;
  call.order_by = TARVIK_TRY(transform_sort_list(c, f->agg_order, f->n_agg_order));
  if (f->agg_filter) call.filter = Box<Expr>(TARVIK_TRY(transform_expr(c, f->agg_filter)));
  if (f->over) {
    call.over = Box<WindowSpec>(TARVIK_TRY(transform_window_def(c, f->over)));
    // OVER w names a window directly and takes no parentheses; OVER (w ...) keeps its base window
    // in another field of the node, so name is not set for it.
    if ((*call.over)->name) (*call.over)->parenthesized = false;  // OVER w
  }
  return call;
}

Result<Expr> transform_func_call(Context& c, const PgQuery__Node* node) {
  const PgQuery__FuncCall* f = node->func_call;
  if (f->funcformat == PG_QUERY__COERCION_FORM__COERCE_SQL_SYNTAX) {
    // Only the last part of the name is compared, because the grammar qualifies these calls
    // itself, as in pg_catalog.extract. The format check above keeps an ordinary call to a
    // function named extract or position out of this path.
    std::string fname = f->n_funcname ? str_of(f->funcname[f->n_funcname - 1]) : "";
    return transform_sql_syntax_call(c, node, fname);
  }
  return Expr(TARVIK_TRY(transform_plain_func_call(c, f)), f->location);
}

}  // namespace tarvik::sql::transform
