#pragma once

// An HTTP/2 client of the tests' own over libnghttp2, with prior knowledge over plain TCP or
// by ALPN over TLS: it opens streams whose bodies it sends piece by piece, resets them, drops
// the connection, and records what the server answered on each. Also the client's side of
// WebSocket frames, for WebSockets over extended CONNECT.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

namespace tarvik_test {

class H2Client {
 public:
  struct Seen {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string data;
    bool ended = false;                  // the server's END_STREAM
    std::optional<std::uint32_t> reset;  // the server's RST_STREAM
    bool closed = false;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `tls`: over TLS, offering "h2" by ALPN. `window`: the client's stream window.
  H2Client(unsigned short port, bool tls, std::uint32_t window = 1 << 20);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The server's SETTINGS, once they came (pump first).
  std::optional<std::uint32_t> setting(nghttp2_settings_id id) const;

  // A request with the pseudo-headers given; its body is what send() queues, until end().
  std::int32_t open(const Headers& headers);
  void send(std::int32_t id, std::string bytes);
  // Ends the body; with trailers, in a HEADERS frame of their own after it.
  void end(std::int32_t id, Headers trailers = {});
  void reset(std::int32_t id);
  // One whole request, with the key as its bearer credential when there is one.
  Seen request(const std::string& method, const std::string& path, const std::string& key,
               const std::string& body = {});
  // Closes the connection at once.
  void drop();

  // Exchanges frames until `done` holds, the connection ends or the time passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  const Seen& seen(std::int32_t id) { return streams_[id].seen; }

 private:
  struct Out {
    Seen seen;
    std::string pending;
    bool ending = false;
    Headers trailers;
  };
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user);
  bool flush();
  void resume(std::int32_t id);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* ng_ = nullptr;
  std::map<std::int32_t, Out> streams_;
  std::map<nghttp2_settings_id, std::uint32_t> settings_;
  std::string authority_, scheme_;
};

// A client's WebSocket frame: masked, final.
std::string ws_frame(std::uint8_t opcode, const std::string& payload);
inline constexpr std::uint8_t ws_text = 1, ws_close = 8;
// The server's frames in the bytes, in order, as (opcode, payload); a partial frame at the end
// is left out.
std::vector<std::pair<std::uint8_t, std::string>> ws_frames(const std::string& bytes);

}  // namespace tarvik_test
