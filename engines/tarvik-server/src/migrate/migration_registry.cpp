#include "migrate/migration_registry.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "access/crypto.hpp"
#include "runtime/log.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-text/bytes.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {
namespace {

constexpr std::string_view kLogTarget = "tarvik::migrations";
// 17 printable characters and a zero byte. Fixed for good: sealed files depend on it.
constexpr char kSealLabel[18] = "tarvik-migrations";
static_assert(sizeof(kSealLabel) == 18 && kSealLabel[17] == '\0');

Key32 seal_key(std::string_view token_secret) {
  std::string input(kSealLabel, sizeof(kSealLabel));
  input.append(token_secret);
  const Digest d = sha256(input);
  Key32 key;
  std::copy(d.begin(), d.end(), key.begin());
  return key;
}

ErrorNote files_note(const std::string& text) { return {"migrations: " + text, sqlstate::io_error}; }

std::string errno_text() { return std::generic_category().message(errno); }

// Writes the whole text on the device, creating or truncating the file; the error is the
// system's text. A file that could not be written whole is removed: no reader takes an empty
// or cut sealed source or job file for one, and none is left for no job. A job file that
// reached its name unsynced could be found empty after a power loss, and its job skipped.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected(errno_text());
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
  std::string why = ok ? std::string() : errno_text();
  if (ok)
    if (auto synced = vellistor::sync_file(::fileno(f), path); !synced) {
      ok = false;
      why = synced.error().message;
    }
  const bool closed = std::fclose(f) == 0;
  if (ok && closed) return {};
  if (ok) why = errno_text();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return std::unexpected(why);
}

}  // namespace

std::expected<SourceKind, ErrorNote> source_kind(std::string_view url) {
  std::string scheme(url.substr(0, url.find("://")));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "postgres" || scheme == "postgresql" || scheme == "mysql" || scheme == "mariadb" || scheme == "sqlite")
    return SourceKind::Sql;
  if (scheme == "redis" || scheme == "rediss") return SourceKind::Redis;
  if (scheme == "kafka" || scheme == "kafka+ssl") return SourceKind::Kafka;
  if (scheme == "s3") return SourceKind::S3;
  return std::unexpected(ErrorNote{
      "the source is a postgres://, mysql://, sqlite://, redis://, rediss://, kafka:// or s3:// URL",
      sqlstate::invalid_parameter_value});
}

std::string new_job_id() {
  const Key32 bytes = random_key();
  static constexpr char digits[] = "0123456789abcdef";
  std::string id = "mig_";
  for (std::size_t i = 0; i < 8; ++i) {
    id.push_back(digits[bytes[i] >> 4]);
    id.push_back(digits[bytes[i] & 0xF]);
  }
  return id;
}

ErrorNote already_running_note(std::string_view database) {
  return {"database " + std::string(database) + " already has a migration running: finish or cancel it first",
          sqlstate::invalid_parameter_value};
}

MigrationRegistry::MigrationRegistry(std::filesystem::path jobs_dir, std::string_view token_secret)
    : jobs_dir_(std::move(jobs_dir)), sealer_(seal_key(token_secret)) {}

void MigrationRegistry::register_job(std::shared_ptr<JobEntry> entry) {
  std::lock_guard lock(mu_);
  jobs_.insert_or_assign(entry->id, std::move(entry));
}

std::expected<std::shared_ptr<JobEntry>, ErrorNote> MigrationRegistry::find_job(std::string_view database,
                                                                                std::string_view id) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(id); it != jobs_.end() && it->second->database == database) return it->second;
  }
  return std::unexpected(ErrorNote{"no migration " + std::string(id) + " in database " + std::string(database),
                                   sqlstate::undefined_object});
}

std::vector<std::shared_ptr<JobEntry>> MigrationRegistry::database_entries(std::string_view database) const {
  std::vector<std::shared_ptr<JobEntry>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : jobs_)
    if (entry->database == database) out.push_back(entry);
  return out;
}

std::vector<std::shared_ptr<JobEntry>> MigrationRegistry::all_entries() const {
  std::vector<std::shared_ptr<JobEntry>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : jobs_) out.push_back(entry);
  return out;
}

std::vector<migrate::Job> MigrationRegistry::list_database_jobs(std::string_view database) const {
  std::vector<migrate::Job> out;
  for (const auto& entry : database_entries(database)) out.push_back(migrate::snapshot_job(*entry->job));
  return out;
}

std::vector<migrate::Job> MigrationRegistry::list_migration_snapshots() const {
  std::vector<migrate::Job> out;
  for (const auto& entry : all_entries()) out.push_back(migrate::snapshot_job(*entry->job));
  return out;
}

void MigrationRegistry::remove_job(const std::shared_ptr<JobEntry>& entry) {
  {
    std::lock_guard files(entry->file_mu);
    entry->deleted = true;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(entry->id); it != jobs_.end() && it->second == entry) jobs_.erase(it);
  }
  std::error_code ec;
  std::filesystem::remove(jobs_dir_ / (entry->id + ".json"), ec);
  std::filesystem::remove(jobs_dir_ / (entry->id + ".source"), ec);
  // A removal undone by a power loss would resume the removed job at the next start.
  if (auto synced = vellistor::sync_folder(jobs_dir_); !synced)
    log_warn(kLogTarget, "migration removal not saved: " + synced.error().message, {{"job", entry->id}});
}

void MigrationRegistry::save_job_file(const migrate::Job& job) const {
  auto fail = [&](const std::string& text) {
    log_warn(kLogTarget, "migration state not saved: " + text, {{"job", job.id}});
  };
  if (auto made = vellistor::make_folders(jobs_dir_); !made) return fail(made.error().message);
  const std::filesystem::path tmp = jobs_dir_ / (job.id + ".json.tmp");
  if (auto written = write_file(tmp, migrate::job_file_text(job)); !written) return fail(written.error());
  std::error_code ec;
  std::filesystem::rename(tmp, jobs_dir_ / (job.id + ".json"), ec);
  if (ec) return fail(ec.message());
  if (auto synced = vellistor::sync_folder(jobs_dir_); !synced) return fail(synced.error().message);
}

void MigrationRegistry::save_entry(JobEntry& entry, const migrate::Job& job) const {
  // Once the stop shut the job's source down, what its thread would save is the failure that
  // caused: the job stays at the save without writing it, and resumes from its last one.
  if (entry.job->sockets->stopped()) entry.job->stay_if_held(true);
  {
    std::lock_guard files(entry.file_mu);
    if (entry.deleted) return;
    entry.phase.store(static_cast<std::uint8_t>(job.phase));
    save_job_file(job);
  }
  // A save of the job's thread is made under the job's mutex (update_job, fail_job).
  entry.job->stay_if_held(true);
}

void MigrationRegistry::hold_jobs(std::chrono::milliseconds limit) {
  const auto entries = all_entries();
  for (const auto& entry : entries) entry->job->hold.store(true);
  const auto settled = [](const JobEntry& entry) { return !entry.thread_alive.load() || entry.job->held.load(); };
  const auto wait_for_all = [&](std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (const auto& entry : entries)
      while (!settled(*entry) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_for_all(limit);
  // A job still at work is most likely waiting on a source that does not answer, until its read
  // time-out, and the process would end under it, or it would go on as the source answers
  // while the process tears down. Its source is shut down: the wait fails now, and the job
  // stays at the save of that failure.
  for (const auto& entry : entries)
    if (!settled(*entry)) entry->job->sockets->stop();
  wait_for_all(std::chrono::seconds(1));
  for (const auto& entry : entries)
    if (!settled(*entry)) log_warn(kLogTarget, "a migration job did not stop in time", {{"job", entry->id}});
}

std::expected<void, ErrorNote> MigrationRegistry::store_sealed_source(std::string_view id, std::string_view url) const {
  if (auto made = vellistor::make_folders(jobs_dir_); !made) return std::unexpected(files_note(made.error().message));
  const std::string sealed = sealer_.seal(url, id);
  if (auto written = write_file(jobs_dir_ / (std::string(id) + ".source"), sealed); !written)
    return std::unexpected(files_note(written.error()));
  // The job file that follows names no source: the job resumes only with this one.
  if (auto synced = vellistor::sync_folder(jobs_dir_); !synced) return std::unexpected(files_note(synced.error().message));
  return {};
}

std::expected<std::string, ErrorNote> MigrationRegistry::unseal_source(std::string_view id) const {
  const std::filesystem::path path = jobs_dir_ / (std::string(id) + ".source");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(files_note(errno_text()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(files_note(errno_text()));
  auto opened = sealer_.open(bytes.str(), id);
  if (!opened) return std::unexpected(note_of(std::move(opened.error())));
  if (!valid_utf8(*opened)) return std::unexpected(ErrorNote{"the sealed source is not text", sqlstate::io_error});
  return std::move(*opened);
}

migrate::SaveFn MigrationRegistry::save_callback(std::shared_ptr<JobEntry> entry) const {
  return [this, entry = std::move(entry)](const migrate::Job& job) { save_entry(*entry, job); };
}

}  // namespace tarvik::server
