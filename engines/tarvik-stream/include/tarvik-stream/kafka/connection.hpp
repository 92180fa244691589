#pragma once

// One Kafka connection over any Asio byte stream (a TCP socket, a TLS stream, a local socket):
// reads size-prefixed frames one at a time, hands each to the session and carries out its
// outcome. The server accepts the socket, sets it up and calls kafka_connection; how secrets
// are judged and where engine work runs are the hooks' business.

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tarvik-stream/kafka/session.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

inline constexpr std::uint32_t MAX_KAFKA_FRAME = 67'108'864;

using BoundLog = std::pair<std::shared_ptr<StreamLog>, std::string>;

struct KafkaConnectionHooks {
  // Judges the SASL PLAIN secret: the database's log and name, or a failure.
  std::function<boost::asio::awaitable<StreamResult<BoundLog>>(std::string secret)> check_credentials;
  // Runs one request's engine work off the event loop; absent: inline.
  std::function<boost::asio::awaitable<KafkaOutcome>(std::function<KafkaOutcome()>)> run;
};

namespace detail {

// Waits until `wake` is signalled after `seen`, or until `deadline`; true when signalled.
inline boost::asio::awaitable<bool> wait_signal(const std::shared_ptr<Wakeup>& wake, std::uint64_t seen,
                                                std::chrono::steady_clock::time_point deadline) {
  auto exec = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(exec, deadline);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The handle may outlive this wait (and the event loop, when a connection is torn down
  // mid-wait), so its callback does not keep the timer alive.
  std::weak_ptr<boost::asio::steady_timer> weak_timer = timer;
  std::uint64_t token = wake->on_signal(seen, [weak_timer, fired, exec] {
    fired->store(true);
    if (auto t = weak_timer.lock()) boost::asio::post(exec, [t] { t->cancel(); });
  });
  boost::system::error_code ec;
  if (!fired->load()) co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (token) wake->forget(token);
  co_return fired->load();
}

}  // namespace detail

// Ends when the peer closes, a read or write fails, a frame is over MAX_KAFKA_FRAME, or the
// session asks to close. Frames are handled strictly one after another.
template <class Stream>
boost::asio::awaitable<void> kafka_connection(Stream& stream, KafkaSession& session, KafkaConnectionHooks hooks) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  for (;;) {
    std::uint8_t len_bytes[4];
    boost::system::error_code ec;
    co_await asio::async_read(stream, asio::buffer(len_bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::uint32_t len = std::uint32_t(len_bytes[0]) << 24 | std::uint32_t(len_bytes[1]) << 16 |
                        std::uint32_t(len_bytes[2]) << 8 | len_bytes[3];
    if (len > MAX_KAFKA_FRAME) co_return;
    Bytes frame(len);
    if (len) {
      co_await asio::async_read(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    bool deadline_passed = false;
    // A long poll ends by the client's wait at the latest: the deadline is set by the first
    // wait of this frame and kept across wake-ups by appends elsewhere in the database.
    std::optional<Clock::time_point> fetch_deadline;
    for (;;) {
      // Read before handling, so that an append racing with this attempt still wakes its wait.
      std::uint64_t appends_seen = session.stream_log ? session.stream_log->appended()->generation() : 0;
      KafkaOutcome out;
      if (hooks.run) {
        // The awaitable is made outside the co_await: g++ 12 mishandles temporaries inside one.
        auto work = [&] { return handle_kafka_request(session, frame, deadline_passed); };
        auto pending = hooks.run(work);
        out = co_await std::move(pending);
      } else
        out = handle_kafka_request(session, frame, deadline_passed);
      if (auto* r = std::get_if<outcome::Respond>(&out)) {
        co_await asio::async_write(stream, asio::buffer(r->frame), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        break;
      }
      if (std::holds_alternative<outcome::NoResponse>(out)) break;
      if (std::holds_alternative<outcome::Close>(out)) co_return;
      if (auto* a = std::get_if<outcome::Authenticate>(&out)) {
        StreamResult<BoundLog> bound = std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED));
        if (hooks.check_credentials) {
          auto pending = hooks.check_credentials(a->secret);
          bound = co_await std::move(pending);
        }
        Bytes answer = session.finish_authentication(std::move(bound), a->correlation_id, a->api_version);
        co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        break;
      }
      if (auto* g = std::get_if<outcome::AwaitGroup>(&out)) {
        auto wake = std::move(g->wake);
        std::uint64_t seen = g->seen;
        co_await detail::wait_signal(wake, seen, Clock::now() + std::chrono::seconds(60));
        continue;
      }
      if (auto* w = std::get_if<outcome::AwaitRecords>(&out)) {
        if (!session.stream_log) co_return;
        auto wake = session.stream_log->appended();
        std::uint64_t seen = appends_seen;
        auto allowed = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(w->wait),
                                                 std::chrono::seconds(30));
        if (!fetch_deadline) fetch_deadline = Clock::now() + allowed;
        bool woken = Clock::now() < *fetch_deadline && co_await detail::wait_signal(wake, seen, *fetch_deadline);
        if (!woken) deadline_passed = true;
        continue;
      }
    }
  }
}

}  // namespace tarvik::stream
