// A primary and its replica on loopback. One-row INSERTs reach the primary over libpq at a
// steady rate, and each row's lag is the time from the primary's answer to the commit until
// the row's "change" event arrives on the replica's flow WebSocket (p50, p99; the p50 of the
// first and last fifth of the run shows whether the lag grows). Then the primary's unthrottled
// INSERT rate from 64 connections, with one synchronous replica against a primary with none,
// the two taking turns so that both see the same load on a shared machine.
//
// REPL_LAG_SECONDS and REPL_RATE_SECONDS shorten the runs (30 and 10 by default).

#include <benchmark/benchmark.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "../http_client.hpp"
#include "../tarvik_process.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using tarvik_bench::TarvikProcess;

int env_seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The secret the primaries and the replicas share, in a file removed when the bench ends.
const std::string& secret_file() {
  struct File {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvik-bench-secret-" + std::to_string(::getpid()));
    File() { std::ofstream(path) << "replication-secret-for-the-bench\n"; }
    ~File() { std::filesystem::remove(path); }
    std::string text = path.string();
  };
  static const File file;
  return file.text;
}

// A primary with its PostgreSQL listener, database "bench" and table t; `synchronous` makes it
// wait for one replica on every commit.
struct Primary {
  explicit Primary(const std::string& name, bool synchronous)
      : pg_port(tarvik_bench::free_port()), server(name, [&] {
          std::vector<std::string> a{"--pg-listen", "127.0.0.1:" + std::to_string(pg_port),
                                     "--replication-secret-file", secret_file()};
          if (synchronous) a.insert(a.end(), {"--synchronous-replicas", "1", "--synchronous-timeout", "30"});
          return a;
        }()) {
    server.wait_for("Postgres protocol listening");
    server.wait_for(" listening on http");
    int fd = tarvik_bench::connect_to(server.http_port());
    std::string buf;
    tarvik_bench::round_trip(fd, tarvik_bench::request("POST", "/v1/databases", server.admin_key(), R"({"name":"bench"})"),
                             buf);
    ::close(fd);
    auto at = buf.find("\"key\":\"tk_");
    if (at == std::string::npos) std::abort();
    db_key = buf.substr(at + 7, 51);
    PGconn* c = connect();
    PQclear(PQexec(c, "CREATE TABLE t (id bigint PRIMARY KEY, v text)"));
    PQfinish(c);
  }
  PGconn* connect() const {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(pg_port) + " dbname=bench user=bench password=" +
                             server.admin_key() + " sslmode=disable";
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(c));
      std::abort();
    }
    return c;
  }
  unsigned short pg_port;
  TarvikProcess server;
  std::string db_key;
};

struct Replica {
  Replica(const std::string& name, const Primary& p)
      : server(name,
               {"--replication-secret-file", secret_file(), "--replica-of",
                "http://127.0.0.1:" + std::to_string(p.server.http_port())},
               false) {
    server.wait_for("replication: copied");
    server.wait_for(" listening on http");
  }
  TarvikProcess server;
};

bool insert(PGconn* c, std::int64_t id) {
  const std::string text = std::to_string(id);
  const char* values[] = {text.c_str()};
  PGresult* r = PQexecParams(c, "INSERT INTO t VALUES ($1, 'x')", 1, nullptr, values, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

std::int64_t nanos_since(Clock::time_point base) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - base).count();
}

// The replica's flow for database "bench": for each change event of table t, the moment it
// came, by row id (ids first..first+count).
class FlowWatch {
 public:
  FlowWatch(unsigned short port, const std::string& key, std::int64_t first, std::size_t count, Clock::time_point base)
      : first_(first), arrived_(count), base_(base), ws_(io_) {
    for (auto& a : arrived_) a.store(-1, std::memory_order_relaxed);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/v1/db/bench/flow/ws?token=" + key);
    reader_ = std::thread([this] { read(); });
  }
  ~FlowWatch() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    reader_.join();
  }
  std::int64_t arrived(std::int64_t id) const { return arrived_[id - first_].load(std::memory_order_acquire); }
  std::uint64_t lagged() const { return lagged_.load(); }

 private:
  void read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      ws_.read(buf, ec);
      if (ec) return;
      const std::int64_t now = nanos_since(base_);
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (text.find("\"lagged\"") != std::string_view::npos) {
        ++lagged_;
      } else if (text.find("\"kind\":\"change\"") != std::string_view::npos &&
                 text.find("\"table\":\"t\"") != std::string_view::npos) {
        auto at = text.find("\"row\":\"");
        if (at != std::string_view::npos) {
          std::int64_t id = std::atoll(std::string(text.substr(at + 7, 20)).c_str()) - first_;
          if (id >= 0 && static_cast<std::size_t>(id) < arrived_.size())
            arrived_[id].store(now, std::memory_order_release);
        }
      }
      buf.consume(buf.size());
    }
  }

  std::int64_t first_;
  std::vector<std::atomic<std::int64_t>> arrived_;
  Clock::time_point base_;
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  std::thread reader_;
  std::atomic<std::uint64_t> lagged_{0};
};

struct Pair {
  Primary primary{"lag-primary", false};
  Replica replica{"lag-replica", primary};
  std::int64_t next_id = 1;
};

Pair& lag_pair() {
  static Pair p;
  return p;
}

// INSERTs at `rate` a second for the run, spread over connections that each keep their own
// schedule: a late sender catches up at once rather than lowering the rate.
void BM_ReplicaLag(benchmark::State& state) {
  Pair& pair = lag_pair();
  const double rate = static_cast<double>(state.range(0));
  const int seconds = env_seconds("REPL_LAG_SECONDS", 30);
  const int connections = rate > 2000 ? 64 : 8;
  for (auto _ : state) {
    const std::size_t total = static_cast<std::size_t>(rate * seconds);
    const std::int64_t first = pair.next_id;
    pair.next_id += static_cast<std::int64_t>(total);
    const Clock::time_point base = Clock::now();
    FlowWatch watch(pair.replica.server.http_port(), pair.primary.db_key, first, total, base);
    std::vector<std::int64_t> acked(total, -1);
    std::atomic<std::uint64_t> errors{0};
    std::vector<std::thread> senders;
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    for (int c = 0; c < connections; ++c) {
      senders.emplace_back([&, c] {
        PGconn* conn = pair.primary.connect();
        for (std::size_t n = static_cast<std::size_t>(c); n < total; n += static_cast<std::size_t>(connections)) {
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * n / rate)));
          if (insert(conn, first + static_cast<std::int64_t>(n)))
            acked[n] = nanos_since(base);
          else
            ++errors;
        }
        PQfinish(conn);
      });
    }
    for (auto& s : senders) s.join();
    const double sent_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The last rows' events, for up to ten seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && watch.arrived(first + static_cast<std::int64_t>(total) - 1) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> lags, head, tail;
    std::uint64_t missing = 0;
    for (std::size_t n = 0; n < total; ++n) {
      if (acked[n] < 0) continue;
      std::int64_t at = watch.arrived(first + static_cast<std::int64_t>(n));
      if (at < 0) {
        ++missing;
        continue;
      }
      // With a synchronous replica the event may beat the answer; that is no lag.
      double ms = static_cast<double>(std::max<std::int64_t>(0, at - acked[n])) / 1e6;
      lags.push_back(ms);
      if (n < total / 5) head.push_back(ms);
      if (n >= total - total / 5) tail.push_back(ms);
    }
    state.SetIterationTime(sent_seconds);
    state.counters["sent_per_s"] = static_cast<double>(total - errors.load()) / sent_seconds;
    state.counters["p50_ms"] = percentile(lags, 0.5);
    state.counters["p99_ms"] = percentile(lags, 0.99);
    state.counters["max_ms"] = percentile(lags, 1.0);
    state.counters["first_fifth_p50_ms"] = percentile(head, 0.5);
    state.counters["last_fifth_p50_ms"] = percentile(tail, 0.5);
    state.counters["missing"] = static_cast<double>(missing);
    state.counters["lag_notices"] = static_cast<double>(watch.lagged());
    state.counters["errors"] = static_cast<double>(errors.load());
  }
}

// Unthrottled INSERTs from 64 connections for the run; returns commits a second.
double insert_rate(const Primary& p, std::int64_t& next_id, int seconds) {
  constexpr int connections = 64;
  std::atomic<std::int64_t> ids{next_id};
  std::atomic<std::uint64_t> done{0}, errors{0};
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) conns.push_back(p.connect());
  const auto start = Clock::now();
  const auto stop_at = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (PGconn* c : conns) {
    threads.emplace_back([&, c] {
      while (Clock::now() < stop_at) {
        if (insert(c, ids.fetch_add(1)))
          ++done;
        else
          ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (PGconn* c : conns) PQfinish(c);
  next_id = ids.load();
  if (errors.load()) std::fprintf(stderr, "insert_rate: %llu errors\n", static_cast<unsigned long long>(errors.load()));
  return static_cast<double>(done.load()) / elapsed;
}

// Three turns of each side; the best of each is reported, and their ratio.
void BM_SynchronousReplicaCost(benchmark::State& state) {
  const int seconds = env_seconds("REPL_RATE_SECONDS", 10);
  Primary plain("plain-primary", false);
  Primary synchronous("sync-primary", true);
  Replica replica("sync-replica", synchronous);
  std::int64_t plain_id = 1, sync_id = 1;
  for (auto _ : state) {
    double best_plain = 0, best_sync = 0;
    for (int turn = 0; turn < 3; ++turn) {
      best_plain = std::max(best_plain, insert_rate(plain, plain_id, seconds));
      best_sync = std::max(best_sync, insert_rate(synchronous, sync_id, seconds));
    }
    state.SetIterationTime(6.0 * seconds);
    state.counters["plain_per_s"] = best_plain;
    state.counters["synchronous_per_s"] = best_sync;
    state.counters["ratio"] = best_plain > 0 ? best_sync / best_plain : 0;
  }
}

BENCHMARK(BM_ReplicaLag)->Arg(1000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SynchronousReplicaCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
