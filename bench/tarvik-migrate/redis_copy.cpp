// Copies every database of a Redis source into an in-memory cache with the Redis runner (no
// following) and prints the keys copied, the seconds the copy took and the rate:
//
//   migrate_redis_copy_bench redis://127.0.0.1:6379
//
// The clock stops when every database is copied; the job is then cancelled.
//
//   migrate_redis_copy_bench --follow redis://127.0.0.1:6379 [seconds]
//
// follows instead: once the job follows, 1000 SETs a second go to the source for the given
// seconds (10 by default), and the time from each write until its key is in the cache gives
// the lag's median, 99th percentile and maximum.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tarvik-cache/store.hpp"
#include "tarvik-migrate/job.hpp"
#include "tarvik-migrate/redis_runner.hpp"

namespace {

using namespace tarvik;
using namespace std::chrono;

// A blocking connection to 127.0.0.1:port that sends SETs and waits for each "+OK".
struct Writer {
  int fd = -1;
  explicit Writer(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd = -1;
  }
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
  bool set(const std::string& key) {
    const std::string c = "*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key + "\r\n$1\r\n1\r\n";
    if (::send(fd, c.data(), c.size(), 0) != static_cast<ssize_t>(c.size())) return false;
    char buf[5];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
};

int follow(const std::string& url, int seconds) {
  const auto colon = url.rfind(':');
  const int port = std::atoi(url.c_str() + colon + 1);
  cache::CacheStore target(std::uint64_t{1} << 30);
  migrate::SharedJob shared(migrate::Job::create("bench", "bench", url, true, "", {}));
  std::thread runner([&] { migrate::run_redis_migration(shared, target, url, [](const migrate::Job&) {}); });
  for (int i = 0; i < 6000 && migrate::snapshot_job(shared).phase != migrate::Phase::Following; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  if (migrate::snapshot_job(shared).phase != migrate::Phase::Following) {
    std::fprintf(stderr, "the job did not reach following: %s\n", migrate::snapshot_job(shared).error.value_or("").c_str());
    shared.cancel = true;
    runner.join();
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(seconds) * 1000;
  std::vector<steady_clock::time_point> written(n);
  std::atomic<std::size_t> count{0};
  std::thread writer([&] {
    Writer w(port);
    const auto start = steady_clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + microseconds(1000 * i));
      written[i] = steady_clock::now();
      if (!w.set("lag:" + std::to_string(i))) break;
      count = i + 1;
    }
  });
  std::vector<double> lags;
  const cache::CommandContext ctx = cache::api_command_context(cache::key_prefix_for(0, ""));
  const auto give_up = steady_clock::now() + seconds * 1s + 30s;
  for (std::size_t next = 0; next < n && steady_clock::now() < give_up;) {
    if (next >= count.load()) {
      std::this_thread::sleep_for(microseconds(200));
      continue;
    }
    auto got = target.execute(ctx, {"EXISTS", "lag:" + std::to_string(next)});
    if (got.reply.integer == 1) {
      lags.push_back(duration<double, std::milli>(steady_clock::now() - written[next]).count());
      ++next;
    } else {
      std::this_thread::sleep_for(microseconds(500));
    }
  }
  writer.join();
  shared.cancel = true;
  runner.join();
  if (lags.size() < n) {
    std::fprintf(stderr, "only %zu of %zu writes reached the cache\n", lags.size(), n);
    return 1;
  }
  std::sort(lags.begin(), lags.end());
  std::printf("follow lag over %zu writes at 1000/s: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", lags.size(),
              lags[lags.size() / 2], lags[lags.size() * 99 / 100], lags.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--follow") return follow(argv[2], argc > 3 ? std::atoi(argv[3]) : 10);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [--follow] <source URL> [seconds]\n", argv[0]);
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
