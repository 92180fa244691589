// The S3 job from inspection to the cut-over. The job's mutex is held only to read or change
// the record, never while the source or the object store works.

#include "tarvik-migrate/s3_runner.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "s3/s3_steps.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/target_names.hpp"

namespace tarvik::inline migrate {
namespace {

using namespace std::chrono_literals;
// The pause between two looks at the cancel and cut-over flags in wait(). Outside a sync pass, a
// request is noticed after roughly this long.
constexpr auto kNap = 200ms;

// The prefix and the source bucket's name, kept as a valid bucket name: the table rule would
// turn the dots S3 names allow into underscores, which no bucket name may hold.
std::string local_bucket_name(std::string_view prefix, std::string_view bucket) {
  // With prefix "old-", the bucket "My_Data.v1" becomes "old-my-data.v1": capitals are lowered
  // first, then whatever is not a letter, digit, dot or hyphen turns into a hyphen.
  std::string out = std::string(prefix) + std::string(bucket);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) c = '-';
  }
  return out;
}

// Holds job.running true for one scope, so that every way out of it clears the flag.
struct RunningFlag {
  std::atomic<bool>& flag;
  explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~RunningFlag() { flag = false; }
};

// One run of the job. run() inspects, copies the buckets that are not done, makes a catch-up pass
// and then stays in wait() until a cancel, a cut-over or an error. The job, the store and the save
// function are held by reference and must outlive the run; the client is owned.
class S3Run {
 public:
  S3Run(SharedJob& job, objects::ObjectStore& store, const SaveFn& save, S3Client client)
      : job_(job), store_(store), save_(save), client_(std::move(client)) {}

  // Can start again on a job that already has progress: finished tables are skipped and an
  // unfinished one goes on from its marker. A cancel noticed here returns success, since the phase
  // is already recorded; an error leaves it to the caller to record the failure.
  S3Result<void> run() {
    auto schema = inspect_s3(client_);
    if (!schema) return std::unexpected(schema.error());
    change([&](Job& j) {
      if (!j.schema)
        j.push_log("inspected " + schema->version + ": " + std::to_string(schema->tables.size()) + " buckets");
      j.schema = *schema;
      // Tables are chosen only while the list is empty. A later run keeps the recorded ones with
      // their progress, so a bucket that appeared at the source since then is not added.
      if (j.tables.empty()) {
        j.tables = target_tables(schema->tables, j.only, j.prefix);
        for (TableProgress& t : j.tables) t.target = local_bucket_name(j.prefix, t.name);
        j.phase = Phase::Copying;
      }
      // Covers a job whose tables were already recorded and which therefore skipped the block
      // above.
      if (j.phase == Phase::Inspecting) j.phase = Phase::Copying;
      if (j.phase == Phase::CuttingOver) {
        // The process stopped inside a cut-over; the operator asks for it again.
        j.phase = j.follow ? Phase::Following : Phase::Copied;
        j.push_log("the cut-over was interrupted by a restart; ask for it again");
      }
    });

    // The loop walks a copy of the record, so `table` shows the progress as it was when the loop
    // began, not what the copy adds.
    for (const TableProgress& table : snapshot_job(job_).tables) {
      if (table.done) continue;
      if (auto made = ensure_local_bucket(table); !made) return made;
      // An empty marker starts the bucket from its beginning; otherwise the first element of
      // lastKey is the key to go on from.
      std::string marker;
      if (table.lastKey && !table.lastKey->empty() && table.lastKey->front().is_string())
        marker = table.lastKey->front().as_string();
      auto versioned = client_.versioning_on(table.name);
      // A failed question about versioning counts as "no versions", and the bucket gets the plain
      // copy instead of ending the job.
      const bool with_versions = versioned && *versioned;
      auto copied = with_versions ? copy_versioned_bucket(job_, save_, client_, store_, table, marker)
                                  : copy_bucket(job_, save_, client_, store_, table, marker);
      if (!copied) return std::unexpected(copied.error());
      if (*copied == CopyEnd::Cancelled) return cancel();
      // Read from a fresh snapshot, because `table` still holds the count from before the copy.
      std::int64_t count = 0;
      for (const TableProgress& t : snapshot_job(job_).tables)
        if (t.name == table.name) count = t.rowsCopied;
      change([&](Job& j) {
        j.push_log(table.name + ": " + std::to_string(count) + " objects copied" +
                   (with_versions ? " with their versions" : ""));
      });
    }

    const Job now = snapshot_job(job_);
    // Must come before the first sync() or verification, since both work from these pairs.
    pairs_ = bucket_pairs(now.tables);
    // A job that comes back as Following or Copied has had this catch-up pass and goes straight to
    // wait(). On a first run the pass picks up what changed in the buckets copied early while the
    // later ones were still being copied.
    if (now.phase == Phase::Copying) {
      auto pass = sync();
      if (!pass) return std::unexpected(pass.error());
      change([&](Job& j) {
        if (pass->written + pass->removed > 0)
          j.push_log(std::to_string(pass->written) + " objects written and " + std::to_string(pass->removed) +
                     " removed during the copy were brought up to date");
        if (j.follow) {
          j.phase = Phase::Following;
          j.push_log("copied; listing again every " + std::to_string(kS3FollowSeconds) + " seconds");
        } else {
          j.phase = Phase::Copied;
          j.push_log("copied");
        }
      });
    }
    return wait();
  }

  // A cancel seen inside a sync pass ends the run as cancelled, as one seen anywhere else.
  bool cancelled_pass(const std::string& error) const { return error == kSyncCancelled && job_.cancel; }

  // Public because run_s3_migration also calls it, for a cancel that came back as the error of a
  // sync pass.
  S3Result<void> cancel() {
    change([](Job& j) {
      j.phase = Phase::Cancelled;
      j.push_log("cancelled");
    });
    return {};
  }

 private:
  void change(const std::function<void(Job&)>& fn) { update_job(job_, save_, fn); }

  S3Result<SyncCounts> sync() { return sync_s3_buckets(pairs_, client_, store_, job_); }

  // A local bucket that already exists is left as it is, public or not. For a new one, a check
  // that fails or does not answer Public gives a private bucket.
  S3Result<void> ensure_local_bucket(const TableProgress& table) {
    if (store_.bucket(table.target)) return {};
    auto check = client_.bucket_public(table.name);
    const bool is_public = check && check->access == PublicAccess::Public;
    auto made = store_.create_bucket(own_caller(), table.target, is_public);
    if (!made) return std::unexpected(made.error().message);
    if (is_public) change([&](Job& j) { j.push_log(table.name + ": public, as at the source"); });
    return {};
  }

  // Runs until cancel, cut-over or a lasting error. A job that does not follow waits here too, in
  // phase Copied, without making any passes.
  S3Result<void> wait() {
    auto last_pass = std::chrono::steady_clock::now();
    for (;;) {
      if (job_.cancel) return cancel();
      if (job_.cutover) {
        if (!job_.fence) return cut_over();
        // Clearing the request keeps the refusal from being logged at every turn; the loop then
        // goes on as before, and the operator can ask again.
        job_.cutover = false;
        change([](Job& j) {
          j.push_log("cutover refused: S3 cannot refuse writes; stop the application's writes and cut over without "
                     "fencing");
        });
      }
      if (snapshot_job(job_).follow && std::chrono::steady_clock::now() - last_pass >= kS3FollowSeconds * 1s) {
        auto pass = sync();
        // Taken after the pass, so the interval counts from its end and a slow listing is not
        // followed at once by another.
        last_pass = std::chrono::steady_clock::now();
        if (!pass) {
          // A source that cannot be listed now (restarted, unreachable) is listed again at the
          // next pass, for as long as the other runners wait for a lost source.
          if (cancelled_pass(pass.error())) return std::unexpected(pass.error());
          // Set and logged at the first failure only; later failures are measured against it. If
          // the limit were 60 seconds and the first failure came at second 100, a failure at 150
          // would be retried and one at 160 would end the run.
          if (!lost_since_) {
            lost_since_ = last_pass;
            change([&](Job& j) {
              j.push_log("lost the source while following (" + pass.error() + "); trying again");
            });
          } else if (last_pass - *lost_since_ >= source_retry_limit()) {
            return std::unexpected(pass.error());
          }
          job_.stay_if_held();
          std::this_thread::sleep_for(kNap);
          continue;
        }
        if (lost_since_) change([](Job& j) { j.push_log("the source answers again"); });
        // One good pass clears the mark, so the retry limit applies to an unbroken row of failures
        // and not to their sum.
        lost_since_.reset();
        if (pass->written + pass->removed > 0)
          change([&](Job& j) {
            // Reached only when the pass changed something, so lastChangeAt is the time of the
            // last pass with changes, not of the last pass.
            j.changesApplied += pass->written + pass->removed;
            j.lastChangeAt = now_rfc3339();
          });
      }
      job_.stay_if_held();
      std::this_thread::sleep_for(kNap);
    }
  }

  // The phase is saved as CuttingOver before any work, which is how run() recognises a cut-over
  // that a restart interrupted. Differences found by the verification do not stop it: the job
  // still becomes CutOver, with the result recorded. Only a pass or a verification that cannot be
  // carried out returns an error.
  S3Result<void> cut_over() {
    change([](Job& j) {
      j.phase = Phase::CuttingOver;
      j.push_log("cutting over: a last pass, then every object is verified");
    });
    auto pass = sync();
    if (!pass) return std::unexpected(pass.error());
    auto verification = verify_s3(pairs_, client_, store_);
    if (!verification) return std::unexpected(verification.error());
    change([&](Job& j) {
      j.changesApplied += pass->written + pass->removed;
      j.verification = *verification;
      j.cutover = Cutover{now_rfc3339(), "", 0, false, std::string(kNotFenced)};
      j.phase = Phase::CutOver;
      j.push_log(verification->ok ? "cut over: every object matches; point the application at Tarvik"
                                  : "cut over with differences: see the verification");
    });
    return {};
  }

  SharedJob& job_;
  objects::ObjectStore& store_;
  const SaveFn& save_;
  S3Client client_;
  std::vector<BucketPair> pairs_;
  // Empty while the source answers.
  std::optional<std::chrono::steady_clock::time_point> lost_since_;  // follow passes failing since
};

}  // namespace

// Turns the outcome of a run into the job's final record: success needs nothing more, a cancelled
// pass becomes Cancelled, and any other error goes to end_job_failed. `running` is declared first
// and so destroyed last, which keeps the flag set until that record is written.
void run_s3_migration(SharedJob& job, objects::ObjectStore& target, const std::string& source_url,
                      const SaveFn& save) {
  RunningFlag running(job.running);
  S3Result<void> result;
  auto client = S3Client::open(source_url);
  if (!client) {
    result = std::unexpected(client.error());
  } else {
    S3Run run(job, target, save, std::move(*client));
    result = run.run();
    if (!result && run.cancelled_pass(result.error())) result = run.cancel();
  }
  if (result) return;
  end_job_failed(job, save, result.error());
}

// Inspects without a job: no record is read or changed.
std::expected<SourceSchema, std::string> inspect_s3_source(const std::string& source_url) {
  auto client = S3Client::open(source_url);
  if (!client) return std::unexpected(client.error());
  return inspect_s3(*client);
}

// Only parses the URL and opens no client; nullopt means that it was accepted.
std::optional<std::string> s3_url_error(const std::string& source_url) {
  auto parsed = parse_s3_url(source_url);
  if (parsed) return std::nullopt;
  return parsed.error();
}

}  // namespace tarvik::migrate
