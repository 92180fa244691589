// The small data-definition kinds: schemas, enumerated types and extensions.

#include "schema_objects.hpp"

#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

}  // namespace

// A schema is only a marker under its "schema/" key: the stored "1" is never read here, and the
// presence of the key alone decides whether the name is taken.
SqlResult<StatementResult> execute_create_schema(ExecContext& ctx, const sql::CreateSchema& s) {
  if (s.authorization) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "schema authorization is not supported"));
  if (!s.name) return std::unexpected(SqlError::make(sqlstate::syntax_error, "CREATE SCHEMA needs a name"));
  std::string name = ident_to_name(*s.name);
  TARVIK_TRY(check_object_name(name));
  // These two schemas exist without a stored record, so they are tested by name before storage is
  // asked. CREATE SCHEMA public is thus a duplicate, and succeeds without a write when IF NOT
  // EXISTS is given.
  bool exists = name == "pg_catalog" || name == "public" || TARVIK_TRY(ctx.tx.get_meta("schema/" + name)).has_value();
  if (exists) {
    if (s.if_not_exists) return command_only("CREATE SCHEMA");
    return std::unexpected(SqlError::make(sqlstate::duplicate_schema, "schema \"" + name + "\" already exists"));
  }
  TARVIK_TRY(ctx.tx.put_meta("schema/" + name, "1"));
  return command_only("CREATE SCHEMA");
}

// An enum is stored as the JSON list of its labels, in the order written. An existing name is
// refused rather than overwritten, which keeps its labels intact.
SqlResult<StatementResult> execute_create_type(ExecContext& ctx, const sql::CreateType& t) {
  if (t.kind != sql::CreateType::Kind::Enum) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only enum types are supported"));
  std::string name = TARVIK_TRY(resolve_relation_name(t.name));
  if (TARVIK_TRY(ctx.tx.get_meta("enum/" + name)))
    return std::unexpected(SqlError::make(sqlstate::duplicate_object, "type \"" + name + "\" already exists"));
  TARVIK_TRY(ctx.tx.put_meta("enum/" + name, encode_json(t.labels)));
  return command_only("CREATE TYPE");
}

// Takes no context and so changes nothing stored: success means that each name passed the
// availability check.
SqlResult<StatementResult> execute_drop_extension(const sql::Drop& d) {
  for (const auto& name : d.names) {
    if (name.parts.size() != 1)
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "extension \"" + name.parts.back().value + "\" is not available"));
    TARVIK_TRY(check_extension_available(name.parts[0], d.if_exists, "DROP EXTENSION"));
  }
  return command_only("DROP EXTENSION");
}

}  // namespace tarvik::core
