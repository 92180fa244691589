#pragma once

// Running a shell command from a test: its standard output and exit status, and the quoting
// that passes any text to it as one word.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

namespace tarvik_test {

// A shell command's standard output and exit status (-1 when it could not run or was killed).
inline std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// `s` in single quotes, each quote inside it closed, escaped and opened again.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace tarvik_test
