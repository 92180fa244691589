#pragma once

// Record parts as free JSON values, with the same spellings as their stored form; the
// schema descriptions and listings build their documents from these.

#include "tarvik-values/catalog/table_def.hpp"

namespace tarvik::inline values {

JsonValue json_array_of_strings(const std::vector<std::string>& items);
JsonValue json_array_to_value(const std::vector<JsonValue>& items);
JsonValue json_of_ordered_set(const std::set<std::string>& items);
JsonValue json_of_string_lists(const std::map<std::string, std::vector<std::string>>& map);
JsonValue json_of_checks(const std::vector<CheckDef>& checks);
// [[name, type], ...]
JsonValue json_of_typed_names(const std::vector<std::pair<std::string, DataType>>& pairs);
JsonValue json_of_trigger_events(const std::vector<TriggerEvent>& events);
JsonValue trigger_event_name(TriggerEvent e);
JsonValue column_type_name(DataType t);
JsonValue metric_name(Metric m);

}  // namespace tarvik::values
