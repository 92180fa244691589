/*
 * Turns a raw CREATE INDEX node into a CreateIndex. Names and flags are copied first, then come
 * the key items, the INCLUDE columns, the options and the WHERE predicate. A clause that
 * CreateIndex cannot carry makes the whole statement unsupported, so an index is not described
 * with part of its definition dropped.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_index_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__IndexStmt* n = node->index_stmt;
  if ((n->table_space && *n->table_space) || n->n_exclude_op_names) return unsupported_statement(node);
  CreateIndex s;
  if (n->idxname && *n->idxname) s.name = ident_guess(n->idxname);
  s.table = name_of_range_var(c, n->relation);
  // The grammar clears inh when ONLY is written before the table name.
  s.only = !n->relation->inh;
  s.unique = n->unique;
  s.concurrently = n->concurrent;
  s.if_not_exists = n->if_not_exists;
  s.nulls_not_distinct = n->nulls_not_distinct;
  // The grammar fills in btree when no method is written; the text tells whether it was.
  if (n->access_method) s.method = n->access_method;
  for (std::size_t i = 0; i < n->n_index_params; ++i) {
    const PgQuery__Node* p = n->index_params[i];
    if (p->node_case != PG_QUERY__NODE__NODE_INDEX_ELEM) return std::unexpected(malformed("CREATE INDEX"));
    const PgQuery__IndexElem* e = p->index_elem;
    if (e->n_opclassopts) return unsupported_statement(node);
    IndexItem item;
    // A key is either a plain column or an expression. The column name is wrapped in a ColumnRef
    // so that both forms share item.expr.
    if (e->name && *e->name) item.expr = Expr(ColumnRef{{ident_guess(e->name)}, false});
    else item.expr = TARVIK_TRY(transform_expr(c, e->expr));
    if (e->n_opclass) item.opclass = ObjectName{ident_list(e->opclass, e->n_opclass)};
    if (e->n_collation) {
      item.collation = ObjectName{ident_list(e->collation, e->n_collation)};
      // Collation names often depend on case. Unquoted, "C" would fold to c and name a different
      // collation, so each part is marked quoted whatever ident_guess decided.
      for (auto& part : item.collation->parts) part.quoted = true;
    }
    // With no ASC or DESC written the ordering matches neither test, and direction keeps its
    // initial value. The NULLS tests below work the same way.
    if (e->ordering == PG_QUERY__SORT_BY_DIR__SORTBY_ASC) item.direction = OrderByItem::Direction::Asc;
    if (e->ordering == PG_QUERY__SORT_BY_DIR__SORTBY_DESC) item.direction = OrderByItem::Direction::Desc;
    if (e->nulls_ordering == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_FIRST) item.nulls = OrderByItem::Nulls::First;
    if (e->nulls_ordering == PG_QUERY__SORT_BY_NULLS__SORTBY_NULLS_LAST) item.nulls = OrderByItem::Nulls::Last;
    s.items.push_back(std::move(item));
  }
  for (std::size_t i = 0; i < n->n_index_including_params; ++i) {
    const PgQuery__Node* p = n->index_including_params[i];
    // INCLUDE is held as a list of bare names, so an element without a name, such as an
    // expression, cannot be represented.
    if (p->node_case == PG_QUERY__NODE__NODE_INDEX_ELEM && p->index_elem->name && *p->index_elem->name)
      s.include.push_back(ident_guess(p->index_elem->name));
    else
      return unsupported_statement(node);
  }
  s.options = TARVIK_TRY(transform_def_elems(c, n->options, n->n_options));
  if (n->where_clause) s.where = TARVIK_TRY(transform_expr(c, n->where_clause));
  return Statement(std::move(s));
}

}  // namespace tarvik::sql::transform
