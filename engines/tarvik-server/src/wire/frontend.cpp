/*
 * Cuts protocol messages out of received bytes and decodes the fields in their bodies.
 * pg_take_message asks pg_message_extent where the message at the front lies, and that in turn has
 * pg_body_length check the length field. A message not yet fully received gives an empty optional
 * rather than an error, so the caller can try again with more input. Field readers share a
 * BodyCursor, which they advance only on success, so fields must be read in wire order. The UTF-8
 * helpers rest on one scanner, utf8_sequence, and differ in whether they replace bad bytes or
 * report them.
 */
#include "tarvik-server/wire/frontend.hpp"

#include <algorithm>

namespace tarvik::server {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The caller must have checked that b holds four bytes from at. Going through unsigned char keeps
// a byte such as 0xFF from sign-extending over the higher bytes.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

// The length field counts its own four bytes, so 4 means an empty body and 10 a body of 6. Values
// 0 to 3 are refused first, since subtracting 4 from them would wrap.
WireResult<std::size_t> pg_body_length(std::int32_t length) {
  if (length >= 0 && length < 4) return std::unexpected(WireError{"bad message length"});
  // A negative length is a huge unsigned one: too large, not malformed.
  if (length < 0 || static_cast<std::size_t>(length) - 4 > kMaxMessageBody)
    return std::unexpected(WireError{"message too large"});
  return static_cast<std::size_t>(length) - 4;
}

WireResult<std::optional<MessageExtent>> pg_message_extent(std::string_view input, Framing framing, bool at_eof) {
  const std::size_t head = framing == Framing::Startup ? 4 : 5;
  // Input that ends between messages is a normal end and gives an empty optional; ending inside a
  // header is an error.
  auto early_eof = [&]() -> WireResult<std::optional<MessageExtent>> {
    if (!at_eof || input.empty()) return std::optional<MessageExtent>{};
    return std::unexpected(WireError{"early eof"});
  };
  if (input.size() < head) return early_eof();
  const std::size_t len_at = head - 4;
  auto body_len = pg_body_length(static_cast<std::int32_t>(be32(input, len_at)));
  if (!body_len) return std::unexpected(body_len.error());
  // Judged from the header alone, so an oversized message is refused before its body has arrived.
  if (framing != Framing::Typed && *body_len > kMaxStartupBody) return std::unexpected(WireError{"message too large"});
  // The size check above keeps this subtraction from wrapping. With a 5-byte head, a length field
  // of 10 and 9 bytes of input, 4 of the 6 body bytes are there and whole is false.
  MessageExtent e{framing == Framing::Startup ? '\0' : input[0], head, *body_len, input.size() - head >= *body_len};
  if (!e.whole && at_eof) return std::unexpected(WireError{"early eof"});
  return std::optional<MessageExtent>(e);
}

WireResult<std::optional<TakenMessage>> pg_take_message(std::string_view input, Framing framing, bool at_eof) {
  auto extent = pg_message_extent(input, framing, at_eof);
  if (!extent) return std::unexpected(extent.error());
  if (!*extent || !(*extent)->whole) return std::optional<TakenMessage>{};
  const MessageExtent& e = **extent;
  TakenMessage t;
  t.message.type = e.type;
  // Copies the body, so the message does not depend on the input buffer. The input itself is left
  // as it was; consumed tells how many bytes, head included, the message took.
  t.message.body.assign(input.substr(e.head, e.body));
  t.consumed = e.head + e.body;
  return std::optional<TakenMessage>(std::move(t));
}

namespace {

// The UTF-8 sequence at s[i]: its length when valid, else (as a negative count) how many bytes
// the longest valid start of a sequence there takes, at least one.
std::ptrdiff_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    extra = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    extra = 2;
    // A smaller second byte would be an overlong form of a character that fits in two bytes.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    extra = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < extra; ++k, ++j) {
    if (j >= s.size()) return -static_cast<std::ptrdiff_t>(j - i);
    const auto c = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so the next scan starts on it: E2 41 gives -1, and the 41
    // is then read as a plain "A".
    if (c < l || c > h) return -static_cast<std::ptrdiff_t>(j - i);
  }
  return static_cast<std::ptrdiff_t>(j - i);
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::ptrdiff_t n = utf8_sequence(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string pg_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::ptrdiff_t n = utf8_sequence(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);  // one replacement for the longest valid start of a sequence
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<std::string> pg_utf8_refusal(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::ptrdiff_t n = utf8_sequence(s, i);
    // A zero byte is valid UTF-8 but no part of a text: it is what ends a text in the protocol
    // and in the clients' libraries, so a value holding one would come back cut short.
    if (n > 0 && s[i] != '\0') {
      i += static_cast<std::size_t>(n);
      continue;
    }
    // The bytes the lead byte claims for its character, as far as the text goes.
    const auto lead = static_cast<unsigned char>(s[i]);
    // Can cover more than utf8_sequence rejects: E2 41 at the end of the text claims three bytes,
    // is cut to the two present and reports "0xe2 0x41".
    std::size_t width = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead > 0xF7) width = 1;
    width = std::min(width, s.size() - i);
    static const char digits[] = "0123456789abcdef";
    std::string out = "invalid byte sequence for encoding \"UTF8\":";
    for (std::size_t k = 0; k < width; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      out += " 0x";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  return std::nullopt;
}

WireResult<std::string> pg_read_cstring(BodyCursor& cur) {
  // Clamping keeps start within the body, so a cursor past the end finds no zero and gives the
  // error.
  const std::size_t start = cur.pos < cur.body.size() ? cur.pos : cur.body.size();
  const std::size_t zero = cur.body.find('\0', start);
  if (zero == std::string_view::npos) return std::unexpected(WireError{"unterminated string"});
  cur.pos = zero + 1;
  return pg_utf8_lossy(cur.body.substr(start, zero - start));
}

// Unlike pg_read_cstring, keeps the bytes as they are without replacing invalid UTF-8, and drops
// whatever follows the first zero.
WireResult<std::string> pg_take_cstring(std::string body) {
  const std::size_t zero = body.find('\0');
  if (zero == std::string::npos) return std::unexpected(WireError{"unterminated string"});
  body.resize(zero);
  return body;
}

WireResult<std::int16_t> pg_read_i16(BodyCursor& cur) {
  // The position is compared first because the unsigned subtraction would wrap for a cursor past
  // the end and let the read through.
  if (cur.pos > cur.body.size() || cur.body.size() - cur.pos < 2) return std::unexpected(WireError{"short message"});
  const auto v = static_cast<std::uint16_t>((static_cast<unsigned char>(cur.body[cur.pos]) << 8) |
                                            static_cast<unsigned char>(cur.body[cur.pos + 1]));
  cur.pos += 2;
  return static_cast<std::int16_t>(v);
}

WireResult<std::int32_t> pg_read_i32(BodyCursor& cur) {
  if (cur.pos > cur.body.size() || cur.body.size() - cur.pos < 4) return std::unexpected(WireError{"short message"});
  const auto v = be32(cur.body, cur.pos);
  cur.pos += 4;
  return static_cast<std::int32_t>(v);
}

}  // namespace tarvik::server
