// Options written as name = value: index WITH (...), view WITH (...), function options,
// EXPLAIN (...) and extension options. Values keep their literal kind.

#include "text.hpp"
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Gives one Option for each item, in the same order; transform_create_function_stmt relies on this
// when it passes a single item and takes the front. An option written without a value leaves
// o.value unset, which transform_explain_stmt reads as switched on.
Result<std::vector<Option>> transform_def_elems(Context& c, PgQuery__Node* const* items, std::size_t n) {
  std::vector<Option> out;
  for (std::size_t i = 0; i < n; ++i) {
    const PgQuery__Node* d = items[i];
    if (d->node_case != PG_QUERY__NODE__NODE_DEF_ELEM) return std::unexpected(malformed("an option list"));
    const PgQuery__DefElem* e = d->def_elem;
    Option o;
    o.name = e->defname ? e->defname : "";
    if (const PgQuery__Node* a = e->arg) {
      switch (a->node_case) {
        case PG_QUERY__NODE__NODE_INTEGER:
          o.value = Expr(Literal{Literal::Kind::Number, std::to_string(a->integer->ival)});
          break;
        case PG_QUERY__NODE__NODE_FLOAT:
          // The grammar hands over such numbers as text, and they stay text, so 0.10 keeps its
          // last zero and a number too large for an integer loses no digits.
          o.value = Expr(Literal{Literal::Kind::Number, a->float_->fval ? a->float_->fval : "0"});
          break;
        case PG_QUERY__NODE__NODE_BOOLEAN:
          o.value = Expr(Literal{Literal::Kind::Bool, a->boolean->boolval ? "true" : "false"});
          break;
        case PG_QUERY__NODE__NODE_STRING:
          o.value = Expr(Literal{Literal::Kind::String, str_of(a)});
          break;
        case PG_QUERY__NODE__NODE_TYPE_NAME: {
          // A bare word as a value (FORMAT json, m = on) reads as a type name to the grammar.
          TypeName t = TARVIK_TRY(transform_type_name(c, a->type_name));
          ColumnRef word;
          // A word that transform_type_name took for a built-in type has its text in keyword, and
          // any other has it in name. Both end up as a ColumnRef, so the value is a bare word and
          // not a quoted string.
          if (t.keyword.empty()) word.parts = t.name.parts;
          else word.parts.push_back(Ident{ascii_lower(t.keyword), false});
          o.value = Expr(std::move(word));
          break;
        }
        // Strings inside a list are made into literals directly, as for a single string above;
        // other items go through transform_expr, and the first that fails ends the whole call.
        case PG_QUERY__NODE__NODE_LIST: {
          ArrayExpr list;
          for (std::size_t k = 0; k < a->list->n_items; ++k) {
            const PgQuery__Node* item = a->list->items[k];
            if (item->node_case == PG_QUERY__NODE__NODE_STRING)
              list.elements.push_back(Expr(Literal{Literal::Kind::String, str_of(item)}));
            else
              list.elements.push_back(TARVIK_TRY(transform_expr(c, item)));
          }
          o.value = Expr(std::move(list));
          break;
        }
        default:
          o.value = TARVIK_TRY(transform_expr(c, a));
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tarvik::sql::transform
