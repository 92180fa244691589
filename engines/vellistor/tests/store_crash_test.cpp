// Crash consistency: a child process commits in a loop and is killed with SIGKILL at random
// moments; the store must reopen to exactly the last committed state, with nothing to report.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "test_util.hpp"
#include "vellistor/store.hpp"

namespace vellistor {
namespace {

using namespace testing;
using Model = std::map<std::string, std::string>;

// What commit number `step` does, as a list of puts (value set) and deletes (value unset).
std::vector<std::pair<std::string, std::optional<std::string>>> step_ops(std::uint64_t step) {
  std::mt19937_64 rng(step);
  std::vector<std::pair<std::string, std::optional<std::string>>> ops;
  int n = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    std::string key = "key" + std::to_string(rng() % 300);
    if (rng() % 4 == 0) {
      ops.emplace_back(key, std::nullopt);
    } else {
      std::size_t len = rng() % 20 == 0 ? 3000 + rng() % 12000 : rng() % 200;
      ops.emplace_back(key, std::string(len, static_cast<char>('a' + step % 26)) + std::to_string(step));
    }
  }
  return ops;
}

Model model_at(std::uint64_t step) {
  Model m;
  for (std::uint64_t s = 1; s <= step; ++s)
    for (auto& [k, v] : step_ops(s)) {
      if (v) m[k] = *v;
      else m.erase(k);
    }
  return m;
}

std::uint64_t stored_step(const ReadTxn& r) {
  auto v = r.get("meta", "step");
  if (!v || !*v) return 0;
  return std::stoull(**v);
}

[[noreturn]] void child_loop(const std::string& path, int fd) {
  auto s = Store::open_path(path, 16, 16);  // small limits: spills happen mid-transaction
  if (!s) _exit(2);
  std::uint64_t step = stored_step(s->begin_read());
  for (;;) {
    ++step;
    auto w = s->begin_write();
    if (!w) _exit(3);
    for (auto& [k, v] : step_ops(step)) {
      bool ok = v ? w->insert("data", k, *v).has_value() : w->erase("data", k).has_value();
      if (!ok) _exit(4);
    }
    if (!w->insert("meta", "step", std::to_string(step))) _exit(5);
    if (!w->commit()) _exit(6);
    if (::write(fd, &step, sizeof step) != sizeof step) _exit(7);
  }
}

TEST(VellistorCrash, KilledWriterLeavesTheLastCommittedState) {
  TempDir d;
  const auto path = d.path("crash.vell");
  { must(Store::create_path(path)); }
  std::mt19937 rng(12345);
  std::uint64_t verified = 0;
  int commits_seen = 0;
  for (int round = 0; round < 10; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(path, fds[1]);
    }
    ::close(fds[1]);
    // Wait for the first commit of this round, so a slow machine still kills mid-work.
    std::uint64_t last = verified, step;
    if (::read(fds[0], &step, sizeof step) == sizeof step) {
      last = step;
      ++commits_seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (::read(fds[0], &step, sizeof step) == sizeof step) {
      last = step;
      ++commits_seen;
    }
    ::close(fds[0]);

    auto s = must(Store::open_path(path));
    auto r = s.begin_read();
    std::uint64_t on_disk = stored_step(r);
    // The commit in flight when the kill came may or may not have reached its header.
    ASSERT_TRUE(on_disk == last || on_disk == last + 1) << "reported " << last << ", stored " << on_disk;
    Model want = model_at(on_disk);
    Model got;
    ASSERT_TRUE(r.scan("data", KeyBound::unbounded(), KeyBound::unbounded(),
                       [&](BytesView k, const ValueRef& v) -> Result<bool> {
                         got.emplace(k, TARVIK_TRY(r.read_value(v)));
                         return false;
                       }));
    ASSERT_EQ(got, want) << "round " << round << " step " << on_disk;
    r.end();
    auto rep = must(s.check());
    ASSERT_TRUE(rep.problems.empty()) << rep.problems.front();
    verified = on_disk;
  }
  EXPECT_GE(commits_seen, 10);
}

}  // namespace
}  // namespace vellistor
