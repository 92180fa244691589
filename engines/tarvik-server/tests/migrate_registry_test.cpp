// The migration registry on its own: source kinds, job ids, the sealed source file and its
// refusals, the job file's atomic writes, and a deleted job that its runner saves once more.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "migrate/migration_registry.hpp"
#include "tarvik_process.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {
namespace {

using tarvik_test::TempDir;

// A file that cannot be opened reads as an empty string, not as an error. A check that some text
// is absent therefore proves something only beside one that shows the file is there.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The phase is handed over beside the job, so the entry holds a phase of its own that can be read
// and stored without the job's lock.
std::shared_ptr<JobEntry> entry_of(const migrate::Job& job) {
  return std::make_shared<JobEntry>(job.id, job.database, std::make_shared<migrate::SharedJob>(job), job.phase);
}

TEST(MigrationRegistry, SourceKindsGoByTheWholeSchemeInAnyCase) {
  // An empty kind stands for a refusal. "postgresx" and "sqlite3" each begin with an accepted
  // scheme, so matching by prefix would let them through, while "sqlite" passes with no "://"
  // after it.
  const std::pair<std::string, std::optional<SourceKind>> cases[] = {
      {"postgres://h/d", SourceKind::Sql},  {"PostgreSQL://h/d", SourceKind::Sql}, {"mariadb://h", SourceKind::Sql},
      {"sqlite:///f.db", SourceKind::Sql},  {"sqlite", SourceKind::Sql},           {"rediss://h", SourceKind::Redis},
      {"KAFKA+SSL://h:9093", SourceKind::Kafka}, {"s3://k:s@h/b", SourceKind::S3},
      {"postgresx://h", std::nullopt},      {"file:///f.db", std::nullopt},        {"sqlite3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, kind] : cases) {
    SCOPED_TRACE(url);
    auto got = source_kind(url);
    if (kind) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *kind);
    } else {
      ASSERT_FALSE(got);
      // 22023 is the SQLSTATE for an invalid parameter value.
      EXPECT_EQ(got.error().code, "22023");
      EXPECT_EQ(got.error().message,
                "the source is a postgres://, mysql://, sqlite://, redis://, rediss://, kafka:// or s3:// URL");
    }
  }
  // regex_match must cover the whole string: "mig_" and exactly 16 lower-case hex digits, 20
  // characters in all.
  const std::string a = new_job_id(), b = new_job_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("mig_[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

TEST(MigrationRegistry, TheSealedSourceOpensOnlyUnderItsIdAndSecret) {
  TempDir dir;
  const auto jobs = dir.path() / "migrations";
  MigrationRegistry registry(jobs, "token secret");
  const std::string url = "postgres://app:hunter2@db/x";
  ASSERT_TRUE(registry.store_sealed_source("mig_a", url));
  EXPECT_EQ(read(jobs / "mig_a.source").find("hunter2"), std::string::npos);
  EXPECT_EQ(registry.unseal_source("mig_a").value(), url);
  // A second registry over the same folder finds the same file, so the secret is the one thing
  // that differs here.
  EXPECT_EQ(MigrationRegistry(jobs, "another secret").unseal_source("mig_a").error().message,
            "an encrypted value failed authentication: wrong key or damaged data");

  // The bytes and the secret are the same and only the id in the file name changes. The refusal
  // shows that the id is bound into the sealed value, so one job's source cannot stand in for
  // another's.
  std::filesystem::copy_file(jobs / "mig_a.source", jobs / "mig_b.source");
  EXPECT_EQ(registry.unseal_source("mig_b").error().message,
            "an encrypted value failed authentication: wrong key or damaged data");
  // These 27 bytes are refused for their length, with a message of its own, before any question of
  // the key.
  std::ofstream(jobs / "mig_c.source", std::ios::binary) << std::string(27, 'x');
  EXPECT_EQ(registry.unseal_source("mig_c").error().message, "an encrypted value is truncated");
  // A source that was never stored is an input/output error, 58030, not a failed authentication.
  const auto gone = registry.unseal_source("mig_none");
  EXPECT_EQ(gone.error().code, "58030");
  EXPECT_TRUE(gone.error().message.starts_with("migrations: ")) << gone.error().message;
}

TEST(MigrationRegistry, JobFilesAreReplacedWholeAndNeverWrittenAfterTheDelete) {
  TempDir dir;
  const auto jobs = dir.path() / "migrations";
  MigrationRegistry registry(jobs, "secret");
  const migrate::Job job = migrate::Job::create("mig_0123456789abcdef", "shop", "sqlite:///f.db", true, "", {});
  auto entry = entry_of(job);
  registry.register_job(entry);
  registry.save_entry(*entry, job);
  EXPECT_TRUE(std::filesystem::exists(jobs / "mig_0123456789abcdef.json"));
  // The text goes to the .tmp name first. Once the save is over that name must be gone, renamed to
  // the .json one.
  EXPECT_FALSE(std::filesystem::exists(jobs / "mig_0123456789abcdef.json.tmp"));
  EXPECT_EQ(migrate::parse_job_file(read(jobs / "mig_0123456789abcdef.json")).value(), job);

  // A removed directory comes back with the next save.
  std::filesystem::remove_all(jobs);
  registry.save_entry(*entry, job);
  EXPECT_TRUE(std::filesystem::exists(jobs / "mig_0123456789abcdef.json"));

  // A job is looked up by database and id together: an id that exists in shop is still unknown in
  // other.
  EXPECT_EQ(registry.find_job("other", job.id).error().message, "no migration mig_0123456789abcdef in database other");
  ASSERT_TRUE(registry.find_job("shop", job.id));
  registry.remove_job(entry);
  EXPECT_FALSE(registry.find_job("shop", job.id));
  // The runner of a deleted job saves once more on its way out: the file stays gone.
  migrate::Job later = job;
  // The changed phase gives the late save something new to write, so the absent file below is not
  // just an unchanged job being skipped.
  later.phase = migrate::Phase::Cancelled;
  registry.save_callback(entry)(later);
  EXPECT_FALSE(std::filesystem::exists(jobs / "mig_0123456789abcdef.json"));
}

// What a start of the server reads back must be on the device before it counts: the sealed
// source and the job file's text before it takes its name, and each name, and each removal,
// in the folder.
TEST(MigrationRegistry, SourcesJobFilesAndRemovalsReachTheDevice) {
  TempDir dir;
  const auto jobs = dir.path() / "migrations";
  MigrationRegistry registry(jobs, "secret");
  const migrate::Job job = migrate::Job::create("mig_0123456789abcdef", "shop", "sqlite:///f.db", true, "", {});
  auto entry = entry_of(job);
  registry.register_job(entry);
  std::vector<std::filesystem::path> synced;
  // The hook holds a reference to the local list, so it has to be taken off again before this test
  // returns.
  vellistor::watch_syncs([&](const std::filesystem::path& p) { synced.push_back(p.lexically_normal()); });
  // Compares the syncs since the last call, in their exact order, and then empties the list so
  // that each step answers for its own syncs only.
  auto expect_synced = [&](std::vector<std::filesystem::path> want) {
    for (auto& p : want) p = p.lexically_normal();
    EXPECT_EQ(synced, want);
    synced.clear();
  };
  ASSERT_TRUE(registry.store_sealed_source(job.id, "sqlite:///f.db"));
  // The first store also syncs the parent, which holds the name of the new migrations folder. The
  // file's contents come next, and the folder that names the file comes last.
  expect_synced({dir.path(), jobs / (job.id + ".source"), jobs});
  registry.save_entry(*entry, job);
  // The text is synced while it still has its .tmp name. Renaming first could leave a .json file
  // with incomplete text after a power loss.
  expect_synced({jobs / (job.id + ".json.tmp"), jobs});
  registry.remove_job(entry);
  // A removal changes names only, so a sync of the folder is enough.
  expect_synced({jobs});
  vellistor::watch_syncs({});
}

// On a full disk a start is refused, and neither its sealed source nor a job file is left for
// a job that does not exist.
TEST(MigrationRegistry, AWriteThatFailsLeavesNoFile) {
  TempDir dir;
  const auto jobs = dir.path() / "migrations";
  MigrationRegistry registry(jobs, "secret");
  // The folder is made before the limit applies, and the listing at the end needs it:
  // directory_iterator throws on a missing one.
  std::filesystem::create_directories(jobs);
  const migrate::Job job = migrate::Job::create("mig_00000000000000ff", "shop", "sqlite:///f.db", true, "", {});
  // The limit applies to a whole process, and an unprivileged one cannot raise its hard limit
  // again, so the failing writes happen in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file size limit of nothing refuses every write as a full disk does.
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write over the limit returns an error instead of killing the child.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto stored = registry.store_sealed_source(job.id, "postgres://app:pw@db/x");
    // _exit ends the child without running destructors or exit handlers, which belong to the
    // parent's copy of the test.
    if (stored || stored.error().code != "58030") _exit(1);
    // No result is checked here: whether this failed save left anything behind shows in the
    // parent's listing of the folder.
    registry.save_job_file(job);
    _exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the sealed source was not refused with 58030";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(jobs)) left.push_back(e.path().filename().string());
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(MigrationRegistry, OneActiveJobPerDatabaseWithoutTakingAnyJobsLock) {
  TempDir dir;
  MigrationRegistry registry(dir.path() / "migrations", "secret");
  const migrate::Job job = migrate::Job::create("mig_1", "shop", "sqlite:///f.db", true, "", {});
  auto entry = entry_of(job);
  registry.register_job(entry);
  // A runner holding its job's lock across a long step does not hold up the registry.
  std::lock_guard busy(entry->job->mutex);
  // The registry calls this to get the new entry; the expected type lets a factory refuse with an
  // error of its own.
  auto make = [&]() -> std::expected<std::shared_ptr<JobEntry>, ErrorNote> {
    return entry_of(migrate::Job::create("mig_2", "shop", "sqlite:///f.db", true, "", {}));
  };
  EXPECT_EQ(registry.register_if_idle("shop", make).error().message,
            "database shop already has a migration running: finish or cancel it first");
  ASSERT_TRUE(registry.find_job("shop", "mig_1"));
  EXPECT_EQ(registry.database_entries("shop").size(), 1u);
  // The job's lock is still held here, so it is the entry's own phase that tells the registry the
  // job has ended.
  entry->phase.store(static_cast<std::uint8_t>(migrate::Phase::Failed));
  EXPECT_TRUE(registry.register_if_idle("shop", make));
  // The failed job no longer blocks a start but stays listed: mig_1 and mig_2 make 2.
  EXPECT_EQ(registry.database_entries("shop").size(), 2u);
}

TEST(MigrationRegistry, OfStartsAtTheSameMomentOneIsRegistered) {
  TempDir dir;
  MigrationRegistry registry(dir.path() / "migrations", "secret");
  std::atomic<int> registered{0}, refused{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < 8; ++i)
    starts.emplace_back([&, i] {
      auto made = registry.register_if_idle("shop", [&]() -> std::expected<std::shared_ptr<JobEntry>, ErrorNote> {
        // Each thread brings its own id, mig_0 to mig_7, so a refusal comes from the shared
        // database and not from a repeated id.
        return entry_of(migrate::Job::create("mig_" + std::to_string(i), "shop", "sqlite:///f.db", true, "", {}));
      });
      ++(made ? registered : refused);
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(registered.load(), 1);
  // Nothing runs the registered job, so it stays active and even the latest thread is refused: 1 +
  // 7 accounts for all 8.
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace tarvik::server
