/*
 * Runs the connection coroutine on one end of a local socket pair while the test thread writes
 * length-prefixed requests and reads answers with blocking calls on the other. The coroutine runs
 * on its own thread and works on the fixture's session, so a test sets up the session and hooks
 * before start(). The tests cover frame size limits, authentication, long polling, and the order
 * and grouping of answers to requests sent together.
 */
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <thread>

#include <sys/socket.h>

#include "kafka_fixture.hpp"
#include "tarvik-stream/kafka/connection.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A connection task on one end of a socket pair; the test drives the other end synchronously.
struct ConnectionTest : LogFixture {
  // Declared before the sockets because they are built from it, and members are initialized in
  // declaration order.
  asio::io_context io;
  Socket server{io}, client{io};
  KafkaSession session{"local", "127.0.0.1", 9092, "tarvik-00"};
  std::thread runner;
  bool finished = false;

  void start(KafkaConnectionHooks hooks = {}) {
    asio::local::connect_pair(server, client);
    // However the coroutine ends, closing the server socket gives a blocked client read its end of
    // file. With no work left, io.run() then returns and the thread can be joined.
    asio::co_spawn(io, kafka_connection(server, session, std::move(hooks)), [this](std::exception_ptr) {
      finished = true;
      server.close();
    });
    runner = std::thread([this] { io.run(); });
  }
  // The order matters: closing the client ends the coroutine's reads, which lets the runner thread
  // finish, and it must be joined before the base fixture takes down the log it may still use. The
  // joinable check covers a test that never called start().
  void TearDown() override {
    boost::system::error_code ec;
    client.shutdown(Socket::shutdown_both, ec);
    client.close(ec);
    if (runner.joinable()) runner.join();
    LogFixture::TearDown();
  }
  void write_frame(const Bytes& body) {
    Bytes f(4);
    // The length prefix is big-endian and does not count itself: a body of 300 bytes gives 00 00
    // 01 2c.
    for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
    f.insert(f.end(), body.begin(), body.end());
    asio::write(client, asio::buffer(f));
  }
  // The next whole answer frame, correlation id first, or nothing when the server closed.
  std::optional<Bytes> read_frame() {
    std::uint8_t len[4];
    boost::system::error_code ec;
    asio::read(client, asio::buffer(len), ec);
    if (ec) return std::nullopt;
    Bytes b(std::uint32_t(len[0]) << 24 | std::uint32_t(len[1]) << 16 | std::uint32_t(len[2]) << 8 | len[3]);
    asio::read(client, asio::buffer(b), ec);
    if (ec) return std::nullopt;
    return b;
  }
  // The next answer body, or nothing when the server closed.
  std::optional<Bytes> read_answer() {
    auto b = read_frame();
    if (!b) return std::nullopt;
    // Drops the four-byte correlation id, so the frame must hold at least that much.
    return Bytes(b->begin() + 4, b->end());
  }
};

Bytes sasl(const std::string& secret) {
  KafkaWriter w;
  // SASL PLAIN puts a zero byte before the user name and another before the secret. The explicit
  // length 6 keeps both; without it the string would end at the first zero.
  std::string auth = std::string("\0user\0", 6) + secret;
  w.write_bytes(bytes(auth));
  return kafka_request(36, 1, 7, "c", w.buffer());
}

}  // namespace

TEST_F(ConnectionTest, OversizedFrameClosesAtOnce) {
  start();
  // One byte more than 64 MiB. No body follows, so the read below ends because the server closes
  // on the prefix alone.
  std::uint8_t len[4] = {0x04, 0x00, 0x00, 0x01};  // 67,108,865
  asio::write(client, asio::buffer(len));
  EXPECT_FALSE(read_answer());
}

// Before authentication a length prefix past the small requests that lead there closes the
// connection at once, instead of reserving room and waiting for the bytes it announces.
TEST_F(ConnectionTest, AStrangersLargeFrameClosesAtOnce) {
  start();
  timeval wait{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // One more than 65,536, and again no body is sent.
  std::uint8_t len[4] = {0x00, 0x01, 0x00, 0x01};  // 65,537
  asio::write(client, asio::buffer(len));
  boost::system::error_code ec;
  std::uint8_t byte;
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ConnectionTest, AnswersInOrderAndAuthenticates) {
  KafkaConnectionHooks hooks;
  // Stands in for the credential check: one secret yields the log bound to database "db", any
  // other an authentication error. The user name plays no part.
  hooks.check_credentials = [this](std::string, std::string secret) -> asio::awaitable<StreamResult<BoundLog>> {
    if (secret != "tk_right") co_return std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED));
    co_return BoundLog{log, "db"};
  };
  start(std::move(hooks));
  // Both requests go out before an answer is read, so the replies must come back in request order.
  write_frame(kafka_request(18, 0, 1, "c", {}));
  write_frame(sasl("tk_wrong"));
  auto a = read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0);  // ApiVersions error code 0 first
  auto wrong = read_answer();
  ASSERT_TRUE(wrong);
  // 0x3a is 58, SASL authentication failed. The connection stays open after it, and the next
  // attempt uses the same one.
  EXPECT_EQ(to_hex(ByteView(*wrong).subspan(0, 2)), "00 3a");
  write_frame(sasl("tk_right"));
  auto right = read_answer();
  ASSERT_TRUE(right);
  EXPECT_EQ(to_hex(ByteView(*right).subspan(0, 4)), "00 00 ff ff");
  // The database name returned by the hook has reached the session, which is how later requests
  // find their log.
  EXPECT_EQ(session.database, "db");
}

TEST_F(ConnectionTest, LongPollEndsByItsWaitWhileOtherTopicsReceiveAppends) {
  ASSERT_TRUE(log->create_topic("quiet", 1));
  ASSERT_TRUE(log->create_topic("busy", 1));
  // A session that already has a log needs no SASL exchange before its requests are served.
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
  // The fetch may wait 400 ms for data on "quiet" while "busy" gets a record about every 20 ms.
  // Those appends must neither end the wait early nor start it anew, hence the bounds of 350 ms
  // and 3 s.
  write_frame(kafka_request(1, 4, 3, "c", KafkaFixture::fetch_body(4, 400, "quiet", {{0, 0}}).buffer()));
  auto answer = read_answer();
  auto took = std::chrono::steady_clock::now() - begun;
  // Stopped and joined before the assertion, because a failed ASSERT returns at once and
  // destroying a joinable thread terminates the program.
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
  // Gives the fetch time to reach its wait, so that the append has a waiter to wake. An answer
  // within 5 s of a 20 s wait shows that the append ended it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto begun = std::chrono::steady_clock::now();
  log->append("t", 0, {LogFixture::rec("k", "v")}, std::nullopt, false);
  auto answer = read_answer();
  ASSERT_TRUE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_GT(answer->size(), 60u);  // carries the record batch
}

TEST_F(ConnectionTest, ProduceRequestsSentTogetherShareACommitAndAnswerInOrder) {
  ASSERT_TRUE(log->create_topic("t", 1));
  session.stream_log = log;
  // Counted before the connection starts, so the difference at the end covers just the commits
  // made by these requests.
  const std::uint64_t before = log->store().stats().generation;
  auto produce = [](std::int32_t corr, std::int32_t index, Bytes batch, std::int16_t acks = 1) {
    return kafka_request(0, 3, corr, "c", KafkaFixture::produce_body(3, "t", {{index, batch}}, acks).buffer());
  };
  // A Produce header with an empty body, which cannot be decoded.
  Bytes unreadable = kafka_request(0, 3, 16, "c", {});
  // All in one write, so that the connection finds them together.
  Bytes all;
  // Offsets follow request order: 11 stores two records at 0 and 1, 12 stores one at 2 but with
  // acks 0 gets no answer, 13 names a missing partition and stores nothing, 14 gets 3 and 17 gets
  // 4. Request 18 comes after the unreadable one and is dropped, so the next offset ends at 5.
  for (const Bytes& f : {produce(11, 0, KafkaFixture::batch_of({{"a", "1"}, {"b", "2"}})),
                         produce(12, 0, KafkaFixture::batch_of({{"c", "3"}}), 0),
                         produce(13, 5, KafkaFixture::batch_of({{"d", "4"}})),
                         produce(14, 0, KafkaFixture::batch_of({{"e", "5"}})), kafka_request(18, 0, 15, "c", {}),
                         produce(17, 0, KafkaFixture::batch_of({{"f", "6"}})), unreadable,
                         produce(18, 0, KafkaFixture::batch_of({{"g", "7"}}))}) {
    for (int i = 0; i < 4; ++i) all.push_back(static_cast<std::uint8_t>(f.size() >> (24 - 8 * i)));
    all.insert(all.end(), f.begin(), f.end());
  }
  start();
  asio::write(client, asio::buffer(all));
  // Correlation id, error code and base offset of each Produce answer (v3: one topic "t").
  auto next = [&]() -> std::optional<std::tuple<std::int32_t, std::int16_t, std::int64_t>> {
    auto b = read_frame();
    if (!b) return std::nullopt;
    KafkaReader r(*b);
    std::int32_t corr = *r.read_i32();
    // ApiVersions answers have another layout, so fixed values stand in and just the place in the
    // order is checked.
    if (corr == 15) return std::tuple{corr, std::int16_t(0), std::int64_t(-1)};
    // Skips the topic count, topic name, partition count and partition index; in version 3 the
    // throttle time comes at the end, not here.
    r.read_i32();
    r.read_string();
    r.read_i32();
    r.read_i32();
    std::int16_t code = *r.read_i16();
    return std::tuple{corr, code, *r.read_i64()};
  };
  using A = std::tuple<std::int32_t, std::int16_t, std::int64_t>;
  EXPECT_EQ(next(), (A{11, 0, 0}));
  EXPECT_EQ(next(), (A{13, 3, -1}));  // unknown partition; the request without answer came between
  EXPECT_EQ(next(), (A{14, 0, 3}));
  EXPECT_EQ(next(), (A{15, 0, -1}));
  EXPECT_EQ(next(), (A{17, 0, 4}));
  EXPECT_EQ(next(), std::nullopt);  // the unreadable request closes; the one after it is not handled
  EXPECT_EQ(log->partition_state("t", 0)->next, 5);
  // The first four requests went in with one commit, the one after ApiVersions with another.
  EXPECT_EQ(log->store().stats().generation, before + 2);
}

TEST_F(ConnectionTest, AFrameLargerThanOneReadIsGathered) {
  ASSERT_TRUE(log->create_topic("t", 1));
  session.stream_log = log;
  start();
  // 307,200 bytes, well past the limit for unauthenticated connections; it is accepted because the
  // session already has a log.
  const std::string big(300 << 10, 'z');
  write_frame(kafka_request(0, 3, 21, "c",
                            KafkaFixture::produce_body(3, "t", {{0, KafkaFixture::batch_of({{"k", big}})}}).buffer()));
  // A small request after the large one shows that reading resumes at the right frame boundary.
  write_frame(kafka_request(18, 0, 22, "c", {}));
  ASSERT_TRUE(read_answer());
  ASSERT_TRUE(read_answer());
  EXPECT_EQ(log->record_at("t", 0, 0).value()->value, bytes(big));
}
