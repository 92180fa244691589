// CREATE TABLE ... AS and CREATE MATERIALIZED VIEW, which the grammar gives as one node.

#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

// Checks the clauses first, converts the query once, then moves it into either a CreateView or a
// CreateTableAs, depending on the object type.
Result<Statement> transform_create_table_as_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__CreateTableAsStmt* n = node->create_table_as_stmt;
  const PgQuery__IntoClause* into = n->into;
  // The checks for into, its relation and the query come first because the code below reads
  // through them without testing again. Only a SELECT node is accepted as the source, so CREATE
  // TABLE ... AS EXECUTE is unsupported, as is SELECT INTO.
  if (!into || !into->rel || !n->query || n->query->node_case != PG_QUERY__NODE__NODE_SELECT_STMT ||
      n->is_select_into || into->n_options || (into->table_space_name && *into->table_space_name) ||
      (into->access_method && *into->access_method))
    return unsupported_statement(node);
  Query q = TARVIK_TRY(transform_select_stmt(c, n->query->select_stmt));
  std::string persistence = into->rel->relpersistence ? into->rel->relpersistence : "p";
  if (n->objtype == PG_QUERY__OBJECT_TYPE__OBJECT_MATVIEW) {
    CreateView v;
    v.materialized = true;
    v.name = name_of_range_var(c, into->rel);
    v.columns = ident_list(into->col_names, into->n_col_names);
    v.query = std::move(q);
    v.if_not_exists = n->if_not_exists;
    // The node records WITH NO DATA as skip_data, so the sense is turned round: skip_data true
    // gives with_data false.
    v.with_data = !into->skip_data;
    return Statement(std::move(v));
  }
  CreateTableAs t;
  t.name = name_of_range_var(c, into->rel);
  t.if_not_exists = n->if_not_exists;
  t.temporary = persistence == "t";
  t.columns = ident_list(into->col_names, into->n_col_names);
  t.query = std::move(q);
  t.with_data = !into->skip_data;
  return Statement(std::move(t));
}

}  // namespace tarvik::sql::transform
