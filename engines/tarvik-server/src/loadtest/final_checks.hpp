#pragma once

// The final checks of a commerce or social run and their verdict. A rule whose check could
// not be evaluated (its query failed, its answer held no row, its token could not be had) is
// "not run", never passed: a run passes only when every rule was evaluated and none failed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loadtest/load_client.hpp"
#include "tarvik-json/value.hpp"

namespace tarvik::server {

class LoadRun;
class Scoreboard;

// The rows of one final-check query, or none when it failed (logged as "final check query
// failed: {}" under "halvenrow").
std::optional<std::vector<json::JsonValue>> run_final_check_query(LoadClient& client, LoadRun& run,
                                                                 std::string_view sql);

// What the final checks found, rule by rule. A rule keeps the worst outcome of its steps: not
// run over failed over passed. Used on the driver's thread only.
class FinalChecks {
 public:
  enum class Outcome { passed, failed, not_run };

  FinalChecks(Scoreboard& board, LoadRun& run) : board_(board), run_(run) {}

  // One evaluation: recorded on the scoreboard, with `detail` as its failure. Gives `passed`.
  bool record(std::string_view rule, bool passed, std::string_view detail = {});
  // A step that could not evaluate its rule; logged as "check not run: {rule}".
  void not_run(std::string_view rule);

  std::optional<Outcome> outcome(std::string_view rule) const;
  bool passed() const;
  // The rules not run, in the order their first step came.
  std::vector<std::string> rules_not_run() const;
  // [{"name","outcome"}] in the order of each rule's first step; "outcome" is "passed",
  // "failed" or "not run".
  json::JsonValue to_json() const;
  // Completes a report that `Scoreboard::finish` made: "checks" the outcomes above,
  // "checksNotRun" every rule not run here or never evaluated in the whole run (by name), and
  // "passed" false when there is one.
  void fill_report(json::JsonObject& report) const;

 private:
  void note(std::string_view rule, Outcome o);

  Scoreboard& board_;
  LoadRun& run_;
  std::vector<std::pair<std::string, Outcome>> checks_;
};

}  // namespace tarvik::server
