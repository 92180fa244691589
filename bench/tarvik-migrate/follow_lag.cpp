// Follows a SQL source into a fresh local database with the SQL runner and measures how long
// each written row takes to appear here:
//
//   migrate_follow_lag_bench <source URL> <table>[,<other table>...] [seconds]
//
// The job follows every table named. The first holds (id bigint PRIMARY KEY, sent_us bigint),
// sent_us the writer's wall clock in microseconds when it wrote the row, on this machine; the
// others are written beside it, in the same transactions. Prints "following" once the job follows;
// then polls the local table for new rows and takes, for each, the time now less its sent_us.
// Ends 3 s after the last new row (or after `seconds`, 600 by default) and prints the count of
// rows and the lag's p50, p99 and largest.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/sql_runner.hpp"
#include "vellistor/store.hpp"

int main(int argc, char** argv) {
  using namespace tarvik;
  using namespace std::chrono;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <source URL> <table>[,<other table>...] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  std::vector<std::string> tables(1);
  for (const char* c = argv[2]; *c; ++c) {
    if (*c == ',') {
      tables.emplace_back();
    } else if (*c == '_' || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')) {
      tables.back() += *c;
    } else {
      std::fprintf(stderr, "a table name is lower-case letters, digits and _, names apart by commas\n");
      return 2;
    }
  }
  if (std::ranges::any_of(tables, [](const std::string& t) { return t.empty(); })) {
    std::fprintf(stderr, "a table name is empty\n");
    return 2;
  }
  const std::string table = tables.front();
  const int limit = argc > 3 ? std::max(1, std::atoi(argv[3])) : 600;
  const auto dir = std::filesystem::temp_directory_path() / ("tarvik-follow-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int rc = 1;
  {
    auto db = Database::make(vellistor::Store::create_path((dir / "db.tarvik").string()).value(), nullptr,
                                   core::sql_statement_engine());
    Principal admin;
    admin.role = "admin";
    admin.admin = true;
    migrate::SharedJob shared(migrate::Job::create("bench", "bench", url, true, "", tables));
    std::thread runner([&] { migrate::run_sql_migration(shared, *db, url, [](const migrate::Job&) {}); });
    const auto deadline = steady_clock::now() + seconds(limit);
    std::string failure;
    bool following = false;
    while (!following && failure.empty() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
      const migrate::Job job = migrate::snapshot_job(shared);
      if (job.error) failure = *job.error;
      following = job.phase == migrate::Phase::Following;
    }
    if (following) {
      std::printf("following\n");
      std::fflush(stdout);
    }
    std::vector<double> lags_ms;
    // Ids are drawn before their rows commit, so a lower id may appear after a higher one:
    // rows are read from the highest id below which every id was seen.
    std::int64_t last = 0;
    std::set<std::int64_t> seen;
    auto last_new = steady_clock::now();
    const std::string sql = "SELECT id, sent_us FROM " + table + " WHERE id > $1 ORDER BY id";
    while (following && failure.empty() && steady_clock::now() < deadline) {
      auto r = db->run_sql(admin, sql, {Value::integer(last)});
      const auto now_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
      if (!r) {
        failure = r.error().message;
        break;
      }
      bool fresh = false;
      for (const auto& row : r->rows) {
        if (!seen.insert(row[0].as_int()).second) continue;
        fresh = true;
        lags_ms.push_back(static_cast<double>(now_us - row[1].as_int()) / 1000.0);
      }
      while (!seen.empty() && *seen.begin() == last + 1) {
        last = *seen.begin();
        seen.erase(seen.begin());
      }
      if (fresh) last_new = steady_clock::now();
      if (!lags_ms.empty() && steady_clock::now() - last_new > seconds(3)) break;
      if (const migrate::Job job = migrate::snapshot_job(shared); job.error) failure = *job.error;
      std::this_thread::sleep_for(milliseconds(2));
    }
    shared.cancel = true;
    runner.join();
    if (!failure.empty()) {
      std::fprintf(stderr, "following failed: %s\n", failure.c_str());
    } else if (lags_ms.empty()) {
      std::fprintf(stderr, "no rows were followed\n");
    } else {
      std::sort(lags_ms.begin(), lags_ms.end());
      const auto at = [&](double q) { return lags_ms[std::min(lags_ms.size() - 1, static_cast<std::size_t>(q * lags_ms.size()))]; };
      std::printf("%zu rows followed: lag p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", lags_ms.size(), at(0.5), at(0.99),
                  lags_ms.back());
      rc = 0;
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
