#pragma once

// One HTTP/2 stream taken over by a handler (a WebSocket opened by an extended CONNECT), seen
// as a byte stream in both directions: a read takes what the client's DATA frames carried, a
// write becomes DATA frames of the stream. Both follow the stream's flow control: what is
// read gives its window back to the client, and a write completes once the session has taken
// its bytes into frames, so a slow client holds the writer back. A reset of the stream or the
// end of the connection fails what is in flight; the client's END_STREAM reads as the end.

#include <cstddef>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace tarvik::server {

class H2Tunnel {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Done = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  explicit H2Tunnel(executor_type ex) : ex_(std::move(ex)) {}
  virtual ~H2Tunnel() = default;
  H2Tunnel(const H2Tunnel&) = delete;
  H2Tunnel& operator=(const H2Tunnel&) = delete;

  executor_type get_executor() const noexcept { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          start_read(std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(b),
                                                             boost::asio::buffer_sequence_end(b)),
                     std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          start_write(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(b),
                                                            boost::asio::buffer_sequence_end(b)),
                      std::move(handler));
        },
        token, buffers);
  }

  // Ends the stream from this side (END_STREAM once what was written has gone out).
  virtual void finish() = 0;
  // Resets the stream; what is in flight fails.
  virtual void reset() = 0;
  // While set, writes are dropped unsent (the answer of a handshake the stream does not need).
  virtual void drop_writes(bool drop) = 0;

 protected:
  virtual void start_read(std::vector<boost::asio::mutable_buffer> buffers, Done done) = 0;
  virtual void start_write(std::vector<boost::asio::const_buffer> buffers, Done done) = 0;

 private:
  executor_type ex_;
};

// What the WebSocket layer calls to end the tunnel: the close handshake done, or a timeout.
void teardown(boost::beast::role_type, H2Tunnel& tunnel, boost::system::error_code& ec);
void beast_close_socket(H2Tunnel& tunnel);

template <class Handler>
void async_teardown(boost::beast::role_type, H2Tunnel& tunnel, Handler&& handler) {
  tunnel.finish();
  boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
      [&tunnel](auto h) {
        boost::asio::post(tunnel.get_executor(), boost::asio::append(std::move(h), boost::system::error_code{}));
      },
      handler);
}

}  // namespace tarvik::server
