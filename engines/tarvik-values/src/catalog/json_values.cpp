/*
 * Turns catalog containers and enum values into JsonValue trees. The builders fill an array or
 * object in the input's iteration order and move it into the result, and the one-line name
 * functions at the end supply the text for enum elements. Empty input gives an empty array or
 * object, not null.
 */
#include "tarvik-values/catalog/json_values.hpp"

namespace tarvik::inline values {

JsonValue json_array_of_strings(const std::vector<std::string>& items) {
  JsonValue::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return JsonValue(std::move(a));
}

JsonValue json_array_to_value(const std::vector<JsonValue>& items) { return JsonValue(JsonValue::Array(items)); }

// Elements come out in ascending byte order without repeats, since std::set iterates that way.
JsonValue json_of_ordered_set(const std::set<std::string>& items) {
  JsonValue::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return JsonValue(std::move(a));
}

JsonValue json_of_string_lists(const std::map<std::string, std::vector<std::string>>& map) {
  JsonObject o;
  for (const auto& [k, v] : map) o.set(k, json_array_of_strings(v));
  return JsonValue(std::move(o));
}

JsonValue json_of_checks(const std::vector<CheckDef>& checks) {
  JsonValue::Array a;
  a.reserve(checks.size());
  for (const auto& c : checks) {
    JsonObject o;
    o.set("name", JsonValue(c.name));
    o.set("expr", JsonValue(c.expr));
    a.emplace_back(std::move(o));
  }
  return JsonValue(std::move(a));
}

// Each pair becomes a two-element array, so id with type t turns into ["id", name of t];
// columns_from_json in routine_def.cpp reads pairs of the same shape.
JsonValue json_of_typed_names(const std::vector<std::pair<std::string, DataType>>& pairs) {
  JsonValue::Array a;
  a.reserve(pairs.size());
  for (const auto& [name, type] : pairs) a.emplace_back(JsonValue::Array{JsonValue(name), column_type_name(type)});
  return JsonValue(std::move(a));
}

JsonValue json_of_trigger_events(const std::vector<TriggerEvent>& events) {
  JsonValue::Array a;
  a.reserve(events.size());
  for (TriggerEvent e : events) a.push_back(trigger_event_name(e));
  return JsonValue(std::move(a));
}

JsonValue trigger_event_name(TriggerEvent e) { return JsonValue(json_enum_name(e)); }
JsonValue column_type_name(DataType t) { return JsonValue(type_name(t)); }
JsonValue metric_name(Metric m) { return JsonValue(json_enum_name(m)); }

}  // namespace tarvik::values
