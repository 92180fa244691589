#pragma once

// The schema description the API returns: camelCase keys, upper-case privilege and policy
// command names, internal fields left out. Built on demand, never stored. Every object is a
// free JSON object, so its members come out in byte order of their keys.

#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/catalog/view_def.hpp"

namespace tarvik::inline values {

JsonValue describe_table(const TableDef& t);
JsonValue describe_view(const ViewDef& v);
JsonValue describe_routine(const RoutineDef& r);
JsonValue describe_trigger(const TriggerDef& t);

// The whole document: {"routines":[...],"tables":[...],"views":[...]}, each list in byte order
// of the names.
JsonValue describe_schema(std::vector<TableDef> tables, std::vector<ViewDef> views, std::vector<RoutineDef> routines);

}  // namespace tarvik::values
