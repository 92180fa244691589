// Load against a real `tarvik serve` on a loopback port from 64 keep-alive connections: the bare
// HTTP path (GET /v1/health) and the query path (POST /v1/db/bench/query with a point SELECT,
// credential resolution and all). Reports requests a second, p50/p99 latency, errors and the
// server's processor time per request.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../http_client.hpp"
#include "../tarvik_process.hpp"

namespace {

using tarvik_bench::connect_to;
using tarvik_bench::round_trip;

const tarvik_bench::TarvikProcess& server() {
  static tarvik_bench::TarvikProcess s("health", {});
  static const bool ready = (s.wait_for(" listening on http"), true);
  (void)ready;
  return s;
}

std::string post(const std::string& target, const std::string& key, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + key +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct BenchKeys {
  std::string admin;   // the database's connection key: the only one that reads tables for now
  std::string reader;  // an ordinary key, whose statements leave no audit entries
};

// The database "bench" with a table of 1000 rows, and two keys of it.
const BenchKeys& bench_database() {
  static BenchKeys keys = [] {
    int fd = connect_to(server().http_port());
    std::string buf;
    round_trip(fd, post("/v1/databases", server().admin_key(), R"({"name":"bench"})"), buf);
    auto at = buf.find("\"key\":\"tk_");
    std::string key = at == std::string::npos ? std::string() : buf.substr(at + 7, 51);
    round_trip(fd, post("/v1/db/bench/query", key, R"x({"sql":"CREATE TABLE kv (k int PRIMARY KEY, v text)"})x"), buf);
    for (int i = 0; i < 1000; i += 100) {
      std::string values;
      for (int j = i; j < i + 100; ++j) values += (j > i ? "," : "") + ("(" + std::to_string(j) + ",'v" + std::to_string(j) + "')");
      round_trip(fd, post("/v1/db/bench/query", key, R"x({"sql":"INSERT INTO kv VALUES )x" + values + R"x("})x"), buf);
    }
    round_trip(fd, post("/v1/keys", key, R"({"name":"bench","role":"reader"})"), buf);
    at = buf.find("\"key\":\"tk_");
    ::close(fd);
    return BenchKeys{key, at == std::string::npos ? key : buf.substr(at + 7, 51)};
  }();
  return keys;
}

void run_load(benchmark::State& state, const std::function<std::string(int)>& request_of) {
  const unsigned short port = server().http_port();
  const int connections = static_cast<int>(state.range(0));
  const auto duration = std::chrono::seconds(5);
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<std::uint64_t> errors{0};
    std::vector<std::thread> threads;
    const double cpu_before = server().cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto stop_at = start + duration;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        int fd = connect_to(port);
        std::string buf;
        int n = i;
        auto& mine = latencies[i];
        mine.reserve(200000);
        while (std::chrono::steady_clock::now() < stop_at) {
          auto t0 = std::chrono::steady_clock::now();
          bool ok = round_trip(fd, request_of(n++), buf);
          if (!ok) {
            ++errors;
            ::close(fd);
            fd = connect_to(port);
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    const double cpu = server().cpu_seconds() - cpu_before;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>((all.size() - 1) * p)]; };
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
    state.counters["server_us_per_req"] = all.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(all.size());
    state.SetIterationTime(seconds);
  }
}

void BM_HealthLoad(benchmark::State& state) {
  const std::string request = "GET /v1/health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  run_load(state, [&](int) { return request; });
}

// Every statement of the admin key leaves an audit entry, written by the commit thread in
// batches while the answers go out.
void BM_PointSelectLoad(benchmark::State& state) {
  const std::string key = bench_database().admin;
  run_load(state, [&](int n) {
    return post("/v1/db/bench/query", key,
                R"({"sql":"SELECT v FROM kv WHERE k = $1","params":[)" + std::to_string(n % 1000) + "]}");
  });
}

// A statement that reads no table, by an ordinary key: credential resolution, parsing and the
// snapshot, without audit entries.
void BM_ConstantSelectLoad(benchmark::State& state) {
  const std::string key = bench_database().reader;
  run_load(state, [&](int n) {
    return post("/v1/db/bench/query", key, R"({"sql":"SELECT $1","params":[)" + std::to_string(n % 1000) + "]}");
  });
}

BENCHMARK(BM_HealthLoad)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PointSelectLoad)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ConstantSelectLoad)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
