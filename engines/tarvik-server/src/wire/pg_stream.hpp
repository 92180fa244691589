#pragma once

// The byte stream under a PostgreSQL session, plain or TLS, behind one interface so that the
// session is written once for both, and the reader that cuts it into messages.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "tarvik-server/wire/frontend.hpp"

namespace tarvik::server {

namespace asio = boost::asio;

class PgStream {
 public:
  virtual ~PgStream() = default;
  // Appends what arrives (at least one byte unless an error is returned); eof is asio's eof.
  virtual asio::awaitable<boost::system::error_code> read_some(std::string& into) = 0;
  virtual asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) = 0;
  // Writes what the socket takes at once, from any thread, without waiting, and cuts it off
  // `bytes`; the rest is left for write_all. Only while no other operation runs on the stream.
  // A stream that cannot write outside its own strand takes nothing.
  virtual boost::system::error_code write_now(std::string& bytes) = 0;
  // Waits at most `wait` for bytes, from any thread and without the io_context, and appends
  // what has arrived: nothing came (would_block), eof, another error, or bytes were appended.
  // Only while no other operation runs on the stream. A stream that cannot read outside its own
  // strand answers operation_not_supported at once.
  virtual boost::system::error_code read_now(std::string& into, std::chrono::microseconds wait) = 0;
  // Takes the socket out of its io_context's watch while a blocking thread serves the
  // connection on its own with write_now and read_now, so that each message of the client does
  // not wake the I/O thread as well; attach gives it back before the connection returns to its
  // I/O thread. False when the stream cannot be detached. Only while no other operation runs.
  virtual bool detach() { return false; }
  virtual void attach() {}
  // Cancels a pending read_some or write_all; called from the connection's own strand only.
  virtual void cancel() = 0;
  virtual asio::ip::tcp::socket& socket() = 0;
};

class PlainPgStream final : public PgStream {
 public:
  explicit PlainPgStream(asio::ip::tcp::socket& s) : s_(s) {}
  asio::awaitable<boost::system::error_code> read_some(std::string& into) override;
  asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override;
  boost::system::error_code write_now(std::string& bytes) override;
  boost::system::error_code read_now(std::string& into, std::chrono::microseconds wait) override;
  bool detach() override;
  void attach() override;
  void cancel() override;
  asio::ip::tcp::socket& socket() override { return s_; }

 private:
  asio::ip::tcp::socket& s_;
  int detached_ = -1;  // the descriptor while detached
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
};

class TlsPgStream final : public PgStream {
 public:
  explicit TlsPgStream(asio::ssl::stream<asio::ip::tcp::socket&>& s) : s_(s) {}
  asio::awaitable<boost::system::error_code> read_some(std::string& into) override;
  asio::awaitable<boost::system::error_code> write_all(std::string_view bytes) override;
  // The TLS state belongs to the strand: everything goes through write_all.
  boost::system::error_code write_now(std::string&) override { return {}; }
  boost::system::error_code read_now(std::string&, std::chrono::microseconds) override {
    return asio::error::operation_not_supported;
  }
  void cancel() override;
  asio::ip::tcp::socket& socket() override { return s_.next_layer(); }

 private:
  asio::ssl::stream<asio::ip::tcp::socket&>& s_;
};

// Buffered input of one connection. Bytes read past a message stay for the next one, which
// matters: clients pipeline whole Parse/Bind/Execute/Sync groups in one segment.
class PgMessageReader {
 public:
  explicit PgMessageReader(PgStream& s) : stream_(&s) {}
  // The TLS hand-over: from now on bytes come from the new stream. Nothing may be buffered
  // then (a client that sent bytes after its SSLRequest is refused by the caller).
  void switch_stream(PgStream& s) { stream_ = &s; }
  bool has_buffered() const { return start_ < buf_.size(); }
  // Whether a whole message is already buffered, so that an answer may wait for the next one.
  bool has_whole_message() const;
  // The next message if it is whole in the buffer, without reading; from any thread while no
  // read runs.
  WireResult<std::optional<FrontendMessage>> take_buffered();

  // The next message; nothing at a clean end of stream between messages.
  asio::awaitable<WireResult<std::optional<FrontendMessage>>> next(Framing framing);

  enum class Wait : std::uint8_t { Ready, TimedOut, Closed };
  // Waits until a whole message (or bytes that cannot begin one) is buffered, for at most
  // `limit` in all: a client that stops halfway through a message runs out of time as one that
  // sends nothing does. Closed at the end of the stream, on an error, or when the read is
  // cancelled from elsewhere.
  asio::awaitable<Wait> wait_for_message(std::chrono::steady_clock::duration limit);
  // The same wait on the calling thread, outside the io_context (PgStream::read_now): Ready
  // once more bytes are buffered, TimedOut when none came or the stream cannot be read so,
  // Closed at the end of the stream or on an error, which the next read reports.
  Wait read_now(std::chrono::microseconds limit);

 private:
  static constexpr std::size_t kTakeOverBody = 1024 * 1024;  // a body this large keeps its buffer
  void compact();
  FrontendMessage cut(const MessageExtent& e);
  void make_room(const MessageExtent& e);

  PgStream* stream_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
  std::optional<boost::system::error_code> failed_;
};

}  // namespace tarvik::server
