/*
 * Moves bytes between a client's socket and a message buffer, and cuts that buffer into protocol
 * messages. The streams append to the reader's buffer; the reader tracks how much of it is
 * consumed and asks for more only when no whole message is left. The plain stream can also leave
 * its io_context, so that a blocking thread reads and writes the descriptor directly until attach.
 * End of stream and read errors stay recorded in the reader once seen.
 */
#include "wire/pg_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/socket_wait.hpp"

namespace tarvik::server {

namespace {

// Errors come back as values beside the byte count, so a failed read or write does not throw.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;

// Grows the buffer by a chunk, reads into the new tail and trims to what arrived: with 100 bytes
// held and 40 received, the size goes from 100 to 16484 and then to 140.
template <class S>
asio::awaitable<boost::system::error_code> read_into(S& s, std::string& into) {
  const std::size_t old = into.size();
  into.resize(old + kReadChunk);
  auto [ec, n] = co_await s.async_read_some(asio::buffer(into.data() + old, kReadChunk), use_nothrow);
  into.resize(old + n);
  // A read of nothing without an error counts as the end, so the callers' loops cannot spin on it.
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

template <class S>
asio::awaitable<boost::system::error_code> write_to(S& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
  (void)n;
  co_return ec;
}

}  // namespace

asio::awaitable<boost::system::error_code> PlainPgStream::read_some(std::string& into) {
  return read_into(s_, into);
}
asio::awaitable<boost::system::error_code> PlainPgStream::write_all(std::string_view bytes) {
  return write_to(s_, bytes);
}
boost::system::error_code PlainPgStream::write_now(std::string& bytes) {
  boost::system::error_code ec;
  std::size_t done = 0;
  if (detached_ >= 0) {
    if (!send_without_waiting(detached_, bytes)) ec = {errno, boost::system::system_category()};
    return ec;
  }
  // Outside non-blocking mode write_some would wait for room in the socket.
  if (!s_.non_blocking()) s_.non_blocking(true, ec);
  while (!ec && done < bytes.size()) done += s_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
  // If the socket takes 6 of 10 bytes, the last 4 stay in the string and a full socket is reported
  // as success.
  bytes.erase(0, done);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return ec;
}
boost::system::error_code PlainPgStream::read_now(std::string& into, std::chrono::microseconds wait) {
  const int fd = detached_ >= 0 ? detached_ : s_.native_handle();
  const std::size_t old = into.size();
  into.resize(old + kReadChunk);
  std::size_t got = 0;
  const SocketWait waited = wait_for_bytes(fd, wait, into.data() + old, kReadChunk, got);
  // Saved at once, because later calls may overwrite errno.
  const int failure = errno;
  into.resize(old + got);
  switch (waited) {
    case SocketWait::bytes: return {};
    case SocketWait::quiet: return asio::error::would_block;
    case SocketWait::closed: return asio::error::eof;
    case SocketWait::failed: break;
  }
  return {failure, boost::system::system_category()};
}
bool PlainPgStream::detach() {
  if (detached_ >= 0) return true;
  boost::system::error_code ec;
  // Read before the release, since attach needs the protocol and a released socket can no longer
  // tell it.
  const auto protocol = s_.local_endpoint(ec).protocol();
  if (ec) return false;
  const int fd = s_.release(ec);
  if (ec || fd < 0) return false;
  detached_ = fd;
  protocol_ = protocol;
  return true;
}
void PlainPgStream::attach() {
  if (detached_ < 0) return;
  boost::system::error_code ec;
  s_.assign(protocol_, detached_, ec);
  // A socket that cannot be watched again stays closed: the connection ends at its next read.
  if (ec) ::close(detached_);
  // Cleared in both cases: the descriptor now belongs to the socket again or has been closed.
  detached_ = -1;
}
void PlainPgStream::cancel() {
  boost::system::error_code ec;
  s_.cancel(ec);
}

asio::awaitable<boost::system::error_code> TlsPgStream::read_some(std::string& into) {
  auto ec = co_await read_into(s_, into);
  // A peer that closes without close_notify has still ended the stream between messages.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return ec;
}
asio::awaitable<boost::system::error_code> TlsPgStream::write_all(std::string_view bytes) {
  return write_to(s_, bytes);
}
void TlsPgStream::cancel() {
  boost::system::error_code ec;
  // The TLS stream has no cancel of its own, so the TCP socket beneath it is cancelled.
  s_.next_layer().cancel(ec);
}

// Drops consumed bytes only when that is cheap: with 110 KiB consumed of 200, the 90 KiB left move
// to the front; with 90 KiB consumed nothing moves. An erase thus moves fewer bytes than it frees.
void PgMessageReader::compact() {
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 64 * 1024 && start_ * 2 > buf_.size()) {
    buf_.erase(0, start_);
    start_ = 0;
  }
}

bool PgMessageReader::has_whole_message() const {
  auto e = pg_message_extent(std::string_view(buf_).substr(start_), Framing::Typed, false);
  return !e || (e->has_value() && (*e)->whole);  // a framing error shows at the next read
}

// Needs a whole message at start_. With start_ 10, a head of 5 and a body of 20, the body is bytes
// 15 to 34 and start_ becomes 35.
FrontendMessage PgMessageReader::cut(const MessageExtent& e) {
  FrontendMessage m;
  m.type = e.type;
  const std::size_t end = start_ + e.head + e.body;
  if (e.body >= kTakeOverBody) {
    // A large body keeps the buffer it arrived in: the few bytes after it move out instead.
    std::string rest = buf_.substr(end);
    m.body = std::move(buf_);
    // The tail goes first, because end counts from the front of the buffer as it was before the
    // erase.
    m.body.resize(end);
    m.body.erase(0, start_ + e.head);
    buf_ = std::move(rest);
    start_ = 0;
  } else {
    m.body.assign(buf_, start_ + e.head, e.body);
    start_ = end;
  }
  compact();
  return m;
}

void PgMessageReader::make_room(const MessageExtent& e) {
  // The whole message gets its room before its bytes arrive, so that the buffer never grows by
  // copying what it holds (which would hold a large query twice); announced lengths are only
  // believed after login.
  if (e.body < kTakeOverBody) return;
  compact();
  // The extra 16 KiB match the chunk that read_into adds before each read; without them the last
  // read of the message could still reallocate.
  buf_.reserve(start_ + e.head + e.body + 16 * 1024);
}

WireResult<std::optional<FrontendMessage>> PgMessageReader::take_buffered() {
  auto extent = pg_message_extent(std::string_view(buf_).substr(start_), Framing::Typed, false);
  if (!extent) return std::unexpected(extent.error());
  if (!*extent || !(*extent)->whole) return std::optional<FrontendMessage>{};
  return std::optional<FrontendMessage>(cut(**extent));
}

// Buffered messages are handed out before a recorded end or error is reported. The end of the
// stream is passed to the framing check, which sees the leftover bytes again before the end counts
// as clean.
asio::awaitable<WireResult<std::optional<FrontendMessage>>> PgMessageReader::next(Framing framing) {
  for (;;) {
    auto extent = pg_message_extent(std::string_view(buf_).substr(start_), framing, eof_);
    if (!extent) co_return std::unexpected(extent.error());
    if (*extent && (*extent)->whole) co_return std::optional<FrontendMessage>(cut(**extent));
    if (eof_) co_return std::optional<FrontendMessage>{};
    if (failed_) co_return std::unexpected(WireError{failed_->message()});
    compact();
    if (*extent && framing == Framing::Typed) make_room(**extent);
    auto ec = co_await stream_->read_some(buf_);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      failed_ = ec;
    }
  }
}

asio::awaitable<PgMessageReader::Wait> PgMessageReader::wait_for_message(std::chrono::steady_clock::duration limit) {
  if (has_whole_message()) co_return Wait::Ready;
  if (eof_ || failed_) co_return Wait::Closed;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  // Shared with the timer's handler, which can still run after this coroutine has finished.
  auto fired = std::make_shared<bool>(false);
  timer->expires_after(limit);
  // The timer and the reads run on the connection's strand, so cancelling cannot race a read.
  timer->async_wait([fired, stream = stream_](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    stream->cancel();
  });
  bool cancelled = false;
  while (!has_whole_message() && !*fired) {
    compact();
    auto extent = pg_message_extent(std::string_view(buf_).substr(start_), Framing::Typed, false);
    if (extent && *extent) make_room(**extent);
    auto ec = co_await stream_->read_some(buf_);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec == asio::error::operation_aborted) {
      // An aborted read is either this timer's doing or a cancel from elsewhere. Neither is
      // recorded as a failure, so the reader can go on after a timeout.
      cancelled = !*fired;
    } else if (ec) {
      failed_ = ec;
    }
    if (eof_ || failed_ || cancelled) break;
  }
  timer->cancel();
  // Checked before the timer's flag, so a message completed just as the time ran out still counts.
  if (has_whole_message()) co_return Wait::Ready;
  co_return *fired && !eof_ && !failed_ ? Wait::TimedOut : Wait::Closed;
}

PgMessageReader::Wait PgMessageReader::read_now(std::chrono::microseconds limit) {
  if (eof_ || failed_) return Wait::Closed;
  compact();
  // Measured after compacting, which can shrink the buffer and would otherwise hide newly arrived
  // bytes.
  const std::size_t before = buf_.size();
  auto ec = stream_->read_now(buf_, limit);
  if (ec == asio::error::eof) {
    eof_ = true;
  } else if (ec && ec != asio::error::would_block && ec != asio::error::operation_not_supported) {
    // Only lasting errors are recorded; a quiet socket or a stream that cannot be read this way
    // must not close the reader.
    failed_ = ec;
  }
  // Ready means more bytes, not a whole message, and it wins over an end or error seen in the same
  // call.
  if (buf_.size() > before) return Wait::Ready;
  return eof_ || failed_ ? Wait::Closed : Wait::TimedOut;
}

}  // namespace tarvik::server
