/*
 * Starts the kcat program as a child process and gathers what it prints through pipes. Both ways
 * of running it share one path: full_args builds the command line, spawn forks and executes it,
 * and read_some appends what has arrived to a string. run_kcat feeds the input, drains both
 * outputs until they close and then reaps the child, while KcatProcess leaves the child running
 * and reads its standard output only when lines is called.
 */
#include "kcat_client.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvik_test {
namespace {

constexpr const char* kcat_path = "/usr/bin/kcat";

std::vector<std::string> full_args(unsigned short port, const std::string& secret, const std::vector<std::string>& args) {
  std::vector<std::string> full{kcat_path,
                                "-b",
                                "127.0.0.1:" + std::to_string(port),
                                "-X",
                                "security.protocol=SASL_PLAINTEXT",
                                "-X",
                                "sasl.mechanisms=PLAIN",
                                "-X",
                                "sasl.username=kafka",
                                "-X",
                                "sasl.password=" + secret};
  // The caller's arguments go last so that a later -X replaces a default: the TLS test passes
  // security.protocol=SASL_SSL to override the plaintext setting above.
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

pid_t spawn(std::vector<std::string> args, int in_fd, int out_fd, int err_fd) {
  // The pointers refer to the by-value `args`, which stays alive until execv. The array is built
  // before the fork, and execv needs the null at its end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // Only the child enters here. If execv fails, _exit ends the copy without running the test
  // program's exit handlers, and run_kcat reports 127.
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The other pipe ends stay with the test: kcat must see its standard input end.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Reads what is ready on `fd` into `into`; false at end of stream.
bool read_some(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // An interrupted read, or none ready on a non-blocking descriptor, leaves the stream open;
  // another error counts as its end.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool kcat_available() { return ::access(kcat_path, X_OK) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

KcatResult run_kcat(unsigned short port, const std::string& secret, const std::vector<std::string>& args,
                    const std::string& input, std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(full_args(port, secret, args), in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is written on its own thread because kcat may fill its output pipes before it has read
  // everything; writing and draining in turn could leave both sides blocked. Closing the
  // descriptor afterwards is what ends kcat's input.
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  KcatResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    // poll ignores a descriptor of -1, so a finished stream drops out while the other is still
    // read. The 100 ms limit lets the deadline be checked when kcat prints nothing.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) out_open = read_some(out[0], r.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) err_open = read_some(err[0], r.err);
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // An exit code of 3 gives 3, death by signal 11 gives 139, and the time limit gives -1.
  r.status = killed ? -1 : (WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
  return r;
}

KcatProcess::KcatProcess(unsigned short port, const std::string& secret, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  int devnull_in = ::open("/dev/null", O_RDONLY);
  int devnull_err = ::open("/dev/null", O_WRONLY);
  pid_ = spawn(full_args(port, secret, args), devnull_in, out[1], devnull_err);
  ::close(devnull_in);
  ::close(devnull_err);
  ::close(out[1]);
  // Non-blocking, so that a read in `lines` cannot hang past its deadline.
  out_fd_ = out[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

KcatProcess::~KcatProcess() {
  kill_now();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void KcatProcess::kill_now() {
  // Keeps a second call, such as the destructor's after an explicit stop, from signalling pid -1,
  // which would address every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  pid_ = -1;
}

std::vector<std::string> KcatProcess::lines(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool open = out_fd_ >= 0;
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because a negative time-out would make poll wait without limit.
    pollfd fd{out_fd_, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (fd.revents & (POLLIN | POLLHUP)) open = read_some(out_fd_, out_);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // An unfinished last line stays in `out_` for a later call: "a\nb\npar" yields "a" and "b".
  // Nothing is removed from `out_`, so each call returns the lines from the start again.
  auto whole = out_.substr(0, out_.rfind('\n') == std::string::npos ? 0 : out_.rfind('\n') + 1);
  return lines_of(whole);
}

}  // namespace tarvik_test
