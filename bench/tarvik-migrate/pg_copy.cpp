// Copies every table of a SQL source into a fresh local database with the SQL runner (no
// following) and prints the rows copied, the seconds the copy took and the rate:
//
//   migrate_pg_copy_bench postgres://user@127.0.0.1:5432/db
//
// The clock stops when every table is copied; the job is then cancelled.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_runner.hpp"
#include "vellistor/store.hpp"

int main(int argc, char** argv) {
  using namespace tarvik;
  using namespace std::chrono;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <source URL>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const auto dir = std::filesystem::temp_directory_path() / ("tarvik-migrate-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int rc = 1;
  {
    auto db = Database::make(vellistor::Store::create_path((dir / "db.tarvik").string()).value(), nullptr,
                                   core::sql_statement_engine());
    migrate::SharedJob shared(migrate::Job::create("bench", "bench", url, false, "", {}));
    const auto start = steady_clock::now();
    std::thread runner([&] { migrate::run_sql_migration(shared, *db, url, [](const migrate::Job&) {}); });
    std::int64_t rows = 0;
    double seconds = 0;
    std::string failure;
    for (int i = 0; i < 20 * 3600; ++i) {  // an hour at most
      std::this_thread::sleep_for(milliseconds(50));
      const migrate::Job job = migrate::snapshot_job(shared);
      if (job.error) failure = *job.error;
      bool all_done = !job.tables.empty();
      rows = 0;
      for (const auto& t : job.tables) {
        all_done = all_done && t.done;
        rows += t.rowsCopied;
        if (t.error) failure = t.name + ": " + *t.error;
      }
      if (all_done || !failure.empty() || !migrate::phase_is_running(job.phase)) {
        seconds = duration<double>(steady_clock::now() - start).count();
        break;
      }
    }
    shared.cancel = true;
    runner.join();
    if (!failure.empty()) {
      std::fprintf(stderr, "copy failed: %s\n", failure.c_str());
    } else {
      std::printf("%lld rows in %.2f s: %.0f rows/s\n", static_cast<long long>(rows), seconds, rows / seconds);
      rc = 0;
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
