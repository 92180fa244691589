// The ports the cluster tests lease: a test process running beside another is never handed a
// port the other holds, even when both walk the same part of the range.

#include <set>

#include <sys/wait.h>

#include "cluster_support.hpp"

namespace tarvik_test::cluster {
namespace {

TEST(ClusterPorts, APortLeasedByAnotherProcessIsNotHandedOut) {
  constexpr int kPorts = 16;
  (void)free_port();  // the lease directory exists before the fork
  int ports_pipe[2], hold_pipe[2];
  ASSERT_EQ(::pipe(ports_pipe), 0);
  ASSERT_EQ(::pipe(hold_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports_pipe[0]);
    ::close(hold_pipe[1]);  // else its own copy keeps the read below from ever ending
    // The child's walk starts where the parent's stands: fork copied its place in the range.
    unsigned short ports[kPorts];
    for (auto& p : ports) p = free_port();
    (void)!::write(ports_pipe[1], ports, sizeof ports);
    char c;
    (void)!::read(hold_pipe[0], &c, 1);  // holds its leases until the parent has taken its own
    ::_exit(0);
  }
  ::close(ports_pipe[1]);
  ::close(hold_pipe[0]);
  unsigned short theirs[kPorts] = {};
  std::size_t got = 0;
  while (got < sizeof theirs) {
    const ssize_t n = ::read(ports_pipe[0], reinterpret_cast<char*>(theirs) + got, sizeof theirs - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(ports_pipe[0]);
  ASSERT_EQ(got, sizeof theirs);
  const std::set<unsigned short> held(std::begin(theirs), std::end(theirs));
  EXPECT_EQ(held.size(), std::size_t{kPorts});
  EXPECT_FALSE(held.contains(0));
  std::set<unsigned short> mine;
  for (int i = 0; i < kPorts; ++i) mine.insert(free_port());
  for (unsigned short p : mine) EXPECT_FALSE(held.contains(p)) << "port " << p << " was handed to both processes";
  EXPECT_EQ(mine.size(), std::size_t{kPorts});
  ::close(hold_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace tarvik_test::cluster
