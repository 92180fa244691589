#pragma once

// One Kafka connection over any Asio byte stream (a TCP socket, a TLS stream, a local socket):
// reads size-prefixed frames, hands each to the session and carries out its outcome. The server accepts the socket, sets it up and calls kafka_connection; how secrets
// are judged and where engine work runs are the hooks' business.

#include <boost/asio.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tarvik-stream/kafka/session.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

inline constexpr std::uint32_t MAX_KAFKA_FRAME = 67'108'864;
// Before a connection has authenticated it may send only the small requests that lead there
// (ApiVersions, SaslHandshake, SaslAuthenticate): a stranger's length prefix must not reserve
// memory.
inline constexpr std::uint32_t MAX_UNAUTHENTICATED_KAFKA_FRAME = 65'536;

using BoundLog = std::pair<std::shared_ptr<StreamLog>, std::string>;

struct KafkaConnectionHooks {
  // Judges the SASL PLAIN secret: the database's log and name, or a failure.
  std::function<boost::asio::awaitable<StreamResult<BoundLog>>(std::string user, std::string secret)> check_credentials;
  // Runs one request's engine work off the event loop; absent: inline.
  std::function<boost::asio::awaitable<KafkaOutcome>(std::function<KafkaOutcome()>)> run;
  // Told why a login ended the connection without an answer; absent: nothing is said.
  std::function<void(const std::string& reason)> refused;
  // Asked before each request of a connection that has logged in whether its login is to be
  // looked at again (cheap, on the event loop), and then whether it still holds: false when its
  // key was revoked, which closes the connection unanswered, as a failed login does. Absent: a
  // login holds for as long as the connection.
  std::function<bool()> login_look_due;
  std::function<boost::asio::awaitable<bool>()> still_logged_in;
  // For a connection that has logged in and waits (a fetch for records, a join or sync for its
  // group): when its login is to be looked at next at the latest, and a watch that calls the
  // wake it is given (from any thread) when the login is to be looked at sooner, for as long as
  // the handle it gives lives. The wait ends then, and the login is looked at before the
  // request goes on, so that a revoked key's connection ends then instead of taking what comes.
  // Absent: the login is looked at before each request and when a wait ends.
  std::function<std::chrono::steady_clock::time_point()> next_login_look;
  std::function<std::shared_ptr<void>(std::function<void()> wake)> watch_access;
};

namespace detail {

// Waits until `wake` is signalled after `seen`, or until `deadline`, or (with hooks) until the
// login is to be looked at; true when `wake` was signalled.
inline boost::asio::awaitable<bool> wait_signal(const std::shared_ptr<Wakeup>& wake, std::uint64_t seen,
                                                std::chrono::steady_clock::time_point deadline,
                                                const KafkaConnectionHooks* hooks = nullptr) {
  auto exec = co_await boost::asio::this_coro::executor;
  if (hooks && hooks->next_login_look) deadline = std::min(deadline, hooks->next_login_look());
  auto timer = std::make_shared<boost::asio::steady_timer>(exec, deadline);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The handle may outlive this wait (and the event loop, when a connection is torn down
  // mid-wait), so its callback does not keep the timer alive.
  std::weak_ptr<boost::asio::steady_timer> weak_timer = timer;
  std::uint64_t token = wake->on_signal(seen, [weak_timer, fired, exec] {
    fired->store(true);
    if (auto t = weak_timer.lock()) boost::asio::post(exec, [t] { t->cancel(); });
  });
  std::shared_ptr<void> look;
  if (hooks && hooks->watch_access)
    look = hooks->watch_access([weak_timer, exec] {
      if (auto t = weak_timer.lock()) boost::asio::post(exec, [t] { t->cancel(); });
    });
  boost::system::error_code ec;
  if (!fired->load()) co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  look.reset();
  if (token) wake->forget(token);
  co_return fired->load();
}

// Whether the login of a connection that has logged in no longer holds, looked at when due.
// When it does not, the connection ends, and the group members it joined or kept up leave
// their groups with it: the others rebalance now instead of waiting for them (in a round, for
// a share) or for their sessions to lapse.
inline boost::asio::awaitable<bool> login_lost(const KafkaSession& session, const KafkaConnectionHooks& hooks) {
  if (!session.stream_log || !hooks.login_look_due || !hooks.still_logged_in || !hooks.login_look_due()) co_return false;
  auto holds = hooks.still_logged_in();
  const bool held = co_await std::move(holds);
  if (held) co_return false;
  if (hooks.refused) hooks.refused("the key of the connection's login was revoked");
  for (const auto& [group_id, member_id] : session.group_members)
    session.stream_log->coordinator().drop_member(group_id, member_id);
  co_return true;
}

// The bytes read from a connection and not handled yet: whole frames are taken from the front,
// and a read asks for as much as the peer has sent, so that requests sent one after another
// are found together.
class FrameBuffer {
 public:
  // A connection starts with a small room, which grows while reads fill it, since then the
  // peer is sending more than one read takes.
  static constexpr std::size_t kFirstChunk = 64u << 10;
  static constexpr std::size_t kReadChunk = 1u << 20;

  // The size prefix of the frame at the front, once its four bytes are here.
  std::optional<std::uint32_t> front_length() const {
    if (end_ - begin_ < 4) return std::nullopt;
    const std::uint8_t* p = data_.data() + begin_;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }
  bool has_frame() const {
    auto len = front_length();
    return len && end_ - begin_ - 4 >= *len;
  }
  // The frame at the front (without its prefix); has_frame() must hold. The view lasts until
  // the next room().
  ByteView peek() const { return ByteView(data_.data() + begin_ + 4, *front_length()); }
  ByteView take() {
    ByteView f = peek();
    begin_ += 4 + f.size();
    return f;
  }
  // Bytes still missing for the frame at the front (or its prefix).
  std::size_t missing() const {
    auto len = front_length();
    std::size_t have = end_ - begin_;
    return len ? 4 + static_cast<std::size_t>(*len) - have : 4 - have;
  }
  // Room for the next read, at least `need` bytes; moves the unhandled bytes to the front.
  std::span<std::uint8_t> room(std::size_t need) {
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    std::size_t want = std::max(end_ + need, chunk_);
    // A rare huge frame does not keep its room afterwards.
    if (data_.size() > 4 * kReadChunk && want <= kReadChunk && end_ <= kReadChunk) {
      data_.resize(kReadChunk);
      data_.shrink_to_fit();
    }
    if (data_.size() < want) data_.resize(want);
    return std::span<std::uint8_t>(data_.data() + end_, data_.size() - end_);
  }
  void filled(std::size_t n) {
    end_ += n;
    if (end_ == data_.size() && chunk_ < kReadChunk) chunk_ *= 2;
  }

 private:
  Bytes data_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t chunk_ = kFirstChunk;
};

// Produce requests handled together at most.
inline constexpr std::size_t kProduceGroupLimit = 16;

}  // namespace detail

// Ends when the peer closes, a read or write fails, a frame is over MAX_KAFKA_FRAME (or, before
// authentication, over MAX_UNAUTHENTICATED_KAFKA_FRAME), or the session asks to close. Frames are handled one after another and answered in order; only
// Produce requests that arrived together are handled as one.
template <class Stream>
boost::asio::awaitable<void> kafka_connection(Stream& stream, KafkaSession& session, KafkaConnectionHooks hooks) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  detail::FrameBuffer in;
  for (;;) {
    boost::system::error_code ec;
    while (!in.has_frame()) {
      const std::uint32_t bound = session.stream_log ? MAX_KAFKA_FRAME : MAX_UNAUTHENTICATED_KAFKA_FRAME;
      if (auto len = in.front_length(); len && *len > bound) co_return;
      // The room grows with what arrives, not with what the prefix announces.
      auto room = in.room(std::min(in.missing(), detail::FrameBuffer::kReadChunk));
      std::size_t n = co_await stream.async_read_some(asio::buffer(room.data(), room.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      in.filled(n);
    }
    ByteView frame = in.take();
    {
      auto lost = detail::login_lost(session, hooks);
      const bool gone = co_await std::move(lost);
      if (gone) co_return;
    }
    // Produce requests that are already here behind this one are handled with it, so that
    // their appends share commits; the answers still go out one per request, in order.
    if (joins_produce_group(session, frame) && in.has_frame() && joins_produce_group(session, in.peek())) {
      std::vector<ByteView> group{frame};
      while (group.size() < detail::kProduceGroupLimit && in.has_frame() && joins_produce_group(session, in.peek()))
        group.push_back(in.take());
      std::vector<KafkaOutcome> outs;
      auto work = [&]() -> KafkaOutcome {
        outs = handle_produce_together(session, group);
        return outcome::NoResponse{};
      };
      if (hooks.run) {
        auto pending = hooks.run(work);
        co_await std::move(pending);
      } else
        work();
      std::vector<asio::const_buffer> answers;
      bool close = false;
      for (const auto& o : outs) {
        if (auto* r = std::get_if<outcome::Respond>(&o)) answers.push_back(asio::buffer(r->frame));
        close = close || std::holds_alternative<outcome::Close>(o);
      }
      if (!answers.empty()) {
        co_await asio::async_write(stream, answers, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (close) co_return;
      continue;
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
      if (auto* c = std::get_if<outcome::Close>(&out)) {
        if (!c->reason.empty() && hooks.refused) hooks.refused(c->reason);
        co_return;
      }
      if (auto* a = std::get_if<outcome::Authenticate>(&out)) {
        StreamResult<BoundLog> bound = std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED));
        if (hooks.check_credentials) {
          auto pending = hooks.check_credentials(a->user, a->secret);
          bound = co_await std::move(pending);
        }
        Bytes answer;
        if (a->bare_token) {
          auto token = session.finish_token_authentication(std::move(bound));
          if (!token) {
            if (hooks.refused) hooks.refused(KAFKA_LOGIN_REFUSED);
            co_return;
          }
          answer = std::move(*token);
        } else
          answer = session.finish_authentication(std::move(bound), a->correlation_id, a->api_version);
        co_await asio::async_write(stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        break;
      }
      if (auto* g = std::get_if<outcome::AwaitGroup>(&out)) {
        auto wake = std::move(g->wake);
        std::uint64_t seen = g->seen;
        // A wait that ends for the login's look alone goes on waiting once the login holds: the
        // group request runs again only when the group has moved or the wait is over.
        const auto until = Clock::now() + std::chrono::seconds(60);
        bool moved = false;
        while (!moved && Clock::now() < until) {
          auto waited = detail::wait_signal(wake, seen, until, &hooks);
          moved = co_await std::move(waited);
          auto lost = detail::login_lost(session, hooks);
          const bool gone = co_await std::move(lost);
          if (gone) co_return;
        }
        continue;
      }
      if (auto* w = std::get_if<outcome::AwaitRecords>(&out)) {
        if (!session.stream_log) co_return;
        auto wake = session.stream_log->appended();
        std::uint64_t seen = appends_seen;
        auto allowed = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(w->wait),
                                                 std::chrono::seconds(30));
        if (!fetch_deadline) fetch_deadline = Clock::now() + allowed;
        // A wait that ends for the login's look alone goes on waiting once the login holds.
        bool appended = false;
        while (!appended && Clock::now() < *fetch_deadline) {
          auto waited = detail::wait_signal(wake, seen, *fetch_deadline, &hooks);
          appended = co_await std::move(waited);
          auto lost = detail::login_lost(session, hooks);
          const bool gone = co_await std::move(lost);
          if (gone) co_return;
        }
        if (!appended) deadline_passed = true;
        continue;
      }
    }
  }
}

}  // namespace tarvik::stream
