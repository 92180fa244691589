/*
 * Converts DROP statements for the object kinds that the tree models. The object type is mapped
 * first, since it decides how a list of name parts is read afterwards. Plain objects end up in
 * names, policies and triggers also set table, and routines with their signatures go through
 * transform_object_with_args into routines. An object type or name form without a case makes the
 * whole statement unsupported.
 */
#include "transform/transform.hpp"
#include "tarvik-base/try.hpp"

namespace tarvik::sql::transform {

Result<RoutineSignature> transform_object_with_args(Context& c, const PgQuery__ObjectWithArgs* n) {
  RoutineSignature s;
  s.name = ObjectName{ident_list(n->objname, n->n_objname)};
  // Keeps DROP FUNCTION f apart from DROP FUNCTION f(): the first leaves s.args unset, the second
  // sets it to an empty list.
  if (!n->args_unspecified) {
    std::vector<FunctionArg> args;
    // objfuncargs carries full parameters with modes and names, so it is preferred; objargs holds
    // only types and is the fallback, giving arguments with nothing but a type set. When both are
    // empty the result is an empty list.
    if (n->n_objfuncargs) {
      for (std::size_t i = 0; i < n->n_objfuncargs; ++i) {
        const PgQuery__Node* a = n->objfuncargs[i];
        if (a->node_case != PG_QUERY__NODE__NODE_FUNCTION_PARAMETER) return std::unexpected(malformed("an argument list"));
        args.push_back(TARVIK_TRY(transform_function_parameter(c, a->function_parameter)));
      }
    } else {
      for (std::size_t i = 0; i < n->n_objargs; ++i) {
        const PgQuery__Node* a = n->objargs[i];
        if (a->node_case != PG_QUERY__NODE__NODE_TYPE_NAME) return std::unexpected(malformed("an argument list"));
        FunctionArg fa;
        fa.type = TARVIK_TRY(transform_type_name(c, a->type_name));
        args.push_back(std::move(fa));
      }
    }
    s.args = std::move(args);
  }
  return s;
}

Result<Statement> transform_drop_stmt(Context& c, const PgQuery__Node* node) {
  const PgQuery__DropStmt* n = node->drop_stmt;
  Drop d;
  d.if_exists = n->missing_ok;
  d.concurrently = n->concurrent;
  d.cascade = n->behavior == PG_QUERY__DROP_BEHAVIOR__DROP_CASCADE;
  switch (n->remove_type) {
    case PG_QUERY__OBJECT_TYPE__OBJECT_TABLE: d.kind = Drop::Kind::Table; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_VIEW: d.kind = Drop::Kind::View; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_MATVIEW: d.kind = Drop::Kind::MaterializedView; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_INDEX: d.kind = Drop::Kind::Index; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_SCHEMA: d.kind = Drop::Kind::Schema; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_TYPE: d.kind = Drop::Kind::Type; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_SEQUENCE: d.kind = Drop::Kind::Sequence; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_EXTENSION: d.kind = Drop::Kind::Extension; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_POLICY: d.kind = Drop::Kind::Policy; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_TRIGGER: d.kind = Drop::Kind::Trigger; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_FUNCTION: d.kind = Drop::Kind::Function; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_PROCEDURE: d.kind = Drop::Kind::Procedure; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_ROUTINE: d.kind = Drop::Kind::Routine; break;
    case PG_QUERY__OBJECT_TYPE__OBJECT_DOMAIN: d.kind = Drop::Kind::Domain; break;
    // Returns before any object is looked at, so d.kind is set whenever the loop below runs.
    default: return unsupported_statement(node);
  }
  for (std::size_t i = 0; i < n->n_objects; ++i) {
    const PgQuery__Node* o = n->objects[i];
    switch (o->node_case) {
      case PG_QUERY__NODE__NODE_LIST: {
        std::vector<Ident> parts = ident_list(o->list->items, o->list->n_items);
        // DROP POLICY p ON app.users gives the parts app, users, p. The last is taken off as the
        // name and the remaining app.users becomes the table. Fewer than two parts cannot hold
        // both, and the check also keeps back() off an empty list.
        if (d.kind == Drop::Kind::Policy || d.kind == Drop::Kind::Trigger) {
          // name ON table: the list holds the table's parts, then the name.
          if (parts.size() < 2) return std::unexpected(malformed("DROP"));
          Ident name = parts.back();
          parts.pop_back();
          d.table = ObjectName{parts};
          d.names.push_back(ObjectName{{name}});
        } else {
          // For other kinds the whole list is one qualified name, so app.users stays a single
          // entry with two parts.
          d.names.push_back(ObjectName{std::move(parts)});
        }
        break;
      }
      // Objects whose names take no schema prefix, such as schemas and extensions, come as a
      // single string.
      case PG_QUERY__NODE__NODE_STRING:
        d.names.push_back(ObjectName{{ident_guess(str_of(o))}});
        break;
      case PG_QUERY__NODE__NODE_TYPE_NAME: {
        TypeName t = TARVIK_TRY(transform_type_name(c, o->type_name));
        // DROP TYPE and DROP DOMAIN give their names as type names. One that transform_type_name
        // recognised as a keyword has its text there instead of in t.name, so it is turned back
        // into an identifier.
        if (!t.keyword.empty()) d.names.push_back(ObjectName{{ident_guess(t.keyword)}});
        else d.names.push_back(t.name);
        break;
      }
      case PG_QUERY__NODE__NODE_OBJECT_WITH_ARGS:
        d.routines.push_back(TARVIK_TRY(transform_object_with_args(c, o->object_with_args)));
        break;
      default:
        return unsupported_statement(node);
    }
  }
  return Statement(std::move(d));
}

}  // namespace tarvik::sql::transform
