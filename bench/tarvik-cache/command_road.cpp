// Commands through the one road (CacheStore::execute) on one thread, and snapshot time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <unistd.h>

#include "tarvik-cache/store.hpp"

namespace {

using tarvik::cache::Argv;
using tarvik::cache::CacheStore;
using tarvik::cache::CommandContext;

CommandContext context() {
  CommandContext c;
  c.key_prefix = tarvik::cache::db_key(0, "");
  c.admin = true;
  c.now_ms = tarvik::cache::now_ms();
  return c;
}

std::string temp_path(const char* name) {
  auto p = std::filesystem::temp_directory_path() / (std::string("tarvik-cache-bench-") + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return (p / name).string();
}

// A journaled cache on its default policy (everysec), as the server runs it.
CacheStore journaled(const char* name) {
  std::string path = temp_path(name);
  std::filesystem::remove(path);
  std::filesystem::remove(std::filesystem::path(path).replace_extension("journal"));
  return std::move(*CacheStore::open(path, 1ull << 32));
}

constexpr int kKeys = 100000;

void BM_Get(benchmark::State& state) {
  CacheStore store = journaled("get.tarvik");
  auto ctx = context();
  for (int i = 0; i < kKeys; ++i) (void)store.execute(ctx, {"SET", "key:" + std::to_string(i), "value"});
  std::vector<Argv> cmds;
  for (int i = 0; i < kKeys; ++i) cmds.push_back({"GET", "key:" + std::to_string(i)});
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.execute(ctx, cmds[i]));
    if (++i == cmds.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get);

template <typename Make>
void run_writes(benchmark::State& state, const char* file, Make make) {
  CacheStore store = journaled(file);
  auto ctx = context();
  std::vector<Argv> cmds;
  for (int i = 0; i < kKeys; ++i) cmds.push_back(make(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.execute(ctx, cmds[i]));
    if (++i == cmds.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Set(benchmark::State& s) {
  run_writes(s, "set.tarvik", [](int i) { return Argv{"SET", "key:" + std::to_string(i), "value"}; });
}
void BM_Incr(benchmark::State& s) {
  run_writes(s, "incr.tarvik", [](int i) { return Argv{"INCR", "n:" + std::to_string(i % 1000)}; });
}
void BM_Lpush(benchmark::State& s) {
  run_writes(s, "lpush.tarvik", [](int i) { return Argv{"LPUSH", "l:" + std::to_string(i % 1000), "x"}; });
}
void BM_Zadd(benchmark::State& s) {
  run_writes(s, "zadd.tarvik", [](int i) {
    return Argv{"ZADD", "z:" + std::to_string(i % 1000), std::to_string(i), "m" + std::to_string(i)};
  });
}
// As the Redis benchmark's ZADD sends it: random scores for random members of one key, so
// once the members are in, nearly every command moves a member of a large set.
void BM_ZaddOneKey(benchmark::State& s) {
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % 100000;
  };
  run_writes(s, "zadd1.tarvik", [&](int) {
    char member[32];
    std::snprintf(member, sizeof member, "element:%012llu", static_cast<unsigned long long>(next()));
    return Argv{"ZADD", "myzset", std::to_string(next()), member};
  });
}
void BM_Hset(benchmark::State& s) {
  run_writes(s, "hset.tarvik", [](int i) {
    return Argv{"HSET", "h:" + std::to_string(i % 1000), "f" + std::to_string(i % 50), "v"};
  });
}
void BM_Mix(benchmark::State& s) {
  run_writes(s, "mix.tarvik", [](int i) {
    std::string k = "key:" + std::to_string(i % 5000);
    switch (i % 4) {
      case 0: return Argv{"SET", k, "v"};
      case 1: return Argv{"GET", k};
      case 2: return Argv{"INCR", "n:" + std::to_string(i % 100)};
      default: return Argv{"GET", "missing"};
    }
  });
}
BENCHMARK(BM_Set);
BENCHMARK(BM_Incr);
BENCHMARK(BM_Lpush);
BENCHMARK(BM_Zadd);
BENCHMARK(BM_ZaddOneKey);
BENCHMARK(BM_Hset);
BENCHMARK(BM_Mix);

// The snapshot of a million small keys, with a second thread sending commands the whole time:
// max_pause_ms is the longest any one of them waited.
void BM_Snapshot1M(benchmark::State& state) {
  double max_pause_ms = 0;
  std::uint64_t served = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CacheStore store = journaled("snap.tarvik");
    auto ctx = context();
    for (int i = 0; i < 1'000'000; ++i) (void)store.execute(ctx, {"SET", "key:" + std::to_string(i), "v"});
    std::atomic<bool> done{false};
    std::thread client([&] {
      auto c = context();
      std::uint64_t i = 0;
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        (void)store.execute(c, {"INCR", "key:" + std::to_string(i++ % 1'000'000)});
        std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
        max_pause_ms = std::max(max_pause_ms, d.count());
        ++served;
        // A busy client, not one that takes the lock back the moment it lets go.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    state.ResumeTiming();
    auto r = store.save_snapshot();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    done = true;
    client.join();
    state.ResumeTiming();
  }
  state.counters["max_pause_ms"] = max_pause_ms;
  state.counters["commands_meanwhile"] = static_cast<double>(served);
}
BENCHMARK(BM_Snapshot1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The snapshot of what redis-benchmark leaves behind: a list of 300,000 short elements and a
// sorted set of 100,000 members, while a client pushes onto the list, adds to the sorted set and
// counts, one after another. max_pause_ms is the longest any one command waited; stalled_ms
// adds up the waits of those that took over 0.2 ms.
void BM_SnapshotLargeValues(benchmark::State& state) {
  double max_pause_ms = 0, stalled_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CacheStore store = journaled("large.tarvik");
    auto ctx = context();
    for (int i = 0; i < 300'000; ++i) (void)store.execute(ctx, {"LPUSH", "mylist", "xxx"});
    char member[32];
    for (int i = 0; i < 100'000; ++i) {
      std::snprintf(member, sizeof member, "element:%012d", i);
      (void)store.execute(ctx, {"ZADD", "myzset", "0", member});
    }
    std::atomic<bool> done{false};
    std::thread client([&] {
      auto c = context();
      char m[32];
      for (std::uint64_t i = 0; !done.load(); ++i) {
        std::snprintf(m, sizeof m, "element:%012llu", static_cast<unsigned long long>(i * 7919 % 200'000));
        const Argv cmd = i % 3 == 0 ? Argv{"LPUSH", "mylist", "xxx"}
                         : i % 3 == 1 ? Argv{"ZADD", "myzset", std::to_string(i % 1000), m}
                                      : Argv{"INCR", "counter"};
        auto t0 = std::chrono::steady_clock::now();
        (void)store.execute(c, cmd);
        std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
        max_pause_ms = std::max(max_pause_ms, d.count());
        if (d.count() > 0.2) stalled_ms += d.count();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    state.ResumeTiming();
    auto r = store.save_snapshot();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    done = true;
    client.join();
    state.ResumeTiming();
  }
  state.counters["max_pause_ms"] = max_pause_ms;
  state.counters["stalled_ms"] = stalled_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SnapshotLargeValues)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
