// A `tarvik serve` child on loopback for the load drivers: its own data directory, its output
// in a log file that `wait_for` reads, and a stop by its pid when it goes (or when the bench dies).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvik_bench {

// TARVIK_BENCH_EXE runs another build of the executable (to compare two of them side by side).
inline const char* tarvik_executable() {
  const char* other = std::getenv("TARVIK_BENCH_EXE");
  return other && *other ? other : TARVIK_EXECUTABLE;
}

// A loopback port nobody holds at the moment of asking.
inline unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs the executable with `args` to its end, returning what it printed on stdout.
inline std::string run_tarvik(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    std::vector<char*> argv{const_cast<char*>("tarvik")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(tarvik_executable(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

class TarvikProcess {
 public:
  // `tarvik init` first unless `init` is false (a replica copies its directory from its primary);
  // then `tarvik serve --data <dir> --listen 127.0.0.1:<http_port>` with `args` after them.
  TarvikProcess(const std::string& name, const std::vector<std::string>& args, bool init = true)
      : dir_(std::filesystem::temp_directory_path() /
             ("tarvik-bench-" + std::to_string(::getpid()) + "-" + name)),
        http_port_(free_port()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (init) {
      std::string text = run_tarvik({"init", "--data", (dir_ / "data").string()});
      auto at = text.find("tk_");
      if (at == std::string::npos) std::abort();
      admin_key_ = text.substr(at, 51);
    }
    log_ = dir_ / "serve.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A bench that aborts must not leave its servers running.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TARVIK_NO_HARDEN", "1", 1);
      std::vector<std::string> all{"serve", "--data", (dir_ / "data").string(), "--listen",
                                   "127.0.0.1:" + std::to_string(http_port_)};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv{const_cast<char*>("tarvik")};
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(tarvik_executable(), argv.data());
      ::_exit(127);
    }
  }
  TarvikProcess(const TarvikProcess&) = delete;
  TarvikProcess& operator=(const TarvikProcess&) = delete;
  ~TarvikProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }

  // Waits until the log holds `text`; aborts the bench when the server is gone or `limit` passes.
  void wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(log_);
      std::stringstream all;
      all << in.rdbuf();
      if (all.str().find(text) != std::string::npos) return;
      if (::waitpid(pid_, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "tarvik never said \"%s\":\n%s\n", text.c_str(), all.str().c_str());
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  unsigned short http_port() const { return http_port_; }
  const std::string& admin_key() const { return admin_key_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Processor time the server has used so far (user and system, all threads), in seconds: on
  // a machine whose speed swings, time per request compares builds better than their rates.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the third, utime the 14th.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  std::filesystem::path dir_, log_;
  unsigned short http_port_;
  std::string admin_key_;
  pid_t pid_ = -1;
};

}  // namespace tarvik_bench
