#pragma once

// A redis-server started by a test on loopback, with its own port and directory, removed
// after. As root it runs as the redis user (or nobody). Tests skip when it is not installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quiet_child.hpp"
#include "redis/redis_conn.hpp"

namespace tarvik::migrate::testing {

inline int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class RedisServer {
 public:
  static const char* program() {
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
      if (::access(p, X_OK) == 0) return p;
    return nullptr;
  }

  // With `tls`, the port speaks TLS only and url_struct() connects without checking the
  // certificate.
  explicit RedisServer(std::vector<std::string> extra = {}, bool tls = false) : tls_(tls) {
    const char* exe = program();
    if (!exe) {
      why_ = "redis-server is not installed";
      return;
    }
    char tmpl[] = "/tmp/tarvik-redis-src-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why_ = "no temporary directory";
      return;
    }
    dir_ = tmpl;
    uid_t uid = 0;
    gid_t gid = 0;
    const bool root = ::geteuid() == 0;
    if (root) {
      const passwd* pw = ::getpwnam("redis");
      if (!pw) pw = ::getpwnam("nobody");
      if (!pw) {
        why_ = "no unprivileged user to run redis-server as";
        return;
      }
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      if (::chown(dir_.c_str(), uid, gid) != 0) {
        why_ = "cannot hand the directory to the server's user";
        return;
      }
    }
    // The port was free when asked for; another test may take it before the server binds it,
    // and the server then exits at once: it is started again on another.
    // One that is still running but never answered is not started twice.
    for (int attempt = 0; attempt < 3 && !up_ && pid_ == -1; ++attempt) {
      port_ = free_tcp_port();
      std::vector<std::string> args = {exe,           "--port",   std::to_string(port_), "--bind",
                                       "127.0.0.1",   "--dir",    dir_.string(),         "--save",
                                       "",            "--appendonly", "no",              "--daemonize",
                                       "no",          "--logfile", (dir_ / "log").string()};
      if (tls) args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_)});
      args.insert(args.end(), extra.begin(), extra.end());
      pid_ = test_processes::start_quiet(args, root ? std::optional(std::pair(uid, gid)) : std::nullopt);
      for (int i = 0; i < 200 && !up_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (auto c = RedisConn::connect(url_struct()))
          if (auto r = c->query({"PING"})) up_ = true;  // NOAUTH from a server with a password counts
        int status = 0;
        if (!up_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
      }
    }
    if (!up_) why_ = "redis-server did not start";
  }
  ~RedisServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool installed() const { return program() != nullptr; }
  bool up() const { return up_; }
  const std::string& why_not() const { return why_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& tail = "") const { return "redis://127.0.0.1:" + std::to_string(port_) + tail; }
  RedisUrl url_struct() const {
    RedisUrl u;
    u.host = "127.0.0.1";
    u.port = static_cast<std::uint16_t>(port_);
    u.tls = tls_;
    u.verify = !tls_;
    return u;
  }

  // Runs the commands in database db; gives the last reply.
  RedisReply run(std::uint32_t db, const std::vector<RedisCommand>& commands) const {
    auto c = RedisConn::connect(url_struct());
    if (!c) return RedisReply::error(c.error());
    std::vector<RedisCommand> all = {{"SELECT", std::to_string(db)}};
    all.insert(all.end(), commands.begin(), commands.end());
    auto r = c->pipeline(all);
    if (!r) return RedisReply::error(r.error());
    return r->back();
  }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
 public:
  const std::filesystem::path& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
  bool tls_ = false;
  std::string why_;
};

}  // namespace tarvik::migrate::testing
