/*
 * Drives an nghttp2 client session over a loopback socket, plain or TLS, and builds and parses
 * WebSocket frames. Opening, sending, ending and resetting streams just queue work in the session;
 * bytes move when pump_until runs, which writes through flush and feeds what arrives back to
 * nghttp2. The callbacks set in the constructor then record the answer in streams_, keyed by
 * stream id, where read_body also finds the body still to send. The session exists once the
 * constructor has got through its connection setup, so check connected() before opening streams.
 */
#include "h2_client.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

std::string text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

H2Client::H2Client(unsigned short port, bool tls, std::uint32_t window)
    : authority_("127.0.0.1:" + std::to_string(port)), scheme_(tls ? "https" : "http") {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // ALPN's wire form puts a length byte before each protocol name, hence 2 and then "h2".
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, alpn, sizeof alpn);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const unsigned char* chosen = nullptr;
    unsigned int chosen_len = 0;
    if (SSL_connect(ssl_) == 1) SSL_get0_alpn_selected(ssl_, &chosen, &chosen_len);
    // After a failed handshake chosen_len is still 0, so the memcmp is not reached with a null
    // pointer.
    if (chosen_len != 2 || std::memcmp(chosen, "h2", 2) != 0) {
      drop();
      return;
    }
  }
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
             const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto& seen = static_cast<H2Client*>(user)->streams_[f->hd.stream_id].seen;
        if (text(name, namelen) == ":status")
          seen.status = std::stoi(text(value, valuelen));
        else
          seen.headers[text(name, namelen)] = text(value, valuelen);
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
        static_cast<H2Client*>(user)->streams_[id].seen.data.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<H2Client*>(user);
    // An acknowledgement of our own SETTINGS carries no entries, so it is passed over.
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      for (std::size_t i = 0; i < f->settings.niv; ++i)
        c->settings_[static_cast<nghttp2_settings_id>(f->settings.iv[i].settings_id)] = f->settings.iv[i].value;
      return 0;
    }
    if (f->hd.stream_id == 0) return 0;
    auto& seen = c->streams_[f->hd.stream_id].seen;
    // END_STREAM may arrive on a HEADERS or a DATA frame, so the flag is tested whatever the type;
    // RST_STREAM has no such flag and is handled first.
    if (f->hd.type == NGHTTP2_RST_STREAM)
      seen.reset = f->rst_stream.error_code;
    else if (f->hd.flags & NGHTTP2_FLAG_END_STREAM)
      seen.ended = true;
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    static_cast<H2Client*>(user)->streams_[id].seen.closed = true;
    return 0;
  });
  // The session copies the callbacks, so they can be deleted right after; it keeps this as the
  // user pointer, which a copied or moved client would leave dangling.
  nghttp2_session_client_new(&ng_, cb, this);
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, 1);
}

H2Client::~H2Client() {
  drop();
  if (ng_) nghttp2_session_del(ng_);
}

// Can be called twice, as the destructor does after an explicit drop. The nghttp2 session and
// streams_ stay, so what was recorded can still be read.
void H2Client::drop() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::uint32_t> H2Client::setting(nghttp2_settings_id id) const {
  auto it = settings_.find(id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

// nghttp2 calls this when it can send DATA. It returns bytes while some are pending, defers when
// there are none but the body is open, and signals the end once end() was called and pending is
// empty.
ssize_t H2Client::read_body(nghttp2_session* ng, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
  Out& out = static_cast<H2Client*>(user)->streams_[id];
  if (out.pending.empty()) {
    // A deferred stream is not asked again until resume(), which is why send() and end() both call
    // it.
    if (!out.ending) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!out.trailers.empty()) {
      // The trailers' HEADERS frame carries the end of the stream instead.
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      for (auto& [n, v] : out.trailers)
        nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                       v.size(), NGHTTP2_NV_FLAG_NONE});
      nghttp2_submit_trailer(ng, id, nva.data(), nva.size());
    }
    return 0;
  }
  // With 20000 bytes pending and a length of 16384, this call sends 16384 and the next finds 3616.
  const std::size_t n = std::min(length, out.pending.size());
  std::memcpy(buf, out.pending.data(), n);
  out.pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

std::int32_t H2Client::open(const Headers& headers) {
  // Pseudo-headers come first.
  Headers all = {{":scheme", scheme_}, {":authority", authority_}};
  // Inserting at the front reverses the given order: :method, :path becomes :path, :method, then
  // :scheme and :authority. HTTP/2 asks just that pseudo-headers precede the others.
  for (const auto& h : headers)
    if (h.first.starts_with(':')) all.insert(all.begin(), h);
  for (const auto& h : headers)
    if (!h.first.starts_with(':')) all.push_back(h);
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : all)
    nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider body{};
  body.read_callback = read_body;
  const std::int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), &body, nullptr);
  streams_[id];
  return id;
}

// Fails harmlessly for a stream that is not waiting for data.
void H2Client::resume(std::int32_t id) { nghttp2_session_resume_data(ng_, id); }

void H2Client::send(std::int32_t id, std::string bytes) {
  streams_[id].pending += bytes;
  resume(id);
}

void H2Client::end(std::int32_t id, Headers trailers) {
  streams_[id].ending = true;
  streams_[id].trailers = std::move(trailers);
  resume(id);
}

// The result of the wait is not reported: after a timeout the caller gets what was seen so far,
// with status 0 if no answer came.
H2Client::Seen H2Client::request(const std::string& method, const std::string& path, const std::string& key,
                                const std::string& body) {
  Headers head = {{":method", method}, {":path", path}};
  if (!key.empty()) head.emplace_back("authorization", "Bearer " + key);
  const std::int32_t id = open(head);
  send(id, body);
  end(id);
  pump_until([&] { return seen(id).closed; });
  return seen(id);
}

void H2Client::reset(std::int32_t id) { nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

bool H2Client::flush() {
  const std::uint8_t* out = nullptr;
  ssize_t n;
  // nghttp2's buffer is valid until the next mem_send call, so it is written out whole here,
  // across partial writes.
  while ((n = nghttp2_session_mem_send(ng_, &out)) > 0) {
    std::size_t at = 0;
    while (at < static_cast<std::size_t>(n)) {
      const int wrote = ssl_ ? SSL_write(ssl_, out + at, static_cast<int>(n - at))
                             : static_cast<int>(::send(fd_, out + at, n - at, MSG_NOSIGNAL));
      if (wrote <= 0) return false;
      at += static_cast<std::size_t>(wrote);
    }
  }
  return n == 0;
}

bool H2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && !done()) {
    if (std::chrono::steady_clock::now() >= until || !flush()) return false;
    // TLS may already hold decrypted bytes that poll cannot see on the socket; waiting then could
    // stall until the limit.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop recheck done and the deadline, and flush again.
      if (::poll(&p, 1, 50) <= 0) continue;
    }
    std::uint8_t in[65536];
    const int got = ssl_ ? SSL_read(ssl_, in, sizeof in) : static_cast<int>(::recv(fd_, in, sizeof in, 0));
    if (got <= 0 || nghttp2_session_mem_recv(ng_, in, static_cast<std::size_t>(got)) < 0) return false;
  }
  // Sends what the last frames made nghttp2 queue, such as acknowledgements and window updates.
  return done() && flush();
}

// The length takes one of three forms: 5 bytes give 0x85, 300 give 0xfe 0x01 0x2c, and from 65536
// on 0xff precedes eight big-endian bytes.
std::string ws_frame(std::uint8_t opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // The fixed seed repeats the same masks on each run, while the static generator moves on from
  // frame to frame.
  static std::minstd_rand rand(7);
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rand());
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Expects unmasked frames, as servers send them: no mask key is skipped or applied. The FIN bit is
// dropped, so fragments come out as separate entries.
std::vector<std::pair<std::uint8_t, std::string>> ws_frames(const std::string& bytes) {
  std::vector<std::pair<std::uint8_t, std::string>> out;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const auto b0 = static_cast<std::uint8_t>(bytes[at]), b1 = static_cast<std::uint8_t>(bytes[at + 1]);
    std::size_t head = 2;
    std::uint64_t n = b1 & 0x7f;
    const std::size_t extended = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (bytes.size() - at < head + extended) break;
    if (extended) {
      n = 0;
      for (std::size_t i = 0; i < extended; ++i) n = n << 8 | static_cast<std::uint8_t>(bytes[at + 2 + i]);
    }
    head += extended;
    // Subtracting from what is left, rather than adding to n, keeps a huge 64-bit length from
    // wrapping past the check.
    if (bytes.size() - at - head < n) break;
    out.emplace_back(b0 & 0x0f, bytes.substr(at + head, n));
    at += head + n;
  }
  return out;
}

}  // namespace tarvik_test
