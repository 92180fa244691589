// kcat (librdkafka) against the Kafka listener over a real storage engine: SASL PLAIN with
// database keys, metadata, produce and consume with every compression codec, and consumer
// groups with committed offsets and a member that dies.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kafka_server_fixture.hpp"
#include "kcat_client.hpp"

namespace tarvik_test {
namespace {

// One SaslHandshake and SaslAuthenticate (both version 1) on a fresh connection: the refusal's
// message, or empty when the login passed.
std::string sasl_login(unsigned short port, const std::string& secret) {
  auto frame = [](std::int16_t key, std::int32_t corr, const std::string& body) {
    std::string f;
    auto put = [&f](std::uint64_t v, int n) {
      for (int s = (n - 1) * 8; s >= 0; s -= 8) f += static_cast<char>(v >> s);
    };
    put(2 + 2 + 4 + 2 + body.size(), 4);
    put(static_cast<std::uint16_t>(key), 2);
    put(1, 2);
    put(static_cast<std::uint32_t>(corr), 4);
    put(0xffff, 2);  // no client id
    return f + body;
  };
  const std::string token = std::string("\0kafka\0", 7) + secret;
  std::string auth(4, '\0');
  for (int i = 0; i < 4; ++i) auth[i] = static_cast<char>(token.size() >> (24 - 8 * i));
  int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  auto answer = [fd]() {
    std::string in;
    char buf[4096];
    while (in.size() < 4 || in.size() < 4 + (std::uint32_t(std::uint8_t(in[0])) << 24 | std::uint8_t(in[1]) << 16 |
                                              std::uint8_t(in[2]) << 8 | std::uint8_t(in[3]))) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  };
  const std::string hello = frame(17, 1, std::string("\0\5PLAIN", 7));
  const std::string login = frame(36, 2, auth + token);
  std::string out;
  if (::write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size()) && answer().size() > 8 &&
      ::write(fd, login.data(), login.size()) == static_cast<ssize_t>(login.size())) {
    std::string a = answer();  // length, correlation id, error code, message
    if (a.size() >= 12) {
      auto len = static_cast<std::int16_t>(std::uint8_t(a[10]) << 8 | std::uint8_t(a[11]));
      if (len > 0 && a.size() >= 12 + static_cast<std::size_t>(len)) out = a.substr(12, static_cast<std::size_t>(len));
    }
  } else {
    out = "no answer";
  }
  ::close(fd);
  return out;
}

class KafkaKcat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kcat_available()) GTEST_SKIP() << "kcat is not installed (scripts/install-deps)";
    ASSERT_TRUE(kafka.started());
  }

  // Lines "prefix0" .. "prefix{n-1}", each with a line feed.
  static std::string numbered(const std::string& prefix, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
  }

  KcatResult produce(const std::string& topic, const std::string& input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-P", "-t", topic, "-X", "linger.ms=20"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_kcat(kafka.port, kafka.admin_secret, args, input);
  }

  InProcessKafka kafka;
};

TEST_F(KafkaKcat, MetadataNamesTheBoundBrokerAndCreatesTheAskedTopic) {
  auto r = run_kcat(kafka.port, kafka.admin_secret, {"-L", "-t", "metrics", "-m", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("at 127.0.0.1:" + std::to_string(kafka.port)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("topic \"metrics\" with 1 partitions"), std::string::npos) << r.out;
}

TEST_F(KafkaKcat, SecretsOtherThanADatabaseAdminKeyAreRefused) {
  for (const std::string& secret : {kafka.reader_secret, kafka.server_secret, std::string("tvk_not_a_key")}) {
    auto r = run_kcat(kafka.port, secret, {"-L", "-m", "3"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("Authentication failed"), std::string::npos) << r.err;
  }
}

// Wrong secrets from one address lock it out: then even the right key is refused, and the
// client is told why rather than given the ordinary wrong-secret text.
TEST_F(KafkaKcat, ALockedOutAddressIsToldSo) {
  std::string answer;
  for (int i = 0; i < 20; ++i) answer = sasl_login(kafka.port, "tvk_not_a_key");
  EXPECT_EQ(answer, "Authentication failed: use a database's connection secret as the password");
  EXPECT_EQ(sasl_login(kafka.port, kafka.admin_secret), "Authentication failed: too many failed attempts; wait 15 minutes and try again");
  auto r = run_kcat(kafka.port, kafka.admin_secret, {"-L", "-m", "3"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("too many failed attempts"), std::string::npos) << r.err;
}

// A right secret whose database's stream log cannot be opened (here a folder stands where its
// file goes) is answered with the server's failure, never as a wrong secret, and such answers
// do not lock the address out: once the log opens, the same key logs in.
TEST_F(KafkaKcat, AStreamLogThatCannotOpenIsNotAWrongSecret) {
  const auto file = tarvik::stream_file_path(kafka.data_dir(), "shop");
  std::filesystem::create_directories(file);
  std::string answer;
  for (int i = 0; i < 21; ++i) answer = sasl_login(kafka.port, kafka.admin_secret);
  EXPECT_TRUE(answer.starts_with("storage: ")) << answer;
  EXPECT_EQ(answer.find("Authentication failed"), std::string::npos) << answer;
  std::filesystem::remove(file);
  EXPECT_EQ(sasl_login(kafka.port, kafka.admin_secret), "");
  auto r = run_kcat(kafka.port, kafka.admin_secret, {"-L", "-t", "after", "-m", "10"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(KafkaKcat, ProducedRecordsComeBackWithEveryCodec) {
  for (std::string codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    std::string topic = "codec-" + codec;
    std::string input;
    for (int i = 0; i < 300; ++i) input += "k" + std::to_string(i % 7) + ":" + codec + " value " + std::to_string(i) + "\n";
    auto p = produce(topic, input, {"-z", codec, "-K:"});
    ASSERT_EQ(p.status, 0) << p.err;
    auto c = run_kcat(kafka.port, kafka.admin_secret,
                      {"-C", "-t", topic, "-o", "beginning", "-e", "-q", "-f", "%k:%s\n"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, input);
  }
}

TEST_F(KafkaKcat, GroupConsumerResumesAfterItsCommittedOffset) {
  ASSERT_EQ(produce("orders", numbered("a", 5)).status, 0);
  const std::vector<std::string> group{"-G", "billing", "-X", "auto.offset.reset=earliest", "-e", "-q", "orders"};
  auto first = run_kcat(kafka.port, kafka.admin_secret, group);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, numbered("a", 5));

  ASSERT_EQ(produce("orders", numbered("b", 3)).status, 0);
  auto second = run_kcat(kafka.port, kafka.admin_secret, group);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, numbered("b", 3));
}

TEST_F(KafkaKcat, SurvivingMemberTakesOverTheDeadMembersPartitions) {
  auto log = kafka.logs->log_for("shop");
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->create_topic("jobs", 2));
  const std::vector<std::string> member{"-G", "workers", "-X", "session.timeout.ms=6000", "-X",
                                        "heartbeat.interval.ms=300", "-X", "auto.offset.reset=earliest",
                                        "-q", "-u", "-f", "%p %s\n", "jobs"};
  KcatProcess a(kafka.port, kafka.admin_secret, member);
  KcatProcess b(kafka.port, kafka.admin_secret, member);
  ASSERT_EQ(produce("jobs", "one\n", {"-p", "0"}).status, 0);
  ASSERT_EQ(produce("jobs", "two\n", {"-p", "1"}).status, 0);
  // The two records reach the group.
  std::set<std::string> seen;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       seen.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
    seen.clear();
    for (auto* m : {&a, &b})
      for (auto& line : m->lines(std::chrono::milliseconds(200))) seen.insert(line);
  }
  // Which member holds which partition depends on when the second one joined.
  ASSERT_EQ(seen, (std::set<std::string>{"0 one", "1 two"}));

  a.kill_now();
  ASSERT_EQ(produce("jobs", "three\n", {"-p", "0"}).status, 0);
  ASSERT_EQ(produce("jobs", "four\n", {"-p", "1"}).status, 0);
  // Once the dead member's session runs out, the survivor holds both partitions.
  bool both = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !both && std::chrono::steady_clock::now() < deadline;) {
    auto lines = b.lines(std::chrono::milliseconds(200));
    both = std::count(lines.begin(), lines.end(), "0 three") + std::count(lines.begin(), lines.end(), "1 four") == 2;
  }
  EXPECT_TRUE(both) << "survivor saw: " << ::testing::PrintToString(b.lines(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarvik_test
