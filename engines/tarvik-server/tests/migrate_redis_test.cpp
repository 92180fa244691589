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

// A server stopped (SIGTERM) while a following job copies ends cleanly, with the job saved as
// copying (or following, when the copy ended first), never failed: the job's threads work on
// while the process ends, and before, when the process tore down its statics under a save of
// the job, it died with SIGSEGV. The stop lands at a different point of the copy each round.
// The last round's job resumes at the next start: it copies every key and follows on, a key
// written while the server was down among them.
TEST(MigrationFromRedis, AServerStoppedWhileAJobWorksEndsCleanlyAndTheJobResumes) {
  if (::access(kRedisServer, X_OK) != 0 || ::access(kRedisCli, X_OK) != 0)
    GTEST_SKIP() << "redis-server or redis-cli is not installed";
  RedisSource source;
  ASSERT_EQ(source.cli("PING"), "PONG\n");
  constexpr int kKeys = 200000;
  source.cli("EVAL \"for i=1,ARGV[1] do redis.call('SET','k'..i,'v'..i) end\" 0 " + std::to_string(kKeys));
  ASSERT_EQ(source.cli("DBSIZE"), std::to_string(kKeys) + "\n");
  // The keys copied so far, as the job's one table counts them.
  const auto rows_copied = [](const JsonValue& job) -> std::string {
    const JsonValue* migration = job.find("migration");
    const JsonValue* tables = migration ? migration->find("tables") : nullptr;
    if (!tables || !tables->is_array() || tables->as_array().empty()) return "";
    return text_at(tables->as_array()[0], {"rowsCopied"});
  };
  const auto local = [](const MigrationServer& env, const std::string& args) {
    return env.call("POST", "/v1/cache/command", env.shop_key, R"({"args":)" + args + "}").body;
  };

  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir keep;
    ServeOptions options;
    options.data_dir = keep.path() / "data";
    MigrationServer env(options);
    ASSERT_TRUE(env.server->started()) << env.server->output();
    const std::string id = env.start(R"({"source":")" + source.url() + R"(","follow":true})");
    ASSERT_FALSE(id.empty());
    int copied = 0;
    for (int i = 0; i < 600 && copied == 0; ++i) {
      copied = std::atoi(rows_copied(env.job(id)).c_str());
      if (copied == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(copied, 0) << env.job(id).dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 41 % 400));
    ASSERT_EQ(env.server->stop(SIGTERM), 0) << env.server->output();
    const std::string phase =
        text_at(parse(read_file(*options.data_dir / "migrations" / (id + ".json"))), {"phase"});
    EXPECT_TRUE(phase == "copying" || phase == "following") << phase;
    if (round != kRounds - 1) continue;

    source.cli("SET while-stopped yes");
    MigrationServer again(options);
    again.admin = env.admin;
    again.shop_key = env.shop_key;
    ASSERT_TRUE(again.server->started()) << again.server->output();
    const JsonValue following = again.wait_phase(id, {"following", "failed"});
    ASSERT_EQ(text_at(following, {"migration", "phase"}), "following") << following.dump();
    std::string got;
    for (int i = 0; i < 300 && got != R"({"result":"yes"})"; ++i) {
      got = local(again, R"(["GET","while-stopped"])");
      if (got != R"({"result":"yes"})") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, R"({"result":"yes"})");
    EXPECT_EQ(local(again, R"(["DBSIZE"])"), R"({"result":)" + std::to_string(kKeys + 1) + "}");
  }
}

}  // namespace
