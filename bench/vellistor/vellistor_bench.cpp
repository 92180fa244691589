// Page store against LMDB, the same workloads side by side in one run:
//   - 1,000,000 random 16-byte keys with 100-byte values inserted in transactions of 1,000,
//     both durable at every commit;
//   - random point reads on the warm store;
//   - a full ordered scan;
//   - reader threads (1, 2, 4) doing point reads beside one writer committing batches.
// Prints each figure and the ratio to LMDB. Data files go under $TMPDIR (default /tmp).
//
//   vellistor_bench [keys]     (default 1000000)
//
// The page store runs with the system's page cache of 2048 pages unless VELLISTOR_BENCH_CACHE
// names another size, to show how much of the gap to LMDB is the cache.
//
// VELLISTOR_BENCH_ONLY=inserts runs the durable inserts alone on each engine and prints the
// CPU time they took besides the wall time: the figure to profile and to compare builds by,
// as it moves far less than wall time on a busy machine. VELLISTOR_BENCH_ONLY=store-inserts
// runs the page store's alone, for a profiler.
//
// VELLISTOR_BENCH_ONLY=small-commits measures what a commit of one change costs the page store
// itself: on a disk in memory whose sync does nothing, a tree of [keys] keys (default here
// 100,000) takes one-put transactions, each committed, replacing a value or adding a key.
// With VELLISTOR_BENCH_DISK=file the store is a file under $TMPDIR instead, each commit durable
// (2,000 commits a run): what the flushes of a small commit cost on this disk.

#include <lmdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "vellistor/disk.hpp"
#include "vellistor/store.hpp"
#include "memory_disk.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBatch = 1000;
constexpr std::size_t kValue = 100;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct CpuTimes {
  double user, system;
};
CpuTimes cpu_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {secs(u.ru_utime), secs(u.ru_stime)};
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void check_mdb(int rc, const char* what) {
  if (rc != 0) die(std::string(what) + ": " + mdb_strerror(rc));
}

std::vector<std::string> make_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n, std::string(16, '\0'));
  for (auto& k : keys) {
    std::uint64_t a = rng(), b = rng();
    std::memcpy(k.data(), &a, 8);
    std::memcpy(k.data() + 8, &b, 8);
  }
  return keys;
}

std::string value_for(std::size_t i) {
  std::string v(kValue, 'v');
  std::snprintf(v.data(), kValue, "value-%zu", i);
  return v;
}

// ---- the two engines behind one face -------------------------------------------------------

struct Vell {
  std::optional<vellistor::Store> store;
  explicit Vell(const std::string& path) {
    // VELLISTOR_BENCH_CACHE overrides the page-cache size, to see what the cache costs.
    const char* c = std::getenv("VELLISTOR_BENCH_CACHE");
    auto s = vellistor::Store::create_path(path, c ? std::strtoull(c, nullptr, 10) : vellistor::kDefaultCachePages);
    if (!s) die(s.error().message);
    store.emplace(std::move(*s));
  }
  void insert_batch(const std::vector<std::string>& keys, std::size_t from, std::size_t to, int salt) {
    auto w = store->begin_write();
    if (!w) die(w.error().message);
    for (std::size_t i = from; i < to; ++i)
      if (auto r = w->insert("bench", keys[i], value_for(i + static_cast<std::size_t>(salt))); !r) die(r.error().message);
    if (auto r = w->commit(); !r) die(r.error().message);
  }
  std::size_t point_reads(const std::vector<std::string>& keys, const std::vector<std::uint32_t>& order,
                          std::size_t from, std::size_t count, const std::atomic<bool>* stop) {
    auto r = store->begin_read();
    std::size_t found = 0, done = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (stop && (i & 255) == 0 && stop->load(std::memory_order_relaxed)) break;
      auto v = r.get("bench", keys[order[(from + i) % order.size()]]);
      if (!v) die(v.error().message);
      found += (*v && (*v)->size() == kValue);
      ++done;
    }
    if (!stop && found != count) die("vellistor: missing keys");
    return done;
  }
  std::size_t scan() {
    auto r = store->begin_read();
    std::size_t n = 0, bytes = 0;
    auto res = r.scan("bench", vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                      [&](vellistor::BytesView k, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                        ++n;
                        bytes += k.size() + v.bytes.size();
                        return false;
                      });
    if (!res) die(res.error().message);
    if (bytes == 0) die("empty scan");
    return n;
  }
};

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directories(dir);
    check_mdb(mdb_env_create(&env), "env_create");
    check_mdb(mdb_env_set_mapsize(env, std::size_t{4} << 30), "set_mapsize");
    check_mdb(mdb_env_set_maxreaders(env, 64), "set_maxreaders");
    check_mdb(mdb_env_open(env, dir.c_str(), 0, 0644), "env_open");  // durable commits
    MDB_txn* t;
    check_mdb(mdb_txn_begin(env, nullptr, 0, &t), "txn_begin");
    check_mdb(mdb_dbi_open(t, nullptr, 0, &dbi), "dbi_open");
    check_mdb(mdb_txn_commit(t), "commit");
  }
  ~Lmdb() { mdb_env_close(env); }
  void insert_batch(const std::vector<std::string>& keys, std::size_t from, std::size_t to, int salt) {
    MDB_txn* t;
    check_mdb(mdb_txn_begin(env, nullptr, 0, &t), "txn_begin");
    for (std::size_t i = from; i < to; ++i) {
      std::string v = value_for(i + static_cast<std::size_t>(salt));
      MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())}, d{v.size(), v.data()};
      check_mdb(mdb_put(t, dbi, &k, &d, 0), "put");
    }
    check_mdb(mdb_txn_commit(t), "commit");
  }
  std::size_t point_reads(const std::vector<std::string>& keys, const std::vector<std::uint32_t>& order,
                          std::size_t from, std::size_t count, const std::atomic<bool>* stop) {
    MDB_txn* t;
    check_mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "txn_begin");
    std::size_t found = 0, done = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (stop && (i & 255) == 0 && stop->load(std::memory_order_relaxed)) break;
      const auto& key = keys[order[(from + i) % order.size()]];
      MDB_val k{key.size(), const_cast<char*>(key.data())}, d;
      if (mdb_get(t, dbi, &k, &d) == 0) {
        // Copy out, as the page store hands back an owned value.
        std::string v(static_cast<const char*>(d.mv_data), d.mv_size);
        found += v.size() == kValue;
      }
      ++done;
    }
    mdb_txn_abort(t);
    if (!stop && found != count) die("lmdb: missing keys");
    return done;
  }
  std::size_t scan() {
    MDB_txn* t;
    MDB_cursor* c;
    check_mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "txn_begin");
    check_mdb(mdb_cursor_open(t, dbi, &c), "cursor_open");
    MDB_val k, d;
    std::size_t n = 0, bytes = 0;
    for (int rc = mdb_cursor_get(c, &k, &d, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &d, MDB_NEXT)) {
      ++n;
      bytes += k.mv_size + d.mv_size;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(t);
    if (bytes == 0) die("empty scan");
    return n;
  }
};

// The measured loop, apart for a profiler (callgrind --toggle-collect=*small_commits*): n
// transactions of one put each, of keys[i] in turn or, with `rng`, of random ones.
[[gnu::noinline]] void small_commits(vellistor::Store& store, const std::vector<std::string>& keys, std::size_t n,
                                     std::mt19937_64* rng) {
  for (std::size_t i = 0; i < n; ++i) {
    auto w = store.begin_write();
    if (!w) die(w.error().message);
    const std::string& key = rng ? keys[(*rng)() % keys.size()] : keys[i];
    if (auto r = w->insert("bench", key, value_for(i + 7)); !r) die(r.error().message);
    if (auto r = w->commit(); !r) die(r.error().message);
  }
}

// One-put transactions on a tree of keys.size() keys, each committed; on a file at `path`
// when it is not empty, on a disk in memory otherwise.
void run_small_commits(const std::vector<std::string>& keys, const std::string& path) {
  auto made = path.empty() ? vellistor::Store::create(std::make_unique<MemoryDisk>()) : vellistor::Store::create_path(path);
  if (!made) die(made.error().message);
  vellistor::Store store = std::move(*made);
  for (std::size_t i = 0; i < keys.size(); i += kBatch) {
    auto w = store.begin_write();
    if (!w) die(w.error().message);
    for (std::size_t j = i; j < std::min(keys.size(), i + kBatch); ++j)
      if (auto r = w->insert("bench", keys[j], value_for(j)); !r) die(r.error().message);
    if (auto r = w->commit(); !r) die(r.error().message);
  }
  const std::size_t n = path.empty() ? 20000 : 2000;
  auto fresh = make_keys(n, 4242);
  std::mt19937_64 rng(5);
  for (int adding = 0; adding < 2; ++adding) {
    auto c0 = cpu_now();
    auto t = Clock::now();
    small_commits(store, adding ? fresh : keys, n, adding ? nullptr : &rng);
    double wall = seconds_since(t);
    auto c1 = cpu_now();
    std::printf("one-put commits, %-16s %8.2f us each   user %6.2f us each\n", adding ? "adding a key" : "replacing a value",
                wall * 1e6 / static_cast<double>(n), (c1.user - c0.user) * 1e6 / static_cast<double>(n));
  }
  auto st = store.stats();
  std::printf("page store: %llu pages, %llu free\n", static_cast<unsigned long long>(st.page_count),
              static_cast<unsigned long long>(st.free_pages));
}

// ---- workloads -----------------------------------------------------------------------------

struct Figures {
  double insert_per_s, read_per_s, scan_per_s;
  double mixed_per_s[3];  // reader ops/s with 1, 2 and 4 readers beside one writer
  double mixed_writes_per_s[3];
};

// The inserts alone, with the CPU they cost.
template <class Engine>
void run_inserts(const char* name, Engine& e, const std::vector<std::string>& keys) {
  auto c0 = cpu_now();
  auto t = Clock::now();
  for (std::size_t i = 0; i < keys.size(); i += kBatch) e.insert_batch(keys, i, std::min(keys.size(), i + kBatch), 0);
  double wall = seconds_since(t);
  auto c1 = cpu_now();
  std::printf("%-12s inserts/s %10.0f   wall %6.2f s   user %6.2f s   system %6.2f s\n", name,
              static_cast<double>(keys.size()) / wall, wall, c1.user - c0.user, c1.system - c0.system);
}

template <class Engine>
Figures run(Engine& e, const std::vector<std::string>& keys, const std::vector<std::uint32_t>& order) {
  Figures f{};
  auto t = Clock::now();
  for (std::size_t i = 0; i < keys.size(); i += kBatch) e.insert_batch(keys, i, std::min(keys.size(), i + kBatch), 0);
  f.insert_per_s = static_cast<double>(keys.size()) / seconds_since(t);

  e.point_reads(keys, order, 0, keys.size() / 4, nullptr);  // warm up
  std::size_t reads = std::min<std::size_t>(keys.size(), 1000000);
  t = Clock::now();
  e.point_reads(keys, order, 12345, reads, nullptr);
  f.read_per_s = static_cast<double>(reads) / seconds_since(t);

  e.scan();
  t = Clock::now();
  std::size_t n = 0;
  for (int i = 0; i < 3; ++i) n += e.scan();
  if (n != 3 * keys.size()) die("scan count differs");
  f.scan_per_s = static_cast<double>(n) / seconds_since(t);

  const int threads[3] = {1, 2, 4};
  for (int ti = 0; ti < 3; ++ti) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> total{0};
    std::size_t batches = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < threads[ti]; ++r)
      readers.emplace_back([&, r] {
        std::size_t done = 0;
        std::size_t from = static_cast<std::size_t>(r) * 7919;
        // Each burst is one snapshot; new bursts see the writer's newer commits.
        while (!stop.load(std::memory_order_relaxed)) {
          done += e.point_reads(keys, order, from, 20000, &stop);
          from += 20000;
        }
        total += done;
      });
    auto start = Clock::now();
    while (seconds_since(start) < 2.0) {
      std::size_t from = (batches * kBatch) % keys.size();
      e.insert_batch(keys, from, std::min(keys.size(), from + kBatch), static_cast<int>(batches + 1));
      ++batches;
    }
    stop = true;
    for (auto& th : readers) th.join();
    double secs = seconds_since(start);
    f.mixed_per_s[ti] = static_cast<double>(total.load()) / secs;
    f.mixed_writes_per_s[ti] = static_cast<double>(batches * kBatch) / secs;
  }
  return f;
}

void row(const char* name, double ours, double theirs, const char* goal) {
  std::printf("%-44s %14.0f %14.0f %8.2f   %s\n", name, ours, theirs, ours / theirs, goal);
}

}  // namespace

int main(int argc, char** argv) {
  const char* only = std::getenv("VELLISTOR_BENCH_ONLY");
  const bool small_commits = only && std::string(only) == "small-commits";
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : small_commits ? 100000 : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / ("vellistor-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto keys = make_keys(n, 42);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(9));

  std::printf("%zu keys of 16 bytes, values of %zu bytes, %zu per transaction, files in %s\n", keys.size(), kValue,
              kBatch, dir.c_str());
  if (small_commits) {
    const char* disk = std::getenv("VELLISTOR_BENCH_DISK");
    run_small_commits(keys, disk && std::string(disk) == "file" ? (dir / "small.vell").string() : std::string());
    std::filesystem::remove_all(dir);
    return 0;
  }
  if (const char* o = only; o && (std::string(o) == "inserts" || std::string(o) == "store-inserts")) {
    {
      Vell e((dir / "bench.vell").string());
      run_inserts("page store", e, keys);
    }
    if (std::string(o) == "inserts") {
      Lmdb e((dir / "lmdb").string());
      run_inserts("LMDB", e, keys);
    }
    std::filesystem::remove_all(dir);
    return 0;
  }
  Figures v, l;
  {
    Vell e((dir / "bench.vell").string());
    v = run(e, keys, order);
    auto st = e.store->stats();
    std::printf("page store: %llu pages, %llu free, %.1f MiB\n", static_cast<unsigned long long>(st.page_count),
                static_cast<unsigned long long>(st.free_pages), static_cast<double>(st.size_bytes) / (1 << 20));
  }
  {
    Lmdb e((dir / "lmdb").string());
    l = run(e, keys, order);
  }
  std::printf("\n%-44s %14s %14s %8s   %s\n", "workload (per second)", "page store", "LMDB", "ratio", "goal");
  row("durable inserts, batches of 1000", v.insert_per_s, l.insert_per_s, ">= 1.0");
  row("random point reads, warm", v.read_per_s, l.read_per_s, ">= 0.5");
  row("full ordered scan, entries", v.scan_per_s, l.scan_per_s, ">= 0.5");
  const char* names[3] = {"point reads, 1 reader + 1 writer", "point reads, 2 readers + 1 writer",
                          "point reads, 4 readers + 1 writer"};
  for (int i = 0; i < 3; ++i) row(names[i], v.mixed_per_s[i], l.mixed_per_s[i], i == 0 ? "" : "grows with readers");
  for (int i = 0; i < 3; ++i) {
    std::string name = std::string("  writer inserts beside ") + std::to_string(1 << i) + " reader(s)";
    row(name.c_str(), v.mixed_writes_per_s[i], l.mixed_writes_per_s[i], "");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
