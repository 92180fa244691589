#pragma once

// A PostgreSQL 15 cluster that a test starts on loopback, in a temporary directory of its own,
// with logical decoding on (as the postgres user when the test runs as root); and the small
// helpers it needs. start() is false when the server programs are not installed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace source_servers {

namespace fs = std::filesystem;

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

inline const fs::path kPgBin = "/usr/lib/postgresql/15/bin";

class PostgresCluster {
 public:
  PostgresCluster() = default;
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;
  // A cluster left running by a failed assertion is stopped with its test.
  ~PostgresCluster() { stop(); }

  bool start() {
    if (!fs::exists(kPgBin / "initdb") || !fs::exists(kPgBin / "pg_ctl") || shell("command -v psql").empty()) return false;
    char tmpl[] = "/tmp/tarvik-pgsrc-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    port_ = free_port();
    // PostgreSQL refuses to run as root: its programs then run as the postgres user.
    as_ = ::getuid() == 0 ? "runuser -u postgres -- " : "";
    if (::getuid() == 0) shell("chown postgres " + dir_.string());
    int rc = 0;
    shell(as_ + (kPgBin / "initdb").string() + " -D " + (dir_ / "db").string() + " -A trust -U mig --no-sync >/dev/null 2>&1", &rc);
    if (rc != 0) return false;
    if (::getuid() == 0) shell("chmod o+w " + (dir_ / "db" / "pg_hba.conf").string());
    std::ofstream(dir_ / "db" / "pg_hba.conf", std::ios::app) << "host replication all 127.0.0.1/32 trust\n";
    // The port was free when asked for; another test may take it before the server binds it,
    // and the start then fails: it is made again on another.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      if (attempt > 0) port_ = free_port();
      shell(as_ + (kPgBin / "pg_ctl").string() + " -D " + (dir_ / "db").string() + " -w -t 60 -l " +
                (dir_ / "log").string() + " -o '-p " + std::to_string(port_) + " -k " + dir_.string() +
                " -c listen_addresses=127.0.0.1 -c fsync=off -c wal_level=logical -c max_replication_slots=4"
                " -c max_wal_senders=4' start >/dev/null 2>&1",
            &rc);
      started_ = rc == 0;
    }
    return started_ && psql("CREATE DATABASE app", "postgres").find("ERROR") == std::string::npos;
  }
  // Once: a second stop (or the destructor after one) does nothing.
  void stop() {
    if (started_)
      shell(as_ + (kPgBin / "pg_ctl").string() + " -D " + (dir_ / "db").string() + " -m immediate stop >/dev/null 2>&1");
    started_ = false;
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }
  // Runs statements with psql; gives its output (rows "|"-separated) and errors.
  std::string psql(const std::string& sql, const std::string& db = "app") const {
    fs::path file = dir_ / "statement.sql";
    std::ofstream(file) << sql << ";\n";
    return shell("psql -X -q -At -F'|' -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) +
                 " -U mig -d " + db + " -f " + file.string() + " 2>&1");
  }
  // Starts psql on `sql` and returns at once; its output is dropped.
  void psql_in_background(const std::string& sql) const {
    fs::path file = dir_ / "background.sql";
    std::ofstream(file) << sql << ";\n";
    shell("timeout 60 psql -X -q -h 127.0.0.1 -p " + std::to_string(port_) + " -U mig -d app -f " + file.string() +
          " >/dev/null 2>&1 &");
  }
  // Stops the server (ending every session) and starts it again on the same port.
  bool restart() const {
    int rc = 0;
    shell(as_ + (kPgBin / "pg_ctl").string() + " -D " + (dir_ / "db").string() + " -m fast -w -t 300 restart >/dev/null 2>&1",
          &rc);
    return rc == 0;
  }
  // Puts a line in front of the client authentication rules and has the server read them.
  void hba_first(const std::string& line) const {
    const fs::path hba = dir_ / "db" / "pg_hba.conf";
    std::ifstream in(hba);
    const std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(hba) << line << "\n" << rules;
    psql("SELECT pg_reload_conf()");
  }
  std::string url(const std::string& db = "app") const {
    return "postgres://mig@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  int port_ = 0;
  bool started_ = false;
  std::string as_;
};

}  // namespace source_servers
