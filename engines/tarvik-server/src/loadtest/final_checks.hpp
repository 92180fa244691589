#pragma once

// The final checks of a run and their verdict. A check whose query could not be run is "not
// run", never passed: a run passes only when every check was evaluated and none failed.

#include <optional>
#include <string>
#include <vector>

#include "loadtest/load_client.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

class LoadRun;

// The rows of one final-check query, or none when it failed (logged as "final check query
// failed: {}" under "halvenrow").
std::optional<std::vector<json::JsonValue>> run_final_check_query(LoadClient& client, LoadRun& run,
                                                                 std::string_view sql);

class FinalChecks {
 public:
  enum class Outcome { passed, failed, not_run };
  // Counts and logs the check (LoadRun::record_check) when it was evaluated; a check that was
  // not run is logged as such.
  void record(LoadRun& run, std::string name, std::optional<bool> passed, std::string_view engine = "server");
  bool passed() const;
  std::size_t not_run() const;
  // [{"name","outcome"}] in the order recorded; "outcome" is "passed", "failed" or "not run".
  json::JsonValue to_json() const;
  // The report's verdict members: "passed", "checks" and "checksNotRun".
  void fill_report(json::JsonObject& report) const;

 private:
  std::vector<std::pair<std::string, Outcome>> checks_;
};

}  // namespace tarvik::server
