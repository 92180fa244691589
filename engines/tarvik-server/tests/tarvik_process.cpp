/*
 * Starts the tarvik executable as a child process, watches its output and talks to it over plain
 * sockets. Both one-shot runs and servers go through spawn(), which wires the child's output to
 * pipes; run_tarvik() reads these to the end and then reaps the child, while Server leaves a
 * thread reading for as long as the process lives. That thread fills out_ under mu_ and signals
 * cv_, which is how wait_for_output() sees the listening notice that gives the port. The HTTP
 * helpers funnel into http_request_from(), which opens a connection, sends one request, reads
 * until the peer closes and parses the result.
 */
#include "tarvik_process.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <regex>
#include <system_error>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvik_test {
namespace {

std::vector<std::string> make_env(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  if (const char* p = std::getenv("PATH")) out.push_back(std::string("PATH=") + p);
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int out_fd,
            int err_fd) {
  // The argument and environment arrays are built before the fork: the test process may have
  // reader threads running, and a child forked from a threaded process may only make
  // async-signal-safe calls until it execs. The char pointers point into `full` and `envs`, so
  // neither vector may change after its pointers are taken.
  std::vector<std::string> full{tarvik_binary().string()};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envs = make_env(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // With standard input at /dev/null, a command that reads it gets end of file instead of
    // waiting on the terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of file and any other error both end the loop, and what
    // was read so far is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// Folds a wait status into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 137. A failed execve() shows up as 127, from the child's _exit().
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::filesystem::path tarvik_binary() {
  // The environment variable wins over the build directory compiled in, so the same test binary
  // can run against an executable from elsewhere.
  const char* dir = std::getenv("TARVIK_BIN_DIR");
  if (dir == nullptr) dir = TARVIK_BUILD_DIR;
  return std::filesystem::path(dir) / "engines/tarvik-server/tarvik";
}

RunResult run_tarvik(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(args, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  // Both pipes are drained at once, because a child that fills one while the parent waits on the
  // other would block for good. End of file comes only when no write end is left open, hence the
  // parent closes its own copies first.
  std::thread t([&] { r.err = read_all(err[0]); });
  r.out = read_all(out[0]);
  t.join();
  ::close(out[0]);
  ::close(err[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  r.status = decode_status(raw);
  return r;
}

TempDir::TempDir() {
  // One generator serves the whole process, so successive directories get different names; the
  // process id in the name helps to keep parallel test processes apart.
  static std::mt19937_64 rng{std::random_device{}()};
  path_ = std::filesystem::temp_directory_path() /
          ("tarvik-test-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor; leftovers
  // then simply stay behind.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

SmallDisk::SmallDisk(std::filesystem::path at, const std::string& size) : at_(std::move(at)) {
  const std::string options = "size=" + size + ",mode=0700";
  // A failed mount is recorded, not thrown. An empty error_ is what mounted() reads as success,
  // and the destructor relies on it to leave alone a path this object did not mount.
  if (::mount("tarvik-test", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree at once even while files on it are still open.
  if (mounted()) ::umount2(at_.c_str(), MNT_DETACH);
}

void copy_data_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
    // The path below `from` is rebuilt below `to`: with `from` /a and `to` /b, /a/x/y goes to
    // /b/x/y.
    const auto target = to / std::filesystem::relative(entry.path(), from);
    if (entry.is_directory())
      std::filesystem::create_directories(target);
    else if (entry.is_regular_file()) {
      // A running server renames its temporary files into place (a journal rewritten, say):
      // one listed a moment ago may be gone, and the file it became is copied in its turn.
      std::error_code ec;
      // Without an overwrite option, a file already present at the target is an error and ends the
      // copy with the exception below.
      std::filesystem::copy_file(entry.path(), target, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::filesystem::filesystem_error("cannot copy a data file", entry.path(), target, ec);
    }
  }
}

std::string init_data_dir(const std::filesystem::path& dir, const std::string& key_file) {
  std::vector<std::string> args{"init", "--data", dir.string()};
  if (!key_file.empty()) args.insert(args.end(), {"--encrypt", "--key-file", key_file});
  auto r = run_tarvik(args);
  const std::string mark = "Admin key (shown once, store it safely): ";
  auto at = r.out.find(mark);
  if (r.status != 0 || at == std::string::npos) return {};
  // The key runs from the end of the mark to the line's end. With the mark (41 characters) at 0
  // and the newline at 61, the length is 61 - 0 - 41 = 20.
  return r.out.substr(at + mark.size(), r.out.find('\n', at) - at - mark.size());
}

Server::Server(std::vector<std::string> extra_args, std::map<std::string, std::string> env)
    : Server(ServeOptions{std::move(extra_args), std::move(env)}) {}

Server::Server(ServeOptions options) : shared_dir_(options.data_dir) {
  // data_dir() already answers with the shared directory here, since shared_dir_ is set in the
  // initializer list. A failed init leaves admin_key_ empty and the constructor carries on.
  if (options.init) admin_key_ = init_data_dir(data_dir());
  std::vector<std::string> args{"serve", "--data", data_dir().string(), "--listen", options.listen};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto env = std::move(options.env);
  // emplace() does not replace an existing entry, so a NO_COLOR from the caller stays.
  env.emplace("NO_COLOR", "1");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  int err = ::open("/dev/null", O_WRONLY);
  // Standard error goes with standard output so that refusals show in the test's output too.
  pid_ = spawn(args, env, out[1], out[1]);
  ::close(err);
  ::close(out[1]);
  out_fd_ = out[0];
  // Reading goes on for the life of the process, not just until the notice, since a server whose
  // pipe filled up would block on its own logging.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken after read() returns, so a quiet server does not keep output() and wait_for_output()
      // locked out.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
  auto text = wait_for_output("listening on http", options.start_limit);
  // On a timeout or an early exit port_ stays 0 and started() is false; the object is still usable
  // for output() and stop().
  if (!text) return;
  // Other listeners log their own addresses, possibly first: take the one of the HTTP notice.
  auto at = text->find("addr=127.0.0.1:", text->find("listening on http"));
  if (at == std::string::npos) return;
  port_ = static_cast<unsigned short>(std::stoi(text->substr(at + 15)));
}

Server::~Server() {
  // The order matters: the reader leaves its loop only at end of file, which the process's death
  // brings, and the descriptor may be closed only once the reader no longer uses it.
  if (!status_) stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Server::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Searches all output since the start, so text printed before the call matches at once. End of
  // output also ends the wait, which saves a test the full limit when the server has died; the
  // check below then tells the two cases apart.
  bool found = cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || eof_; });
  if (!found || out_.find(text) == std::string::npos) return std::nullopt;
  return out_;
}

std::string Server::output() {
  std::lock_guard lock(mu_);
  return out_;
}

int Server::stop(int signal_number, std::chrono::milliseconds limit) {
  // Once reaped, the process id may belong to another process, so a later call returns the stored
  // status and sends no signal.
  if (status_) return *status_;
  ::kill(pid_, signal_number);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(raw);
      return *status_;
    }
    // Past the limit the process is killed and reaped, and -1 is stored, so later calls give -1
    // too.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int connect_loopback(unsigned short port) { return connect_loopback_from(port, {}); }

int connect_loopback_from(unsigned short port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    // The port stays zero, which lets the kernel choose a free one for the source address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  return http_request_from({}, port, method, target, body, headers);
}

HttpResponse http_request_from(const std::string& source, unsigned short port, const std::string& method,
                               const std::string& target, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = connect_loopback_from(port, source);
  if (fd < 0) throw std::runtime_error("connect failed");
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  bool has_length = false;
  for (auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    // Names are compared as written, so a caller that sets its own length or encoding must give
    // the name in lower case to keep the automatic content-length out.
    has_length = has_length || k == "content-length" || k == "transfer-encoding";
  }
  // A POST or PUT with an empty body still announces "content-length: 0"; a GET without a body
  // sends no length.
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
    req += "content-length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  for (std::size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before it has read everything
    sent += static_cast<std::size_t>(n);
  }
  // Reading to end of file is enough to get the whole answer because the request asked for
  // "connection: close".
  std::string raw = read_all(fd);
  ::close(fd);

  HttpResponse r;
  auto head_end = raw.find("\r\n\r\n");
  // An answer without a complete head comes back with status 0.
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Of repeated headers, the last one is kept.
      r.headers[name] = value;
    }
    pos = e + 2;
  }
  if (r.headers.count("transfer-encoding") && r.headers["transfer-encoding"] == "chunked") {
    std::string decoded;
    std::size_t p = 0;
    // Each round reads a hexadecimal size line and then its data. For "5\r\nhello\r\n0\r\n\r\n", p
    // = 0 finds e = 1 and n = 5, takes "hello" from 3 and moves p to 1 + 2 + 5 + 2 = 10, where
    // size 0 ends the loop.
    while (p < r.body.size()) {
      auto e = r.body.find("\r\n", p);
      if (e == std::string::npos) break;
      std::size_t n = std::stoul(r.body.substr(p, e - p), nullptr, 16);
      if (n == 0) break;
      decoded += r.body.substr(e + 2, n);
      p = e + 2 + n + 2;
    }
    r.body = decoded;
  }
  return r;
}

HttpResponse bearer_request(unsigned short port, const std::string& method, const std::string& target,
                            const std::string& credential, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers) {
  if (!credential.empty()) headers.emplace_back("authorization", "Bearer " + credential);
  return http_request(port, method, target, body, headers);
}

std::string error_body(const std::string& code, const std::string& message) {
  // Both values go in unescaped, so they must be given as they appear inside the JSON string.
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
}

std::string string_member(const std::string& json, const std::string& name) {
  // Matches compact JSON only, with no space around the colon, and the name is read as part of a
  // regular expression. A value ends at its first quote, escaped or not.
  return capture(json, "\"" + name + "\":\"([^\"]*)\"");
}

std::string make_database_key(unsigned short port, const std::string& admin, const std::string& name) {
  // In an answer like {"key":{"key":"abc"}} the outer member is skipped, because an object and not
  // a quote follows its colon, so the result is abc.
  return string_member(bearer_request(port, "POST", "/v1/databases", admin, R"({"name":")" + name + R"("})").body,
                       "key");
}

}  // namespace tarvik_test
