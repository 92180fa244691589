// A server stopped while its migration job waits on a source that took the connection and
// never answers: the stop shuts the job's source down rather than leave the thread in a read
// as the process ends, and the job file keeps the phase it had, for the next start to resume.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "migrate_support.hpp"

namespace {

using namespace migrate_test;

// Listens on loopback and accepts nothing: the kernel completes each connection, so a client
// sends its first request and then waits for an answer that never comes.
class SilentSource {
 public:
  SilentSource() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentSource() { ::close(fd_); }
  // True once a client's connection waits in the queue (bounded to 10 s).
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  int port = 0;

 private:
  int fd_ = -1;
};

TEST(MigrationStop, AJobWaitingOnASilentSourceStopsWithTheServerAndKeepsItsPhase) {
  struct Case {
    const char* kind;
    std::string url;  // {} for the port
  } cases[] = {
      {"redis", "redis://127.0.0.1:{}"},
      {"redis over TLS", "rediss://127.0.0.1:{}"},
      {"kafka", "kafka://127.0.0.1:{}"},
      {"postgres", "postgres://u:p@127.0.0.1:{}/db"},
      {"mysql", "mysql://u:p@127.0.0.1:{}/db"},
      {"s3", "s3://k:s@127.0.0.1:{}/bucket?tls=0&region=r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    SilentSource source;
    ASSERT_NE(source.port, 0);
    std::string url = c.url;
    url.replace(url.find("{}"), 2, std::to_string(source.port));
    TempDir keep;
    ServeOptions options;
    options.data_dir = keep.path() / "data";
    MigrationServer env(options);
    ASSERT_TRUE(env.server->started()) << env.server->output();
    const std::string id = env.start(R"({"source":")" + url + R"(","follow":true})");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(source.reached());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request written, the read begun
    ASSERT_EQ(env.server->stop(SIGTERM), 0) << env.server->output();
    EXPECT_EQ(env.server->output().find("did not stop in time"), std::string::npos) << env.server->output();
    const JsonValue saved = parse(read_file(*options.data_dir / "migrations" / (id + ".json")));
    EXPECT_EQ(text_at(saved, {"phase"}), "inspecting") << saved.dump();
    EXPECT_EQ(text_at(saved, {"error"}), "null") << saved.dump();
  }
}

}  // namespace
