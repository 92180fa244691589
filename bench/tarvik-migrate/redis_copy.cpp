// Copies every database of a Redis source into an in-memory cache with the Redis runner (no
// following) and prints the keys copied, the seconds the copy took and the rate:
//
//   migrate_redis_copy_bench redis://127.0.0.1:6379
//
// The clock stops when every database is copied; the job is then cancelled.

#include <chrono>
#include <cstdio>
#include <thread>

#include "tarvik-cache/store.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/redis_runner.hpp"

int main(int argc, char** argv) {
  using namespace tarvik;
  using namespace std::chrono;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <source URL>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  cache::CacheStore target(std::uint64_t{16} << 30);
  migrate::SharedJob shared(migrate::Job::create("bench", "bench", url, false, "", {}));
  const auto start = steady_clock::now();
  std::thread runner([&] { migrate::run_redis_migration(shared, target, url, [](const migrate::Job&) {}); });
  std::int64_t keys = 0;
  double seconds = 0;
  std::string failure;
  for (int i = 0; i < 20 * 3600; ++i) {  // an hour at most
    std::this_thread::sleep_for(milliseconds(50));
    const migrate::Job job = migrate::snapshot_job(shared);
    if (job.error) failure = *job.error;
    bool all_done = !job.tables.empty();
    keys = 0;
    for (const auto& t : job.tables) {
      all_done = all_done && t.done;
      keys += t.rowsCopied;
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
    return 1;
  }
  std::printf("%lld keys in %.2f s: %.0f keys/s\n", static_cast<long long>(keys), seconds, keys / seconds);
  return 0;
}
