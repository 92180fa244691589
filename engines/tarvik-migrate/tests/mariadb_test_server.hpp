#pragma once

// A MariaDB server (Debian's mariadb-server) that a test starts once per process on loopback,
// with its own data directory, the binary log on in ROW format, and the users mig (all
// rights), plain (database shop only) and app (reads and writes). As root it runs as the
// mysql user.

#include <fcntl.h>
#include <mysql.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "postgres_test_cluster.hpp"
#include "quiet_child.hpp"

namespace source_servers {

class MariaDbServer {
 public:
  static MariaDbServer& get() {
    static MariaDbServer server;
    return server;
  }
  bool installed() const { return installed_; }
  bool up() const { return up_; }
  const std::string& why_not() const { return why_; }
  int port() const { return port_; }
  std::string url(const std::string& db, const std::string& user = "mig", const std::string& pass = "s3cr%23t") const {
    return "mysql://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }

  // Runs statements as root over the socket; gives the first column of the last result.
  std::vector<std::optional<std::string>> admin(const std::vector<std::string>& sql) const {
    std::vector<std::optional<std::string>> out;
    MYSQL* m = mysql_init(nullptr);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0) ||
        mysql_query(m, "SET time_zone = '+00:00'") != 0) {
      ADD_FAILURE() << "root login: " << mysql_error(m);
      mysql_close(m);
      return out;
    }
    for (const std::string& s : sql) {
      if (mysql_query(m, s.c_str()) != 0) {
        ADD_FAILURE() << s << ": " << mysql_error(m);
        break;
      }
      if (MYSQL_RES* r = mysql_store_result(m)) {
        out.clear();
        while (MYSQL_ROW row = mysql_fetch_row(r)) out.push_back(row[0] ? std::optional<std::string>(row[0]) : std::nullopt);
        mysql_free_result(r);
      }
    }
    mysql_close(m);
    return out;
  }

  // A statement as another user over TCP; gives the server's error text, empty on success.
  std::string as_user(const std::string& user, const std::string& pass, const std::string& sql,
                      const std::string& db = "") const {
    MYSQL* m = mysql_init(nullptr);
    std::string err;
    if (!mysql_real_connect(m, "127.0.0.1", user.c_str(), pass.c_str(), db.empty() ? nullptr : db.c_str(), port_, nullptr, 0) ||
        mysql_query(m, sql.c_str()) != 0)
      err = mysql_error(m);
    mysql_close(m);
    return err;
  }

 private:
  MariaDbServer() { start(); }
  ~MariaDbServer() { stop(); }

  static std::string tail_of(const fs::path& file) {
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
      std::fclose(f);
    }
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  static std::string find(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
      if (::access(p, X_OK) == 0) return p;
    return "";
  }

  void start() {
    const std::string mariadbd = find({"/usr/sbin/mariadbd", "/usr/bin/mariadbd"});
    const std::string install = find({"/usr/bin/mariadb-install-db", "/usr/sbin/mariadb-install-db"});
    if (mariadbd.empty() || install.empty()) {
      why_ = "MariaDB (mariadb-server) is not installed";
      return;
    }
    installed_ = true;
    char tmpl[] = "/tmp/tarvik-mysql-src-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why_ = "no temporary directory";
      return;
    }
    dir_ = tmpl;
    const bool root = ::getuid() == 0;
    // Temporary tables of its own: servers of parallel test processes clash in a shared /tmp.
    const std::string tmp = (dir_ / "tmp").string();
    fs::create_directory(tmp);
    // As root the server runs as the mysql user, which must own its directories.
    if (root && std::system(("chown mysql " + dir_.string() + " " + tmp).c_str()) != 0) {
      why_ = "cannot hand the data directory to the mysql user";
      return;
    }
    socket_ = (dir_ / "sock").string();
    const std::string user = root ? " --user=mysql" : "";
    const std::string cmd = install + " --no-defaults --datadir=" + (dir_ / "data").string() +
                            " --auth-root-authentication-method=normal --skip-test-db --tmpdir=" + tmp + user + " > " +
                            (dir_ / "install.log").string() + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "mariadb-install-db failed: " + tail_of(dir_ / "install.log");
      return;
    }
    // The port was free when asked for; another test may take it before the server binds it,
    // and the server then exits at once: it is started again on another.
    // One that is still running but never answered is not started twice.
    for (int attempt = 0; attempt < 3 && !up_ && pid_ == -1; ++attempt) {
      port_ = free_port();
      std::vector<std::string> args = {mariadbd,
                                       "--no-defaults",
                                       "--datadir=" + (dir_ / "data").string(),
                                       "--port=" + std::to_string(port_),
                                       "--bind-address=127.0.0.1",
                                       "--socket=" + socket_,
                                       "--tmpdir=" + tmp,
                                       "--pid-file=" + (dir_ / "pid").string(),
                                       "--log-bin=" + (dir_ / "data" / "binlog").string(),
                                       "--binlog-format=ROW",
                                       "--server-id=1",
                                       "--log-error=" + (dir_ / "error.log").string()};
      // The server dies with the test process even when a crash skips the teardown. As root it
      // is started as the mysql user by setpriv, which sets the parent-death signal after the
      // change of user (mariadbd's own --user would clear it).
      const std::string setpriv = find({"/usr/bin/setpriv", "/bin/setpriv"});
      if (root && !setpriv.empty()) {
        args.insert(args.begin(), {setpriv, "--reuid=mysql", "--regid=mysql", "--init-groups", "--pdeathsig", "KILL", "--"});
      } else if (root) {
        args.push_back("--user=mysql");
      }
      pid_ = test_processes::start_quiet(args);
      // Ready when root can log in over the socket: at most 60 s.
      for (int i = 0; i < 240 && !up_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        MYSQL* m = mysql_init(nullptr);
        up_ = mysql_real_connect(m, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0) != nullptr;
        mysql_close(m);
        int status = 0;
        if (!up_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
      }
    }
    if (!up_) {
      why_ = "mariadbd did not start: " + tail_of(dir_ / "error.log");
      return;
    }
    admin({"CREATE USER 'mig'@'127.0.0.1' IDENTIFIED BY 's3cr#t'",
           "GRANT ALL PRIVILEGES ON *.* TO 'mig'@'127.0.0.1'",
           "CREATE USER 'plain'@'127.0.0.1' IDENTIFIED BY 'plainpw'",
           "GRANT ALL PRIVILEGES ON `shop`.* TO 'plain'@'127.0.0.1'",
           "CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'apppw'",
           "GRANT SELECT, INSERT, UPDATE, DELETE ON *.* TO 'app'@'127.0.0.1'"});
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::string socket_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool installed_ = false;
  bool up_ = false;
  std::string why_;
};

}  // namespace source_servers
