#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <thread>

#include "kafka_fixture.hpp"
#include "tarvik-stream/kafka/connection.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A connection task on one end of a socket pair; the test drives the other end synchronously.
struct ConnectionTest : LogFixture {
  asio::io_context io;
  Socket server{io}, client{io};
  KafkaSession session{"local", "127.0.0.1", 9092, "tarvik-00"};
  std::thread runner;
  bool finished = false;

  void start(KafkaConnectionHooks hooks = {}) {
    asio::local::connect_pair(server, client);
    asio::co_spawn(io, kafka_connection(server, session, std::move(hooks)), [this](std::exception_ptr) {
      finished = true;
      server.close();
    });
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    boost::system::error_code ec;
    client.shutdown(Socket::shutdown_both, ec);
    client.close(ec);
    if (runner.joinable()) runner.join();
    LogFixture::TearDown();
  }
  void write_frame(const Bytes& body) {
    Bytes f(4);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
    f.insert(f.end(), body.begin(), body.end());
    asio::write(client, asio::buffer(f));
  }
  // The next answer body, or nothing when the server closed.
  std::optional<Bytes> read_answer() {
    std::uint8_t len[4];
    boost::system::error_code ec;
    asio::read(client, asio::buffer(len), ec);
    if (ec) return std::nullopt;
    Bytes b(std::uint32_t(len[0]) << 24 | std::uint32_t(len[1]) << 16 | std::uint32_t(len[2]) << 8 | len[3]);
    asio::read(client, asio::buffer(b), ec);
    if (ec) return std::nullopt;
    return Bytes(b.begin() + 4, b.end());
  }
};

Bytes sasl(const std::string& secret) {
  KafkaWriter w;
  std::string auth = std::string("\0user\0", 6) + secret;
  w.write_bytes(bytes(auth));
  return kafka_request(36, 1, 7, "c", w.buffer());
}

}  // namespace

TEST_F(ConnectionTest, OversizedFrameClosesAtOnce) {
  start();
  std::uint8_t len[4] = {0x04, 0x00, 0x00, 0x01};  // 67,108,865
  asio::write(client, asio::buffer(len));
  EXPECT_FALSE(read_answer());
}

TEST_F(ConnectionTest, AnswersInOrderAndAuthenticates) {
  KafkaConnectionHooks hooks;
  hooks.check_credentials = [this](std::string secret) -> asio::awaitable<StreamResult<BoundLog>> {
    if (secret != "tk_right") co_return std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED));
    co_return BoundLog{log, "db"};
  };
  start(std::move(hooks));
  write_frame(kafka_request(18, 0, 1, "c", {}));
  write_frame(sasl("tk_wrong"));
  auto a = read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0);  // ApiVersions error code 0 first
  auto wrong = read_answer();
  ASSERT_TRUE(wrong);
  EXPECT_EQ(to_hex(ByteView(*wrong).subspan(0, 2)), "00 3a");
  write_frame(sasl("tk_right"));
  auto right = read_answer();
  ASSERT_TRUE(right);
  EXPECT_EQ(to_hex(ByteView(*right).subspan(0, 4)), "00 00 ff ff");
  EXPECT_EQ(session.database, "db");
}

TEST_F(ConnectionTest, LongPollEndsByItsWaitWhileOtherTopicsReceiveAppends) {
  ASSERT_TRUE(log->create_topic("quiet", 1));
  ASSERT_TRUE(log->create_topic("busy", 1));
  session.stream_log = log;
  start();
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    while (!stop) {
      log->append("busy", 0, {LogFixture::rec("k", "v")}, std::nullopt, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto begun = std::chrono::steady_clock::now();
  write_frame(kafka_request(1, 4, 3, "c", KafkaFixture::fetch_body(4, 400, "quiet", {{0, 0}}).buffer()));
  auto answer = read_answer();
  auto took = std::chrono::steady_clock::now() - begun;
  stop = true;
  appender.join();
  ASSERT_TRUE(answer);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(took, std::chrono::milliseconds(350));
}

TEST_F(ConnectionTest, AppendWakesAWaitingFetch) {
  ASSERT_TRUE(log->create_topic("t", 1));
  session.stream_log = log;
  start();
  write_frame(kafka_request(1, 4, 3, "c", KafkaFixture::fetch_body(4, 20000, "t", {{0, 0}}).buffer()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto begun = std::chrono::steady_clock::now();
  log->append("t", 0, {LogFixture::rec("k", "v")}, std::nullopt, false);
  auto answer = read_answer();
  ASSERT_TRUE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_GT(answer->size(), 60u);  // carries the record batch
}
