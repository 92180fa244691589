/*
 * Puts fsync and fdatasync of the test binary through one template, which returns -1 with errno
 * EIO when the descriptor's path contains the chosen part and otherwise passes the call on.
 */
#include "failing_flush.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace tarvik::core::testing {
namespace {

std::string failing_part;  // empty: no flush fails

bool fails(int fd) {
  if (failing_part.empty()) return false;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  // readlink adds no terminating zero, so the string is built from n. A failed readlink gives -1
  // and counts as no match.
  return n > 0 && std::string(target, static_cast<std::size_t>(n)).find(failing_part) != std::string::npos;
}

template <class Fn>
int flush(const char* name, int fd) {
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

}  // namespace

void fail_flushes_of(std::string part) { failing_part = std::move(part); }

}  // namespace tarvik::core::testing

extern "C" int fsync(int fd) { return tarvik::core::testing::flush<int (*)(int)>("fsync", fd); }
extern "C" int fdatasync(int fd) { return tarvik::core::testing::flush<int (*)(int)>("fdatasync", fd); }
