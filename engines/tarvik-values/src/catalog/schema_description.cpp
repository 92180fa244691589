/*
 * Builds a JSON description of a schema: routines, tables and views, each sorted by name.
 * describe_schema hands every item to a describe function, which fills one object; list_of applies
 * such a function to a vector, and describe_trigger serves tables and views alike. The describe
 * functions set their keys in alphabetical order, and an optional value that is not set appears as
 * null, so its key is present either way.
 */
#include "tarvik-values/catalog/schema_description.hpp"

#include <algorithm>

namespace tarvik::inline values {

namespace {

// Indexed by the numeric value of Privilege and, in describe_table, of PolicyCommand as well, so
// both enums have to keep this order.
constexpr std::array<std::string_view, 5> kPrivilegeNames = {"ALL", "SELECT", "INSERT", "UPDATE", "DELETE"};

JsonValue strings(const std::vector<std::string>& v) {
  JsonValue::Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return JsonValue(std::move(a));
}

// Keeps an unset text apart from an empty one: nullopt becomes null, and an empty string stays a
// string.
JsonValue opt_text(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(); }

// One key per role. A role whose privilege set is empty still appears, with an empty array.
JsonValue grants_object(const GrantMap& g) {
  JsonObject o;
  for (const auto& [role, privileges] : g) {
    JsonValue::Array a;
    for (Privilege p : privileges) a.emplace_back(kPrivilegeNames[static_cast<std::size_t>(p)]);
    o.set(role, JsonValue(std::move(a)));
  }
  return JsonValue(std::move(o));
}

// The parse result is dereferenced without a test, so the argument must be valid JSON; the one
// caller passes text that encode_json has just produced.
JsonValue stored_form(const std::string& json) { return *parse_json_value(json); }

template <class T, class F>
JsonValue list_of(const std::vector<T>& items, F describe) {
  JsonValue::Array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(describe(i));
  return JsonValue(std::move(a));
}

}  // namespace

JsonValue describe_trigger(const TriggerDef& t) {
  JsonObject o;
  o.set("arguments", strings(t.args));
  o.set("columns", strings(t.columns));
  o.set("createdAt", JsonValue(t.created_at));
  o.set("enabled", JsonValue(t.enabled));
  JsonValue::Array events;
  for (TriggerEvent e : t.events) events.emplace_back(json_enum_name(e));
  o.set("events", JsonValue(std::move(events)));
  o.set("function", JsonValue(t.function));
  o.set("level", JsonValue(t.row ? "row" : "statement"));
  o.set("name", JsonValue(t.name));
  o.set("timing", JsonValue(json_enum_name(t.timing)));
  o.set("when", opt_text(t.when));
  return JsonValue(std::move(o));
}

JsonValue describe_table(const TableDef& t) {
  JsonObject o;
  o.set("checks", list_of(t.checks, [](const CheckDef& c) {
          JsonObject x;
          x.set("expr", JsonValue(c.expr));
          x.set("name", JsonValue(c.name));
          return JsonValue(std::move(x));
        }));
  o.set("columns", list_of(t.columns, [](const ColumnDef& c) {
          JsonObject x;
          x.set("declaredType", opt_text(c.declared));
          x.set("default", opt_text(c.default_sql));
          x.set("name", JsonValue(c.name));
          x.set("notNull", JsonValue(c.not_null));
          x.set("serial", JsonValue(c.serial));
          x.set("type", JsonValue(type_name(c.type)));
          return JsonValue(std::move(x));
        }));
  o.set("createdAt", JsonValue(t.created_at));
  o.set("foreignKeys", list_of(t.foreign_keys, [](const ForeignKeyDef& f) {
          JsonObject x;
          x.set("columns", strings(f.columns));
          x.set("name", JsonValue(f.name));
          x.set("onDelete", JsonValue(json_enum_name(f.on_delete)));
          x.set("onUpdate", JsonValue(json_enum_name(f.on_update)));
          x.set("referencedColumns", strings(f.ref_columns));
          x.set("references", JsonValue(f.ref_table));
          return JsonValue(std::move(x));
        }));
  o.set("grants", grants_object(t.grants));
  o.set("indexes", list_of(t.indexes, [](const IndexDef& i) {
          JsonObject x;
          x.set("columns", strings(i.columns));
          // No expressions gives null here, whereas columns and include stay arrays even when
          // empty. The unique entries below follow the same rule.
          x.set("expressions", i.exprs.empty() ? JsonValue() : strings(i.exprs));
          x.set("include", strings(i.include));
          x.set("method", i.method.to_json());
          x.set("name", JsonValue(i.name));
          x.set("where", opt_text(i.predicate));
          return JsonValue(std::move(x));
        }));
  // An ordinary table still gets the materializedView key, with null, so a consumer can test the
  // value instead of the key.
  if (t.materialized) {
    JsonObject m;
    m.set("definition", JsonValue(t.materialized->sql));
    m.set("dependsOn", strings(t.materialized->depends));
    m.set("populated", JsonValue(t.materialized->populated));
    o.set("materializedView", JsonValue(std::move(m)));
  } else {
    o.set("materializedView", JsonValue());
  }
  o.set("name", JsonValue(t.name));
  o.set("policies", list_of(t.policies, [](const PolicyDef& p) {
          JsonObject x;
          x.set("command", JsonValue(kPrivilegeNames[static_cast<std::size_t>(p.command)]));
          x.set("name", JsonValue(p.name));
          // policy_applies treats an empty role list as every role, and the output says so by
          // naming public.
          x.set("roles", p.roles.empty() ? strings({"public"}) : strings(p.roles));
          x.set("using", opt_text(p.using_sql));
          x.set("withCheck", opt_text(p.with_check));
          return JsonValue(std::move(x));
        }));
  o.set("primaryKey", strings(t.primary_key));
  o.set("rowLevelSecurity", JsonValue(t.rls_enabled));
  o.set("triggers", list_of(t.triggers, describe_trigger));
  o.set("unique", list_of(t.uniques, [](const UniqueDef& u) {
          JsonObject x;
          x.set("columns", strings(u.columns));
          x.set("expressions", u.exprs.empty() ? JsonValue() : strings(u.exprs));
          x.set("name", JsonValue(u.name));
          x.set("where", opt_text(u.predicate));
          return JsonValue(std::move(x));
        }));
  return JsonValue(std::move(o));
}

// Grants and triggers go through the same helpers as in describe_table, so both kinds of object
// show them alike.
JsonValue describe_view(const ViewDef& v) {
  JsonObject o;
  o.set("columns", strings(v.columns));
  o.set("createdAt", JsonValue(v.created_at));
  o.set("definition", JsonValue(v.sql));
  o.set("dependsOn", strings(v.depends));
  o.set("grants", grants_object(v.grants));
  o.set("name", JsonValue(v.name));
  o.set("triggers", list_of(v.triggers, describe_trigger));
  return JsonValue(std::move(o));
}

JsonValue describe_routine(const RoutineDef& r) {
  JsonObject o;
  o.set("arguments", list_of(r.args, [](const RoutineArg& a) {
          JsonObject x;
          x.set("default", opt_text(a.default_sql));
          x.set("mode", JsonValue(json_enum_name(a.mode)));
          x.set("name", opt_text(a.name));
          x.set("type", JsonValue(type_name(a.type)));
          return JsonValue(std::move(x));
        }));
  o.set("createdAt", JsonValue(r.created_at));
  // Null and an empty array differ: null means no execute list is set, while [] means a list is
  // set with no role in it.
  if (r.execute) {
    JsonValue::Array a;
    for (const auto& role : *r.execute) a.emplace_back(role);
    o.set("execute", JsonValue(std::move(a)));
  } else {
    o.set("execute", JsonValue());
  }
  o.set("kind", JsonValue(r.procedure ? "procedure" : "function"));
  o.set("language", JsonValue(r.language));
  o.set("name", JsonValue(r.name));
  // Encodes with the codec of the return type and parses the text back, so returns has the same
  // shape here as in the stored routine, for example {"kind":"void"}.
  o.set("returns", stored_form(encode_json(r.returns)));
  o.set("securityDefiner", JsonValue(r.security_definer));
  o.set("strict", JsonValue(r.strict));
  o.set("volatility", JsonValue(r.volatility));
  return JsonValue(std::move(o));
}

// The vectors are taken by value because they are sorted in place here; a caller that passes its
// own vectors keeps their order.
JsonValue describe_schema(std::vector<TableDef> tables, std::vector<ViewDef> views, std::vector<RoutineDef> routines) {
  // Names compare byte by byte, so Zed sorts before apple and the order does not depend on a
  // locale.
  auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  std::sort(tables.begin(), tables.end(), by_name);
  std::sort(views.begin(), views.end(), by_name);
  std::sort(routines.begin(), routines.end(), by_name);
  JsonObject o;
  o.set("routines", list_of(routines, describe_routine));
  o.set("tables", list_of(tables, describe_table));
  o.set("views", list_of(views, describe_view));
  return JsonValue(std::move(o));
}

}  // namespace tarvik::values
