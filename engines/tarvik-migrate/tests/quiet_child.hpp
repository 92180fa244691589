#pragma once

// A program a test starts with its standard streams on /dev/null, killed when the test process
// dies even if a crash skips the teardown.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_processes {

// Runs args[0] with `args`; with `as` (uid, gid) the child takes that user and group first and
// gives up its supplementary groups (exit 126 when it cannot). Gives the child's pid.
inline pid_t start_quiet(std::vector<std::string> args, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0)) ::_exit(126);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace test_processes
