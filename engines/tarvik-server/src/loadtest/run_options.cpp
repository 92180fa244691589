/*
 * Turns the JSON start body of a run into checked options and writes options back out as JSON.
 * deserialize_run_options is strict: a member of the wrong type ends in an error worded by
 * kind_name and wrong_type. parse_run_options is lenient: through whole_number an unusable number
 * falls back to its default, which leaves a user count out of range and shares that do not add up
 * to 100 as the errors. The functions share no state.
 */
#include "loadtest/run_options.hpp"

#include "tarvik-json/writer.hpp"

namespace tarvik::server {

namespace {

std::string_view kind_name(const json::JsonValue& v) {
  using K = json::JsonValue::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return "boolean";
    case K::U64:
    case K::I64: return "integer";
    case K::F64: return "floating point";
    case K::String: return "string";
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  return "value";
}

// An intensity of 5 gives "invalid type: integer 5, expected a string in" and the member's name.
// Null, arrays and objects are named by their kind alone, without their contents.
std::string wrong_type(std::string_view member, const json::JsonValue& v, std::string_view wanted) {
  std::string found(kind_name(v));
  if (v.is_string()) found += " \"" + v.as_string() + "\"";
  else if (v.is_number() || v.is_bool()) found += " " + v.dump();
  return "invalid type: " + found + ", expected " + std::string(wanted) + " in `" + std::string(member) + "`";
}

// A JSON number holding a non-negative integer within 64 bits; anything else gives none.
std::optional<std::uint64_t> whole_number(const json::JsonValue& body, std::string_view key) {
  const json::JsonValue* v = body.find(key);
  if (!v) return std::nullopt;
  // A string, or a number the parser holds as I64 or F64, counts as absent, so users given as the
  // string "50" becomes the default 200 without an error.
  if (v->kind() == json::JsonValue::Kind::U64) return v->as_u64();
  return std::nullopt;
}

}  // namespace

std::expected<RunStartIn, std::string> deserialize_run_options(const json::JsonValue& body) {
  RunStartIn in;
  // A body that is not an object, like a member that is null, leaves the optionals empty instead
  // of failing.
  if (!body.is_object()) return in;
  if (const json::JsonValue* v = body.find("intensity"); v && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(wrong_type("intensity", *v, "a string"));
    in.intensity = v->as_string();
  }
  if (const json::JsonValue* v = body.find("budgetUsd"); v && !v->is_null()) {
    if (!v->is_number()) return std::unexpected(wrong_type("budgetUsd", *v, "f64"));
    in.budgetUsd = v->number_as_double();
  }
  if (const json::JsonValue* v = body.find("workload"); v && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(wrong_type("workload", *v, "a string"));
    in.workload = v->as_string();
  }
  return in;
}

std::expected<LoadTestOptions, std::string> parse_run_options(const json::JsonValue& body, std::string_view workload) {
  const bool social = workload == "social";
  LoadTestOptions o;
  o.workload = social ? "social" : "commerce";
  o.users = whole_number(body, "users").value_or(200);
  if (o.users == 0 || o.users > 20000) return std::unexpected("users is 1 to " + std::to_string(20000));
  const char* keys[3] = {"shoppers", "staff", "managers"};
  const char* social_keys[3] = {"members", "creators", "moderators"};
  const std::uint64_t defaults[3] = {70, 20, 10};
  const std::uint64_t social_defaults[3] = {80, 15, 5};
  std::uint64_t share[3];
  std::uint64_t sum = 0;
  bool too_large = false;
  for (int i = 0; i < 3; ++i) {
    // A share left out takes its own default, not the remainder up to 100: a commerce body with
    // just shoppers at 80 sums to 80 + 20 + 10 = 110 and is refused.
    share[i] = whole_number(body, social ? social_keys[i] : keys[i]).value_or(social ? social_defaults[i] : defaults[i]);
    // Any share above 100 fails the sum, and keeps it from overflowing.
    if (share[i] > 100) too_large = true;
    else sum += share[i];
  }
  if (too_large || sum != 100)
    return std::unexpected(std::string(social ? "members, creators and moderators add up to 100 (percent)"
                                              : "shoppers, staff and managers add up to 100 (percent)"));
  // Both workloads use the same three fields, so for a social run they hold members, creators and
  // moderators. The shares are at most 100 by now and fit into 8 bits.
  o.shoppers = static_cast<std::uint8_t>(share[0]);
  o.staff = static_cast<std::uint8_t>(share[1]);
  o.managers = static_cast<std::uint8_t>(share[2]);
  o.transactions = whole_number(body, "transactions").value_or(100000);
  const json::JsonValue* pace = body.find("pace");
  o.realistic = !(pace && pace->is_string() && pace->as_string() == "maximum");
  // A ramp above one hour is cut to 3600 without an error, unlike users, where 20001 is refused.
  o.rampSeconds = std::min<std::uint64_t>(whole_number(body, "rampSeconds").value_or(60), 3600);
  return o;
}

std::string LoadTestOptions::to_json() const {
  json::JsonWriter w;
  w.begin_object();
  w.key("workload");
  w.string(workload);
  w.key("users");
  w.u64(users);
  w.key("transactions");
  w.u64(transactions);
  w.key("shoppers");
  w.u64(shoppers);
  w.key("staff");
  w.u64(staff);
  w.key("managers");
  w.u64(managers);
  w.key("realistic");
  w.boolean(realistic);
  w.key("rampSeconds");
  w.u64(rampSeconds);
  w.end_object();
  return std::move(w).take();
}

}  // namespace tarvik::server
