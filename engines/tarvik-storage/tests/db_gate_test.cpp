#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik-storage/db_gate.hpp"

using namespace tarvik;
using namespace std::chrono_literals;

namespace {

constexpr GateKind S = GateKind::Shared;
constexpr GateKind X = GateKind::Exclusive;

std::expected<GateHold, SqlError> acquire(DbGate& gate, GateKind kind, std::chrono::nanoseconds timeout) {
  return kind == S ? gate.acquire_shared(timeout) : gate.acquire_exclusive(timeout);
}

// Until `n` callers wait on the gate; false after 5 s.
bool waiters_reach(const DbGate& gate, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (gate.waiting() < n)
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::sleep_for(1ms);
  return true;
}

}  // namespace

TEST(DbGate, WaitingExclusiveCallersGoBeforeNewSharedHolds) {
  auto gate = DbGate::make();
  auto shared = gate->acquire_shared(1s);
  ASSERT_TRUE(shared);
  EXPECT_EQ(gate->acquire_exclusive(20ms).error().code, "55P03");
  EXPECT_TRUE(gate->acquire_shared(20ms));  // the failed waiter let shared callers go on

  auto waiter = std::async(std::launch::async, [&] { return gate->acquire_exclusive(5s).has_value(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->acquire_shared(20ms).error().message,
            "another transaction is holding the database's write lock; try again");
  shared->release();
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(gate->acquire_shared(1s));
}

// Callers queue behind an exclusive hold in a known order; each holds for a while once in. The
// shared ones next to each other go in together, and none passes an exclusive one queued
// before it (nor does an exclusive one pass shared ones queued before it).
TEST(DbGate, WaitersAreServedInTheOrderTheyCameWhateverTheirKind) {
  auto gate = DbGate::make();
  auto first = gate->acquire_exclusive(1s);
  ASSERT_TRUE(first);
  const std::vector<std::pair<std::string, GateKind>> arrivals{{"x1", X}, {"s1", S}, {"s2", S}, {"x2", X}, {"s3", S}};
  std::mutex log_mutex;
  std::vector<std::string> log;  // "+name" once in, "-name" just before it leaves
  auto note = [&](std::string what) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(what));
  };
  std::vector<std::thread> callers;
  for (const auto& [name, kind] : arrivals) {
    callers.emplace_back([&, name, kind] {
      auto hold = acquire(*gate, kind, 10s);
      if (!hold) return note("!" + name);
      note("+" + name);
      std::this_thread::sleep_for(30ms);
      note("-" + name);
    });
    ASSERT_TRUE(waiters_reach(*gate, callers.size()));
  }
  first->release();
  for (auto& t : callers) t.join();

  const std::vector<std::set<std::string>> expected{{"+x1"}, {"-x1"}, {"+s1", "+s2"}, {"-s1", "-s2"},
                                                    {"+x2"}, {"-x2"}, {"+s3"},        {"-s3"}};
  ASSERT_EQ(log.size(), 10u) << testing::PrintToString(log);
  std::size_t at = 0;
  for (const auto& group : expected) {
    EXPECT_EQ(std::set<std::string>(log.begin() + at, log.begin() + at + group.size()), group)
        << "from entry " << at << " of " << testing::PrintToString(log);
    at += group.size();
  }
}

// Three sessions take the gate alone one after the other, each asking again the moment it lets
// go, so someone always waits for the exclusive hold. A newcomer of either kind still gets in,
// time after time, well within its limit.
TEST(DbGate, ACallerGetsItsTurnWhileOthersKeepTakingTheGateAlone) {
  for (GateKind newcomer : {S, X}) {
    SCOPED_TRACE(newcomer == S ? "shared newcomer" : "exclusive newcomer");
    auto gate = DbGate::make();
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < 3; ++i)
      sessions.emplace_back([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (int n = 0; n < 200000 && !stop && std::chrono::steady_clock::now() < until; ++n)
          if (auto hold = gate->acquire_exclusive(10s)) {
            ++taken;
            std::this_thread::sleep_for(200us);
          }
      });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (taken < 100 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(taken.load(), 100);

    const int before = taken;
    for (int n = 0; n < 20; ++n) {
      auto hold = acquire(*gate, newcomer, 2s);
      if (!hold) {
        ADD_FAILURE() << "turn " << n << ": " << hold.error().code << " " << hold.error().message;
        break;
      }
    }
    // The sessions went on meanwhile: the newcomer took its turns among them.
    EXPECT_GT(taken - before, 20);
    stop = true;
    for (auto& t : sessions) t.join();
  }
}

// A waiter that truly waits past its limit still gets 55P03, and its leaving the queue lets a
// shared caller queued behind it in beside the shared hold that is still there.
TEST(DbGate, AWaiterThatGivesUpGets55P03AndLetsThoseBehindItIn) {
  auto gate = DbGate::make();
  auto shared = gate->acquire_shared(1s);
  ASSERT_TRUE(shared);
  auto exclusive = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto hold = gate->acquire_exclusive(200ms);
    return std::pair(hold ? std::string() : hold.error().code, std::chrono::steady_clock::now() - t0);
  });
  ASSERT_TRUE(waiters_reach(*gate, 1));
  auto behind = std::async(std::launch::async, [&] { return gate->acquire_shared(10s).has_value(); });
  ASSERT_TRUE(waiters_reach(*gate, 2));
  const auto [code, waited] = exclusive.get();
  EXPECT_EQ(code, "55P03");
  EXPECT_GE(waited, 200ms);
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(gate->waiting(), 0u);
  shared->release();
  EXPECT_TRUE(gate->acquire_exclusive(0s));
}

// A waiter whose stop comes (its caller's cancel, time limit or client gone) leaves the queue at
// once with 57014, long before its own limit, and the shared callers it kept out go in.
TEST(DbGate, AStoppedWaiterLeavesAtOnceAndLetsThoseBehindItIn) {
  auto gate = DbGate::make();
  auto first = gate->acquire_shared(1s);
  ASSERT_TRUE(first);
  std::atomic<bool> stop{false};
  auto stopped = std::async(std::launch::async, [&] { return gate->acquire_exclusive(30s, [&] { return stop.load(); }); });
  ASSERT_TRUE(waiters_reach(*gate, 1));
  auto behind = std::async(std::launch::async, [&] { return gate->acquire_shared(30s).has_value(); });
  ASSERT_TRUE(waiters_reach(*gate, 2));
  stop = true;
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  auto r = stopped.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "57014");
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(behind.get());
}
