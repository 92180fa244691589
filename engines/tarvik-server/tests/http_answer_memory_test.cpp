#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "h2_client.hpp"
#include "http/http.hpp"
#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik::server;
using namespace std::chrono_literals;

// Whether a statement could hold this much now.
bool statement_could_hold(std::size_t bytes) {
  tarvik::core::StatementMemoryScope scope;
  tarvik::core::MemoryCharge charge;
  return charge.add(bytes).has_value();
}

// Whether a statement fits again once an answer is out; the server lets its charge go just
// after the last byte leaves.
bool fits_again(std::size_t bytes) {
  for (int tries = 0; tries < 100; ++tries) {
    if (statement_could_hold(bytes)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// An answer a client has not read yet is still in the server's memory, and counts against the
// memory all statements share until it is out: a statement that would fit alone is refused
// while a slow client holds a large answer, and fits again once the answer is read. Over
// HTTP/1.1 and over HTTP/2, where the client's window holds the answer back.
TEST(HttpAnswerMemory, AnAnswerOnItsWayToAClientCountsInTheSharedMemoryLimit) {
  struct Limits {
    std::size_t per_statement = tarvik::core::statement_memory_limit();
    std::size_t all = tarvik::core::all_statements_memory_limit();
    ~Limits() { tarvik::core::set_statement_memory_limits(per_statement, all); }
  } restored;
  tarvik::core::set_statement_memory_limits(std::size_t{8} << 20, std::size_t{12} << 20);
  const std::size_t statement = std::size_t{6} << 20;
  ASSERT_TRUE(statement_could_hold(statement));

  const std::string big(std::size_t{8} << 20, 'x');
  Router router;
  router.add("/big", http::verb::get,
             [&big](Request&) -> asio::awaitable<Reply> { co_return text_reply(http::status::ok, big); });
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  Service service = [&router](Request& req) { return router.dispatch(req); };
  auto server = std::make_shared<HttpServer>(io, std::move(acceptor), service, router);
  asio::co_spawn(io, server->run(), asio::detached);
  std::thread runner([&io] { io.run(); });

  {
    SCOPED_TRACE("HTTP/1.1");
    const int fd = tarvik_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A small receive buffer, so that the socket buffers cannot take the whole answer at once.
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request = "GET /big HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The head has come: the answer is made and on its way.
    char buf[65536];
    std::size_t got = 0;
    ssize_t n = ::recv(fd, buf, 16, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
    EXPECT_FALSE(statement_could_hold(statement));
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<std::size_t>(n);
    ::close(fd);
    EXPECT_GT(got, big.size());
    EXPECT_TRUE(fits_again(statement));
  }
  {
    SCOPED_TRACE("HTTP/2");
    tarvik_test::H2Client h2(port, false, 65535);
    ASSERT_TRUE(h2.connected());
    const auto id = h2.open({{":method", "GET"}, {":path", "/big"}});
    h2.end(id);
    ASSERT_TRUE(h2.pump_until([&] { return h2.seen(id).status != 0; }));
    EXPECT_FALSE(statement_could_hold(statement));
    ASSERT_TRUE(h2.pump_until([&] { return h2.seen(id).ended; }, 60s));
    EXPECT_EQ(h2.seen(id).data.size(), big.size());
    EXPECT_TRUE(fits_again(statement));
  }

  server->stop(0s);
  io.stop();
  runner.join();
}

}  // namespace
