#pragma once

// The server's migration jobs: the map from job id to the shared job, each job's state file
// "<id>.json" and its sealed source URL "<id>.source" in the folder "migrations" of the data
// directory. The source URL may carry a password, so only the sealed file holds it whole, and
// only this server (by its token secret) and only under the same id can open it.
//
// Locks: the registry's mutex guards the map alone and is never held while a job's mutex is
// taken. A runner may hold its job's mutex across source I/O, so everything the registry
// decides on (database, thread, phase) is kept in the entry beside the job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/error_note.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-migrate/job.hpp"

namespace tarvik::server {

enum class SourceKind : std::uint8_t { Sql, Redis, Kafka, S3 };

// The kind by the URL's scheme (case-insensitive, the whole scheme); 22023 for any other.
std::expected<SourceKind, ErrorNote> source_kind(std::string_view url);

// "mig_" and 16 lower-case hex digits.
std::string new_job_id();

// One registered job with what the registry and the endpoints decide on without its mutex.
struct JobEntry {
  JobEntry(std::string id, std::string database, std::shared_ptr<migrate::SharedJob> job, migrate::Phase phase)
      : id(std::move(id)), database(std::move(database)), job(std::move(job)), phase(static_cast<std::uint8_t>(phase)) {}

  const std::string id;
  const std::string database;
  const std::shared_ptr<migrate::SharedJob> job;
  // Set before the job's thread is created, cleared when it ends: a job whose thread lives may
  // not be deleted, even before its runner has set `running`.
  std::atomic<bool> thread_alive{false};
  // The phase of the latest save, kept for the start's check for an active job.
  std::atomic<std::uint8_t> phase;
  // Serialises the writes of the job file with its deletion; once deleted, no save writes it.
  std::mutex file_mu;
  bool deleted = false;  // under file_mu

  migrate::Phase last_phase() const { return static_cast<migrate::Phase>(phase.load()); }
  bool active() const { return migrate::phase_is_running(last_phase()); }
};

class MigrationRegistry {
 public:
  MigrationRegistry(std::filesystem::path jobs_dir, std::string_view token_secret);

  const std::filesystem::path& jobs_dir() const { return jobs_dir_; }

  // Inserts the entry (replacing one of the same id).
  void register_job(std::shared_ptr<JobEntry> entry);
  // 42704 "no migration {} in database {}" when absent or of another database.
  std::expected<std::shared_ptr<JobEntry>, ErrorNote> find_job(std::string_view database, std::string_view id) const;
  // The entries of the database (or all), in id order.
  std::vector<std::shared_ptr<JobEntry>> database_entries(std::string_view database) const;
  std::vector<std::shared_ptr<JobEntry>> all_entries() const;
  // Snapshots, taken after the registry lock is released.
  std::vector<migrate::Job> list_database_jobs(std::string_view database) const;
  std::vector<migrate::Job> list_migration_snapshots() const;
  // Removes the entry and then its two files; marks it deleted first so that a late save of
  // its runner cannot write the job file again.
  void remove_job(const std::shared_ptr<JobEntry>& entry);

  // Under the registry lock: refuses when an active job of the database is registered,
  // else registers the entry that `make` builds (it may fail, then nothing is registered).
  template <class Make>
  auto register_if_idle(std::string_view database, Make make)
      -> std::expected<std::shared_ptr<JobEntry>, ErrorNote>;

  // Writes the job file through "<id>.json.tmp" and a rename; failures are logged only.
  void save_job_file(const migrate::Job& job) const;
  // The entry's save: nothing once the entry is deleted; records the phase. Once its job is
  // held, the thread that saves stays there for good, its save written.
  void save_entry(JobEntry& entry, const migrate::Job& job) const;
  // As the process ends: holds every job (`SharedJob::hold`), so that each one's thread stops at
  // its next save, which records all it did, or at its next rest, and resumes from there at the
  // next start. Nothing is asked of a source: a job that ended as at a cancel would set back at
  // its source what the resumed job relies on. A job not held by the limit has its source
  // sockets shut down (`SourceSockets::stop`), which ends a wait on a source that hangs, and is
  // given one second more. Returns once every thread is held or ended, or then.
  void hold_jobs(std::chrono::milliseconds limit);
  std::expected<void, ErrorNote> store_sealed_source(std::string_view id, std::string_view url) const;
  std::expected<std::string, ErrorNote> unseal_source(std::string_view id) const;

  // The callable a runner saves through.
  migrate::SaveFn save_callback(std::shared_ptr<JobEntry> entry) const;

  // The sockets of the inspections under way: the server's stop ends their waits on sources
  // that do not answer, so that it need not wait out their time-outs.
  const std::shared_ptr<migrate::SourceSockets>& inspections() const { return inspections_; }

 private:
  std::filesystem::path jobs_dir_;
  ValueCipher sealer_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobEntry>, std::less<>> jobs_;
  const std::shared_ptr<migrate::SourceSockets> inspections_ = std::make_shared<migrate::SourceSockets>();
};

ErrorNote already_running_note(std::string_view database);

template <class Make>
auto MigrationRegistry::register_if_idle(std::string_view database, Make make)
    -> std::expected<std::shared_ptr<JobEntry>, ErrorNote> {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : jobs_)
    if (entry->database == database && entry->active()) return std::unexpected(already_running_note(database));
  std::expected<std::shared_ptr<JobEntry>, ErrorNote> made = make();
  if (!made) return made;
  jobs_.insert_or_assign((*made)->id, *made);
  return made;
}

}  // namespace tarvik::server
