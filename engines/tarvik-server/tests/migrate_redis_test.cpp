// A Redis migration through the server: a redis-server started on loopback is inspected,
// copied into database shop's cache, followed, cut over with its writes paused, and rolled
// back, all over the migration endpoints.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "migrate_support.hpp"

namespace {

using namespace migrate_test;

constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr const char* kRedisCli = "/usr/bin/redis-cli";

int loopback_free_port() {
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

class RedisSource {
 public:
  RedisSource() : port_(loopback_free_port()) {
    const bool root = ::geteuid() == 0;
    const passwd* pw = root ? ::getpwnam("redis") : nullptr;
    if (root && !pw) pw = ::getpwnam("nobody");
    if (root && pw && ::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    std::vector<std::string> args = {kRedisServer, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--dir", dir_.path().string(), "--save", "", "--appendonly", "no"};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (root && pw && (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)) ::_exit(126);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200 && cli("PING") != "PONG\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~RedisSource() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // One command through redis-cli; gives its raw output.
  std::string cli(const std::string& args) const {
    const std::string command = std::string(kRedisCli) + " --raw -p " + std::to_string(port_) + " " + args + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(MigrationFromRedis, InspectCopyFollowCutOverAndRollBack) {
  if (::access(kRedisServer, X_OK) != 0 || ::access(kRedisCli, X_OK) != 0)
    GTEST_SKIP() << "redis-server or redis-cli is not installed";
  RedisSource source;
  ASSERT_EQ(source.cli("PING"), "PONG\n");
  source.cli("SET a 1");
  source.cli("RPUSH l x y");
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  auto local = [&](const std::string& args) {
    return env.call("POST", "/v1/cache/command", env.shop_key, R"({"args":)" + args + "}").body;
  };

  const auto inspected =
      env.admin_call("POST", "/v1/db/shop/migrations/inspect", R"({"source":")" + source.url() + R"("})");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  EXPECT_EQ(text_at(parse(inspected.body), {"report", "kind"}), "redis");
  EXPECT_NE(inspected.body.find(R"("name":"db0")"), std::string::npos) << inspected.body;

  const std::string id = env.start(R"({"source":")" + source.url() + R"(","follow":true})");
  ASSERT_FALSE(id.empty());
  const JsonValue following = env.wait_phase(id, {"following", "failed"});
  ASSERT_EQ(text_at(following, {"migration", "phase"}), "following") << following.dump();
  EXPECT_EQ(text_at(following, {"migration", "kind"}), "redis");
  EXPECT_EQ(local(R"(["GET","a"])"), R"({"result":"1"})");

  source.cli("SET b 2");
  std::string b;
  for (int i = 0; i < 300 && b != R"({"result":"2"})"; ++i) {
    b = local(R"(["GET","b"])");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(b, R"({"result":"2"})");

  ASSERT_EQ(env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/cutover", R"({"fence":true})").status, 200);
  const JsonValue over = env.wait_phase(id, {"cutOver", "failed"});
  ASSERT_EQ(text_at(over, {"migration", "phase"}), "cutOver") << over.dump();
  EXPECT_EQ(text_at(over, {"migration", "cutover", "fenced"}), "true");
  EXPECT_EQ(text_at(over, {"migration", "verification", "ok"}), "true");

  local(R"(["SET","c","3"])");
  const auto back = env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/rollback");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(text_at(parse(back.body), {"written"}), "1");
  EXPECT_EQ(text_at(parse(back.body), {"migration", "phase"}), "rolledBack");
  EXPECT_EQ(source.cli("GET c"), "3\n");
  // The pause is lifted: a write goes through at once.
  EXPECT_EQ(source.cli("SET d 4"), "OK\n");
}

// A TLS source that takes the connection and never answers the handshake: the cancel shuts
// the socket, OpenSSL writes its alert to it, and the server goes on serving.
TEST(MigrationFromRedis, ACancelDuringATlsHandshakeLeavesTheServerServing) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  const std::string url = "rediss://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (int round = 0; round < 2; ++round) {
    const std::string id = env.start(R"({"source":")" + url + R"(","follow":true})");
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(env.admin_call("POST", "/v1/db/shop/migrations/" + id + "/cancel").status, 200);
    const JsonValue job = env.wait_phase(id, {"cancelled", "failed"});
    EXPECT_NE(text_at(job, {"migration", "phase"}), "") << env.server->output();
  }
  EXPECT_EQ(env.admin_call("GET", "/v1/db/shop/migrations").status, 200) << env.server->output();
  ::close(silent);
}

}  // namespace
