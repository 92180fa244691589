// What operating the server costs the SQL it serves, on one `tarvik serve` on loopback:
//  - pgbench (point SELECTs and single-row UPDATEs, 16 clients) on the PostgreSQL listener,
//    alone and with 32 clients that each GET /metrics and /v1/engines once a second; the
//    /metrics latencies of the scraped runs;
//  - a backup (POST /v1/db/big/backups) of a database of 1 GB against `cp` of its file and `sync`.
// The two sides of each comparison take turns, three of each, and the best of each is reported:
// the machine is shared, and turns a few seconds apart see the same load.
//
// OPS_PGBENCH_SECONDS sets each pgbench run (10 by default); OPS_BACKUP_MB the database size.

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../http_client.hpp"
#include "../tarvik_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvik_bench::TarvikProcess;

// Unset and empty both give the fallback; otherwise atoi takes the leading digits, so "5s" gives 5
// and text without a number gives 0.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Takes a copy, because it sorts. The position is rounded down: of 100 values at 0.99, 99 * 0.99 =
// 98.01 picks index 98, the second largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Server {
  explicit Server(std::vector<std::string> more = {})
      : pg_port(tarvik_bench::free_port()), process("ops", [&] {
          std::vector<std::string> a{"--pg-listen", "127.0.0.1:" + std::to_string(pg_port)};
          a.insert(a.end(), more.begin(), more.end());
          return a;
        }()) {
    process.wait_for("Postgres protocol listening");
    process.wait_for(" listening on http");
  }
  std::string http(const std::string& method, const std::string& target, const std::string& body = {}) const {
    int fd = tarvik_bench::connect_to(process.http_port());
    std::string buf;
    tarvik_bench::round_trip(fd, tarvik_bench::request(method, target, process.admin_key(), body), buf);
    ::close(fd);
    return buf;
  }
  // Stops the bench on failure, so callers need not check the status; they end the connection with
  // PQfinish.
  PGconn* connect(const std::string& db) const {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(pg_port) + " dbname=" + db +
                             " user=bench password=" + process.admin_key() + " sslmode=disable";
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
      std::abort();
    }
    return c;
  }
  void exec(PGconn* c, const std::string& sql) const {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), PQresultErrorMessage(r));
      std::abort();
    }
    PQclear(r);
  }
  // Must stay declared before process: members are initialized in this order, and the arguments of
  // process are built from the port.
  unsigned short pg_port;
  TarvikProcess process;
};

// pgbench for `seconds` against database "bench"; its transactions a second.
double pgbench_tps(const Server& s, const fs::path& dir, int seconds) {
  // -n skips the vacuum of pgbench's own tables, which do not exist here. With two -f scripts of
  // equal weight each transaction picks one at random. 2>&1 brings error messages into the output
  // read below.
  const std::string cmd = "PGPASSWORD=" + s.process.admin_key() + " pgbench -n -h 127.0.0.1 -p " +
                          std::to_string(s.pg_port) + " -U bench -c 16 -j 4 -T " + std::to_string(seconds) + " -f " +
                          (dir / "select.sql").string() + " -f " + (dir / "update.sql").string() + " bench 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  auto at = out.find("tps = ");
  // Zero rather than an abort: the caller keeps the maximum of its turns, so a failed run drops
  // out as long as another works.
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench: %s\n", out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + at + 6);
}

// 32 clients, each asking for /metrics and then /v1/engines once a second until `stop`; the
// /metrics latencies in ms.
class Scrapers {
 public:
  // The threads start at once and use this object, so finish() must be called before it is
  // destroyed: destroying a thread not yet joined ends the process.
  Scrapers(unsigned short port, const std::string& key) {
    for (int i = 0; i < 32; ++i) {
      threads_.emplace_back([this, port, key, i] {
        const std::string metrics = tarvik_bench::request("GET", "/metrics", key);
        const std::string engines = tarvik_bench::request("GET", "/v1/engines", key);
        int fd = tarvik_bench::connect_to(port);
        std::string buf;
        // Spread over the second, so that the scrapes do not all land at once.
        auto next = Clock::now() + std::chrono::milliseconds(1000 * i / 32);
        // Kept by the thread and merged under the lock at the end, so the clients do not contend
        // during the run.
        std::vector<double> mine;
        while (!stop_.load()) {
          // Sleeping until a planned moment, not for a second, keeps the pace whatever the answers
          // take; a moment already past returns at once. Client 8 starts at 250 ms, then 1,250 ms.
          std::this_thread::sleep_until(next);
          next += std::chrono::seconds(1);
          const auto t0 = Clock::now();
          if (!tarvik_bench::round_trip(fd, metrics, buf)) ++errors_;
          mine.push_back(seconds_since(t0) * 1000);
          if (!tarvik_bench::round_trip(fd, engines, buf)) ++errors_;
        }
        ::close(fd);
        std::lock_guard lock(mu_);
        ms_.insert(ms_.end(), mine.begin(), mine.end());
      });
    }
  }
  // A client checks the flag only between rounds, so this can take about a second. After the joins
  // no other thread touches ms_, which is why it is read without the lock.
  std::vector<double> finish() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    return ms_;
  }
  std::uint64_t errors() const { return errors_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> errors_{0};
  std::mutex mu_;
  std::vector<double> ms_;
  std::vector<std::thread> threads_;
};

void BM_ScrapeCost(benchmark::State& state) {
  const int seconds = env_int("OPS_PGBENCH_SECONDS", 10);
  Server s;
  s.http("POST", "/v1/databases", R"({"name":"bench"})");
  {
    PGconn* c = s.connect("bench");
    s.exec(c, "CREATE TABLE accounts (id int PRIMARY KEY, balance int NOT NULL, note text NOT NULL)");
    // Ten batches, ids 1 to 100,000, the same range the scripts draw from, so every select and
    // update meets a row.
    for (int from = 1; from <= 100000; from += 10000)
      s.exec(c, "INSERT INTO accounts SELECT g, 0, 'account ' || g FROM generate_series(" + std::to_string(from) + ", " +
                    std::to_string(from + 9999) + ") AS g");
    PQfinish(c);
  }
  const fs::path dir = s.process.dir();
  // The temporary stream closes at the end of the statement, so the script is written out before
  // pgbench opens it.
  std::ofstream(dir / "select.sql") << "\\set id random(1, 100000)\nSELECT balance FROM accounts WHERE id = :id;\n";
  std::ofstream(dir / "update.sql") << "\\set id random(1, 100000)\nUPDATE accounts SET balance = balance + 1 WHERE id = :id;\n";
  for (auto _ : state) {
    double alone = 0, scraped = 0, best_p99 = 1e9, worst_p99 = 0, p50 = 0;
    std::uint64_t errors = 0;
    for (int turn = 0; turn < 3; ++turn) {
      alone = std::max(alone, pgbench_tps(s, dir, seconds));
      Scrapers scrapers(s.process.http_port(), s.process.admin_key());
      scraped = std::max(scraped, pgbench_tps(s, dir, seconds));
      std::vector<double> ms = scrapers.finish();
      errors += scrapers.errors();
      const double p99 = percentile(ms, 0.99);
      // Must come before best_p99 is updated: the median reported belongs to the turn with the
      // lowest p99. With p99 of 8, 5 and 6 ms it is the second turn's.
      if (p99 < best_p99) p50 = percentile(ms, 0.5);
      best_p99 = std::min(best_p99, p99);
      worst_p99 = std::max(worst_p99, p99);
    }
    state.SetIterationTime(6.0 * seconds);
    state.counters["tps_alone"] = alone;
    state.counters["tps_scraped"] = scraped;
    state.counters["cost_pct"] = alone > 0 ? 100.0 * (alone - scraped) / alone : 0;
    state.counters["metrics_p50_ms"] = p50;
    state.counters["metrics_p99_ms"] = best_p99;
    state.counters["metrics_worst_p99_ms"] = worst_p99;
    state.counters["scrape_errors"] = static_cast<double>(errors);
  }
}

void BM_BackupAgainstCopy(benchmark::State& state) {
  const std::uint64_t target = static_cast<std::uint64_t>(env_int("OPS_BACKUP_MB", 1024)) << 20;
  const fs::path backups = fs::temp_directory_path() / ("tarvik-bench-backups-" + std::to_string(::getpid()));
  fs::remove_all(backups);
  fs::create_directories(backups);
  Server s({"--backup-dir", backups.string(), "--backup-keep", "1"});
  s.http("POST", "/v1/databases", R"({"name":"big"})");
  const fs::path file = s.process.dir() / "data" / "databases" / "big.tarvik";
  {
    PGconn* c = s.connect("big");
    s.exec(c, "CREATE TABLE big (id int PRIMARY KEY, body text NOT NULL)");
    // The size is looked at before each batch, so the file ends at or above the target. A batch
    // holds about 20 MB of text.
    for (int from = 1; fs::file_size(file) < target; from += 20000)
      s.exec(c, "INSERT INTO big SELECT g, g || repeat('x', 1000) FROM generate_series(" + std::to_string(from) +
                    ", " + std::to_string(from + 19999) + ") AS g");
    PQfinish(c);
  }
  const fs::path copy = s.process.dir() / "copy.tarvik";
  for (auto _ : state) {
    double backup = 1e9, cp = 1e9;
    for (int turn = 0; turn < 3; ++turn) {
      auto t0 = Clock::now();
      std::string answer = s.http("POST", "/v1/db/big/backups");
      // "HTTP/1.1 " is nine characters, so the status code is at 9. A refused backup would
      // otherwise count as a very quick one.
      if (answer.compare(9, 3, "201") != 0) {
        std::fprintf(stderr, "backup: %s\n", answer.c_str());
        std::abort();
      }
      backup = std::min(backup, seconds_since(t0));
      // Makes cp create the file anew each turn; on the first turn there is nothing to remove,
      // which is no error.
      fs::remove(copy);
      t0 = Clock::now();
      // sync is inside the time, so that data still in the page cache is written out before the
      // clock is read.
      if (std::system(("cp " + file.string() + " " + copy.string() + " && sync").c_str()) != 0) std::abort();
      cp = std::min(cp, seconds_since(t0));
    }
    state.SetIterationTime(backup);
    state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
    state.counters["backup_s"] = backup;
    state.counters["cp_sync_s"] = cp;
    // Below 1 the backup was quicker than the copy: 2 s against 4 s gives 0.5.
    state.counters["ratio"] = backup / cp;
  }
  fs::remove_all(backups);
}

// One iteration, as the turns are inside the function; UseManualTime reports what SetIterationTime
// was given.
BENCHMARK(BM_ScrapeCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BackupAgainstCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
