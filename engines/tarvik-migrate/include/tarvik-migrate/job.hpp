#pragma once

// One migration job: its record (kept as a JSON file by the migration service), the handle its
// runner thread and the service's endpoints share, and the few steps every runner takes on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarvik-json/record.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/source_model.hpp"

namespace tarvik::inline migrate {

enum class Phase : std::uint8_t {
  Inspecting,
  Copying,
  Following,
  Copied,
  CuttingOver,
  CutOver,
  RolledBack,
  Cancelled,
  Failed,
};

}  // namespace tarvik::migrate

namespace tarvik::json {
template <>
struct JsonEnum<tarvik::migrate::Phase> {
  static constexpr std::array<std::string_view, 9> names = {"inspecting", "copying",    "following",
                                                            "copied",     "cuttingOver", "cutOver",
                                                            "rolledBack", "cancelled",  "failed"};
};
}  // namespace tarvik::json

namespace tarvik::inline migrate {

// "Inspecting" ... "Failed": the capitalised name messages print.
std::string_view phase_display_name(Phase p);
// The first five phases: the job's thread is (or should be) at work.
bool phase_is_running(Phase p);

struct TableProgress {
  std::string name;    // source name
  std::string target;  // local name
  std::int64_t rowsEstimated = 0;
  std::int64_t rowsCopied = 0;
  std::optional<std::vector<JsonValue>> lastKey;  // key values of the last copied row
  bool done = false;
  std::optional<std::string> error;
  friend bool operator==(const TableProgress&, const TableProgress&) = default;
  static const JsonRecord<TableProgress>& json_record();
};

struct TableCheck {
  std::string name;
  std::int64_t sourceRows = 0;
  std::int64_t targetRows = 0;
  std::int64_t compared = 0;
  std::int64_t mismatched = 0;
  std::vector<std::string> examples;
  friend bool operator==(const TableCheck&, const TableCheck&) = default;
  static const JsonRecord<TableCheck>& json_record();
};

struct Verification {
  std::string at;
  bool ok = false;
  std::vector<TableCheck> tables;
  std::uint64_t ms = 0;
  friend bool operator==(const Verification&, const Verification&) = default;
  static const JsonRecord<Verification>& json_record();
};

// The record of a cut-over made (not the cut-over request).
struct Cutover {
  std::string at;
  std::string position;
  std::uint64_t feedSeq = 0;  // the local change feed's position: rollback writes back what follows
  bool fenced = false;
  std::string fence;
  friend bool operator==(const Cutover&, const Cutover&) = default;
  static const JsonRecord<Cutover>& json_record();
};

inline constexpr std::string_view kNotFenced = "not fenced: the operator stopped the application's writes";
inline constexpr std::size_t kJobLogLines = 200;

struct Job {
  std::string id;
  std::string database;
  std::string source;  // the URL with its password as "***"
  std::string kind;    // the URL's scheme, lower case
  bool follow = false;
  std::string prefix;
  std::vector<std::string> only;
  Phase phase = Phase::Inspecting;
  std::string createdAt;
  std::string updatedAt;
  std::optional<SourceSchema> schema;
  std::vector<TableProgress> tables;
  std::vector<Issue> issues;
  std::optional<std::string> position;
  std::uint64_t changesApplied = 0;
  std::optional<std::string> lastChangeAt;
  std::optional<Verification> verification;
  std::optional<Cutover> cutover;
  std::optional<std::string> error;
  std::vector<std::string> log;
  std::vector<TextPair> sourceSettings;  // [key, value to restore at the source]

  friend bool operator==(const Job&, const Job&) = default;
  static const JsonRecord<Job>& json_record();

  // A new job in phase inspecting, created and updated now, its source URL masked.
  static Job create(std::string id, std::string database, std::string_view source_url, bool follow,
                    std::string prefix, std::vector<std::string> only);

  // Appends "<now> <message>" to the log (keeping the newest 200 lines) and stamps updatedAt.
  // The caller holds the job's mutex.
  void push_log(std::string_view message);
};

// Called with the job (mutex held) after every change a runner makes; writes the job file.
// Its failures are not the runner's concern.
using SaveFn = std::function<void(const Job&)>;

// The job as its runner thread and the migration service share it. The endpoints reach a
// running runner only through the flags, which the runner polls.
struct SharedJob {
  explicit SharedJob(Job j) : job(std::move(j)) {}

  std::mutex mutex;
  Job job;  // under `mutex`
  std::atomic<bool> cancel{false};
  std::atomic<bool> cutover{false};
  std::atomic<bool> fence{true};  // the cut-over request's fence choice
  std::atomic<bool> force{false};  // the cut-over request's choice to cut over despite differences
  std::atomic<bool> running{false};
  // The sockets the job's thread has open at its source: a cancel shuts them down, so that a
  // source that does not answer cannot hold the job.
  const std::shared_ptr<SourceSockets> sockets = std::make_shared<SourceSockets>();

  // Sets `cancel` and ends every wait on the source.
  void request_cancel() {
    cancel = true;
    sockets->interrupt();
  }

  // Set as the process ends: the job's thread goes no further than its next save or rest, so
  // that it does not work on while the process tears down what it uses, and resumes from there
  // at the next start. Unlike a cancel it asks nothing of the source.
  std::atomic<bool> hold{false};
  // The thread has stopped at a save or rest for good.
  std::atomic<bool> held{false};
  // The thread that runs the job, set as it starts: only it stays at a hold. Any other that
  // saves (an endpoint's request on the server's pool, which the process waits for) goes on.
  std::atomic<std::thread::id> runner{};
  // Where the job's thread looks for the hold: once it is set, it marks itself held and stays.
  // At a save, which holds `mutex`, the mutex is given back first, so that no one else waits
  // for it while the process ends.
  void stay_if_held(bool holds_mutex = false);
};

// A deep copy of the job, taken under its mutex: every reply is built from one.
Job snapshot_job(SharedJob& shared);

// Changes the job under its mutex, stamps updatedAt and saves it.
void update_job(SharedJob& shared, const SaveFn& save, const std::function<void(Job&)>& change);

// Ends the job failed with the message, or cancelled when a cancel was asked for: a cancel
// ends the job's waits on its source, and the error they end with is the cancel's doing. A
// job already cancelled stays so.
void end_job_failed(SharedJob& shared, const SaveFn& save, const std::string& message);

// The current UTC time as RFC 3339 text.
std::string now_rfc3339();

// "scheme://user:***@host/..." where the text after "://" holds a user:password part;
// everything else unchanged.
std::string redact_source_url(std::string_view url);

// The job file form: every member in the record's order, two spaces of indentation, no
// final line break.
std::string job_file_text(const Job& job);
JsonResult<Job> parse_job_file(std::string_view text);
// The reply form: a generic JSON value (members sorted by name).
JsonValue job_to_json(const Job& job);
JsonValue schema_to_json(const SourceSchema& schema);

}  // namespace tarvik::migrate
