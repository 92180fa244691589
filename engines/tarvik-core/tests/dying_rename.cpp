/*
 * Interposes the C library's rename: each call goes on to the real one, and the armed path decides
 * whether the process outlives it.
 */
#include "dying_rename.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarvik::core::testing {
namespace {

std::string dying_path;  // empty: renames go through

}  // namespace

void die_after_rename_at(std::string path) { dying_path = std::move(path); }

}  // namespace tarvik::core::testing

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  const int done = real(from, to);
  const std::string& path = tarvik::core::testing::dying_path;
  // _exit runs no atexit handlers or static destructors and flushes no stdio buffers.
  if (!path.empty() && (path == from || path == to)) ::_exit(tarvik::core::testing::dying_rename_status);
  return done;
}
