#include "loadtest/final_checks.hpp"

#include <algorithm>

#include "loadtest/load_run.hpp"
#include "loadtest/scoreboard.hpp"

namespace tarvik::server {

std::optional<std::vector<json::JsonValue>> run_final_check_query(LoadClient& client, LoadRun& run,
                                                                 std::string_view sql) {
  auto answer = client.query(sql);
  if (!answer) {
    run.log("error", "halvenrow", "final check query failed: " + answer.error());
    return std::nullopt;
  }
  const json::JsonValue* rows = answer->find("rows");
  if (!rows || !rows->is_array()) return std::vector<json::JsonValue>{};
  return rows->as_array();
}

void FinalChecks::note(std::string_view rule, Outcome o) {
  auto it = std::find_if(checks_.begin(), checks_.end(), [&](const auto& c) { return c.first == rule; });
  if (it == checks_.end()) {
    checks_.emplace_back(std::string(rule), o);
    return;
  }
  // The worst outcome stays: not run, then failed, then passed.
  if (o == Outcome::not_run || (o == Outcome::failed && it->second == Outcome::passed)) it->second = o;
}

bool FinalChecks::record(std::string_view rule, bool passed, std::string_view detail) {
  board_.record_check(rule, passed, detail);
  note(rule, passed ? Outcome::passed : Outcome::failed);
  return passed;
}

void FinalChecks::not_run(std::string_view rule) {
  run_.log("error", "server", "check not run: " + std::string(rule));
  note(rule, Outcome::not_run);
}

std::optional<FinalChecks::Outcome> FinalChecks::outcome(std::string_view rule) const {
  for (const auto& [name, o] : checks_)
    if (name == rule) return o;
  return std::nullopt;
}

bool FinalChecks::passed() const {
  return std::all_of(checks_.begin(), checks_.end(), [](const auto& c) { return c.second == Outcome::passed; });
}

std::vector<std::string> FinalChecks::rules_not_run() const {
  std::vector<std::string> out;
  for (const auto& [name, o] : checks_)
    if (o == Outcome::not_run) out.push_back(name);
  return out;
}

json::JsonValue FinalChecks::to_json() const {
  json::JsonValue::Array out;
  for (const auto& [name, outcome] : checks_) {
    json::JsonObject c;
    c.set("name", json::JsonValue(name));
    c.set("outcome", json::JsonValue(outcome == Outcome::passed   ? "passed"
                                     : outcome == Outcome::failed ? "failed"
                                                                  : "not run"));
    out.emplace_back(std::move(c));
  }
  return json::JsonValue(std::move(out));
}

void FinalChecks::fill_report(json::JsonObject& report) const {
  std::vector<std::string> names = rules_not_run();
  if (const json::JsonValue* never = report.find("checksNotRun"); never && never->is_array())
    for (const json::JsonValue& n : never->as_array())
      if (n.is_string() && std::find(names.begin(), names.end(), n.as_string()) == names.end())
        names.push_back(n.as_string());
  json::JsonValue::Array listed;
  for (std::string& n : names) listed.emplace_back(std::move(n));
  const json::JsonValue* was = report.find("passed");
  const bool passed = was && was->is_bool() && was->as_bool() && listed.empty() && this->passed();
  report.set("checks", to_json());
  report.set("checksNotRun", json::JsonValue(std::move(listed)));
  report.set("passed", json::JsonValue(passed));
}

}  // namespace tarvik::server
