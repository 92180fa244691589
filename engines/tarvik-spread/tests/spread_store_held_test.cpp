// Reads of one share beside prepares, commits, aborts and one-phase commits on other threads.
// A read that begins once a prepare has answered yes must wait for that transaction's outcome:
// it answers the transaction's value when it commits (or a later one), the value before it when
// it aborts, and never a value that no commit wrote.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "spread_test_support.hpp"
#include "tarvik-spread/spread_store.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

constexpr std::size_t kKeys = 8;
constexpr std::size_t kWriters = 2;  // writer w owns the keys k with k % kWriters == w
constexpr std::size_t kReaders = 3;
constexpr int kRoundsPerWriter = 300;
constexpr auto kTimeLimit = std::chrono::seconds(20);

std::string key_name(std::size_t k) { return "row" + std::to_string(k); }

// What a writer did to one key: the versions written, in order, and whether each reached the rows.
struct KeyHistory {
  std::vector<std::pair<std::uint64_t, bool>> outcomes;  // version, committed
};

// What a read saw of one key: the newest version given to the share before the read began
// (prepared with a yes, or committed at once), whether it was still unfinished then, and the
// value read.
struct Seen {
  std::size_t key;
  std::uint64_t given;
  bool held;
  std::optional<std::string> value;
};

class Shared {
 public:
  std::array<std::atomic<std::uint64_t>, kKeys> given{};
  std::array<std::atomic<std::uint64_t>, kKeys> finished{};
  std::atomic<int> writers_left{kWriters};
};

// A small deterministic generator per thread, so a failing run can be read back.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
};

Write put_version(std::size_t k, std::uint64_t v) { return {"data", key_name(k), std::to_string(v)}; }

void run_writer(SpreadStore& share, Shared& shared, std::size_t w, std::array<KeyHistory, kKeys>& history,
                std::chrono::steady_clock::time_point deadline, std::atomic<bool>& failed) {
  Lcg rng{w + 1};
  std::uint64_t version = 0;
  std::vector<std::size_t> mine;
  for (std::size_t k = w; k < kKeys; k += kWriters) mine.push_back(k);
  // Versions rise per key and never repeat across writers.
  auto next_version = [&] { return ++version * kWriters + w; };
  auto give = [&](const std::vector<std::size_t>& keys, std::uint64_t v) {
    for (auto k : keys) shared.given[k].store(v);
  };
  auto finish = [&](const std::vector<std::size_t>& keys, std::uint64_t v, bool committed) {
    for (auto k : keys) {
      history[k].outcomes.emplace_back(v, committed);
      shared.finished[k].store(v);
    }
  };
  for (int round = 0; round < kRoundsPerWriter && std::chrono::steady_clock::now() < deadline; ++round) {
    // Two transactions prepared at once over disjoint keys, finished in either order, so the
    // table often holds one while the other leaves it.
    std::vector<std::size_t> first{mine[rng.next() % mine.size()]};
    std::vector<std::size_t> second;
    for (auto k : mine)
      if (k != first[0] && (second.empty() || rng.next() % 2 == 0)) second.push_back(k);
    struct Tx {
      TxId id;
      std::uint64_t v;
      std::vector<std::size_t> keys;
    };
    std::vector<Tx> txs;
    for (auto* keys : {&first, &second}) {
      const std::uint64_t v = next_version();
      std::vector<Write> writes;
      for (auto k : *keys) writes.push_back(put_version(k, v));
      auto yes = share.prepare(std::nullopt, v, 1, {}, writes);
      if (!yes || !*yes) {
        failed = true;
        return;
      }
      give(*keys, v);
      txs.push_back(Tx{v, v, *keys});
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng.next() % 300));
    if (rng.next() % 2 == 0) std::swap(txs[0], txs[1]);
    for (const auto& tx : txs) {
      const bool commit = rng.next() % 3 != 0;
      if (!(commit ? share.commit(tx.id) : share.abort(tx.id))) {
        failed = true;
        return;
      }
      finish(tx.keys, tx.v, commit);
    }
    // Now and then a one-phase commit, which writes the rows without holding them.
    if (rng.next() % 4 == 0) {
      const std::size_t k = mine[rng.next() % mine.size()];
      const std::uint64_t v = next_version();
      auto yes = share.commit_one(std::nullopt, {}, {put_version(k, v)});
      if (!yes || !*yes) {
        failed = true;
        return;
      }
      give({k}, v);
      finish({k}, v, true);
    }
  }
}

void run_reader(SpreadStore& share, Shared& shared, std::size_t r, std::vector<Seen>& seen,
                std::chrono::steady_clock::time_point deadline, std::atomic<bool>& failed) {
  Lcg rng{100 + r};
  constexpr std::size_t kMostReads = 200000;
  std::array<std::uint64_t, kKeys> given{};
  std::array<bool, kKeys> held{};
  auto note = [&](std::size_t k) {
    // Finished before given: a version counted as finished was given first.
    const std::uint64_t f = shared.finished[k].load();
    given[k] = shared.given[k].load();
    held[k] = given[k] > f;
  };
  for (std::size_t i = 0; shared.writers_left.load() > 0 && i < kMostReads; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    const std::size_t k = rng.next() % kKeys;
    switch (i % 4) {
      case 0: {
        note(k);
        auto v = share.get(std::nullopt, "data", key_name(k));
        if (!v) return void(failed = true);
        seen.push_back(Seen{k, given[k], held[k], *v});
        break;
      }
      case 1: {
        // A read that answers only when it need not wait; when it answers, the same holds.
        note(k);
        auto v = share.get_now(std::nullopt, "data", key_name(k));
        if (!v) break;
        if (!*v) return void(failed = true);
        seen.push_back(Seen{k, given[k], held[k], **v});
        break;
      }
      case 2: {
        const std::size_t other = (k + 1 + rng.next() % (kKeys - 1)) % kKeys;
        note(k);
        note(other);
        auto v = share.get_many(std::nullopt, "data", {key_name(k), key_name(other)}, SIZE_MAX);
        if (!v || v->size() != 2) return void(failed = true);
        seen.push_back(Seen{k, given[k], held[k], (*v)[0]});
        seen.push_back(Seen{other, given[other], held[other], (*v)[1]});
        break;
      }
      default: {
        for (std::size_t j = 0; j < kKeys; ++j) note(j);
        auto rows = share.scan(std::nullopt, "data", Bound::unbounded(), Bound::unbounded(), false, kKeys + 1);
        if (!rows || rows->size() != kKeys) return void(failed = true);
        for (const auto& [key, value] : *rows) {
          const std::size_t j = static_cast<std::size_t>(std::stoul(key.substr(3)));
          seen.push_back(Seen{j, given[j], held[j], value});
        }
      }
    }
  }
}

TEST(SpreadStoreHeldRows, ReadsBesideOutcomesNeverMissAHeldRowNorSeeAnUnwrittenOne) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  ASSERT_TRUE(share);
  {
    std::vector<Write> initial;
    for (std::size_t k = 0; k < kKeys; ++k) initial.push_back(put_version(k, 0));
    ASSERT_TRUE(*share->commit_one(std::nullopt, {}, initial));
  }

  Shared shared;
  std::array<std::array<KeyHistory, kKeys>, kWriters> history;
  std::array<std::vector<Seen>, kReaders> seen;
  std::atomic<bool> failed{false};
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] { run_reader(*share, shared, r, seen[r], deadline, failed); });
  for (std::size_t w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      run_writer(*share, shared, w, history[w], deadline, failed);
      shared.writers_left.fetch_sub(1);
    });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(failed.load()) << "a read, vote or outcome failed";

  // Per key: every version that reached the rows, and, for a version given, the newest of
  // those at or below it.
  std::array<std::map<std::uint64_t, bool>, kKeys> outcome;
  for (const auto& per_writer : history)
    for (std::size_t k = 0; k < kKeys; ++k)
      for (const auto& [v, committed] : per_writer[k].outcomes) outcome[k][v] = committed;
  auto newest_committed_upto = [&](std::size_t k, std::uint64_t given) -> std::uint64_t {
    for (auto it = outcome[k].upper_bound(given); it != outcome[k].begin();) {
      --it;
      if (it->second) return it->first;
    }
    return 0;
  };

  std::size_t reads = 0, held_reads = 0;
  for (const auto& per_reader : seen)
    for (const auto& s : per_reader) {
      ++reads;
      if (s.held) ++held_reads;
      ASSERT_TRUE(s.value) << key_name(s.key) << " read as missing";
      const std::uint64_t v = std::stoull(*s.value);
      SCOPED_TRACE(key_name(s.key) + " read " + *s.value + " after version " + std::to_string(s.given) +
                   (s.held ? " (held then)" : ""));
      // Never a version that no commit wrote.
      ASSERT_TRUE(v == 0 || (outcome[s.key].contains(v) && outcome[s.key][v]));
      // Never older than what the versions given before the read left in force.
      ASSERT_GE(v, newest_committed_upto(s.key, s.given));
    }
  EXPECT_GT(reads, 0u);
  // The run is of use only if reads met rows that were held as they began.
  EXPECT_GT(held_reads, 0u);
}

}  // namespace
}  // namespace tarvik::spread
