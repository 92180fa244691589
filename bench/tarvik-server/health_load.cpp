// Load against a real `tarvik serve` on a loopback port from 64 keep-alive connections: the bare
// HTTP path (GET /v1/health) and the query path (POST /v1/db/bench/query with a point SELECT,
// credential resolution and all). Reports requests a second, p50/p99 latency and errors.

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

namespace {

using tarvik_bench::connect_to;
using tarvik_bench::round_trip;

// TARVIK_BENCH_EXE runs another build of the executable (to compare two of them side by side).
const char* tarvik_executable() {
  const char* other = std::getenv("TARVIK_BENCH_EXE");
  return other && *other ? other : TARVIK_EXECUTABLE;
}

struct ServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;
  std::filesystem::path dir;

  std::string admin_key;

  ServerProcess() {
    dir = std::filesystem::temp_directory_path() / ("tarvik-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    admin_key = init_data_dir();
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TARVIK_NO_HARDEN", "1", 1);
      ::execl(tarvik_executable(), "tarvik", "serve", "--data", dir.c_str(), "--listen", "127.0.0.1:0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    while (text.find("addr=127.0.0.1:") == std::string::npos || text.find('\n', text.find("addr=")) == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      text.append(buf, static_cast<std::size_t>(n));
    }
    port = static_cast<unsigned short>(std::stoi(text.substr(text.find("addr=127.0.0.1:") + 15)));
    // The request log keeps flowing; drain it so that the server never blocks on its output.
    std::thread([fd = out[0]] {
      char b[65536];
      while (::read(fd, b, sizeof b) > 0) {
      }
      ::close(fd);
    }).detach();
  }
  // `tarvik init`, returning the admin key it prints once.
  std::string init_data_dir() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(tarvik_executable(), "tarvik", "init", "--data", dir.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    auto at = text.find("tk_");
    if (at == std::string::npos) std::abort();
    return text.substr(at, 51);
  }

  ~ServerProcess() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
};

ServerProcess& server() {
  static ServerProcess s;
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
    int fd = connect_to(server().port);
    std::string buf;
    round_trip(fd, post("/v1/databases", server().admin_key, R"({"name":"bench"})"), buf);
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
  const unsigned short port = server().port;
  const int connections = static_cast<int>(state.range(0));
  const auto duration = std::chrono::seconds(5);
  for (auto _ : state) {
    std::vector<std::vector<double>> latencies(connections);
    std::atomic<std::uint64_t> errors{0};
    std::vector<std::thread> threads;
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
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>((all.size() - 1) * p)]; };
    state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["errors"] = static_cast<double>(errors.load());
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
