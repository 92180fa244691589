#include "loadtest/final_checks.hpp"

#include "loadtest/load_run.hpp"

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

void FinalChecks::record(LoadRun& run, std::string name, std::optional<bool> passed, std::string_view engine) {
  if (!passed) {
    run.log("error", engine, "check not run: " + name);
    checks_.emplace_back(std::move(name), Outcome::not_run);
    return;
  }
  run.record_check(engine, *passed, name);
  checks_.emplace_back(std::move(name), *passed ? Outcome::passed : Outcome::failed);
}

bool FinalChecks::passed() const {
  for (const auto& [name, outcome] : checks_)
    if (outcome != Outcome::passed) return false;
  return true;
}

std::size_t FinalChecks::not_run() const {
  std::size_t n = 0;
  for (const auto& [name, outcome] : checks_) n += outcome == Outcome::not_run;
  return n;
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
  report.set("passed", json::JsonValue(passed()));
  report.set("checks", to_json());
  report.set("checksNotRun", json::JsonValue(static_cast<std::uint64_t>(not_run())));
}

}  // namespace tarvik::server
