/*
 * Builds a CreateType of the Enum kind from the parsed type name and label list; no step here
 * returns an error.
 */
#include "transform/transform.hpp"

namespace tarvik::sql::transform {

Result<Statement> transform_create_enum_stmt(Context&, const PgQuery__Node* node) {
  const PgQuery__CreateEnumStmt* n = node->create_enum_stmt;
  CreateType t;
  t.kind = CreateType::Kind::Enum;
  t.name = ObjectName{ident_list(n->type_name, n->n_type_name)};
  t.labels = strings_of(n->vals, n->n_vals);
  return Statement(std::move(t));
}

}  // namespace tarvik::sql::transform
