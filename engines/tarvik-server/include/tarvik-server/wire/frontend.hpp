#pragma once

// Framing and field readers of the messages a PostgreSQL client sends. Every failure here is a
// framing error: the stream may no longer sit at a message boundary, so the connection ends
// without an answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::server {

struct WireError {
  std::string message;
  friend bool operator==(const WireError&, const WireError&) = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

// A body of exactly 64 MiB is allowed, one byte more is not.
inline constexpr std::size_t kMaxMessageBody = 64u * 1024u * 1024u;

// The body size announced by a length field that counts itself: "bad message length" under 4,
// "message too large" above the limit (a negative length included).
WireResult<std::size_t> pg_body_length(std::int32_t length);

// One frontend message; `type` is 0 for a start-up packet, which has no type byte.
struct FrontendMessage {
  char type = 0;
  std::string body;
  friend bool operator==(const FrontendMessage&, const FrontendMessage&) = default;
};

struct TakenMessage {
  FrontendMessage message;
  std::size_t consumed = 0;  // bytes of the input that the message took
};

// Login: a typed message before authentication, bounded like a start-up packet, so that a
// stranger's announced length reserves nothing.
enum class Framing : std::uint8_t { Typed, Startup, Login };
inline constexpr std::size_t kMaxStartupBody = 10000;

// Cuts the first whole message off the buffered input. Nothing (no error) when more bytes are
// needed, or when the input is empty at the end of the stream (a normal end between messages);
// "early eof" when the stream ended inside a message.
WireResult<std::optional<TakenMessage>> pg_take_message(std::string_view input, Framing framing, bool at_eof);

// Where the first message of the input lies, once its head is buffered: its type, the bytes of
// its head and of its body, and whether the body is whole. Nothing while the head is not all
// there; the errors of pg_take_message.
struct MessageExtent {
  char type = 0;
  std::size_t head = 0, body = 0;
  bool whole = false;
};
WireResult<std::optional<MessageExtent>> pg_message_extent(std::string_view input, Framing framing, bool at_eof);

// A message body and a read position that only moves forward.
struct BodyCursor {
  std::string_view body;
  std::size_t pos = 0;
  bool at_end() const { return pos >= body.size(); }
};

// Up to the next zero byte, invalid UTF-8 replaced by U+FFFD; "unterminated string" (cursor kept).
WireResult<std::string> pg_read_cstring(BodyCursor& cur);
// The same for a body that is one string (a Query), its bytes as sent (see pg_utf8_refusal):
// taken over in place, so a large query is not copied; "unterminated string" without a zero byte.
WireResult<std::string> pg_take_cstring(std::string body);
// Big-endian signed integers; "short message" when fewer bytes are left than the width.
WireResult<std::int16_t> pg_read_i16(BodyCursor& cur);
WireResult<std::int32_t> pg_read_i32(BodyCursor& cur);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string pg_utf8_lossy(std::string_view bytes);
// What the client is told of text that is not valid UTF-8 or holds a zero byte, naming the
// bytes of its first bad character (invalid byte sequence for encoding "UTF8": 0xff, or 0x00);
// none for valid text. Such text is refused with 22021 rather than stored as something other
// than what was sent.
inline constexpr char kCharacterNotInRepertoire[] = "22021";
std::optional<std::string> pg_utf8_refusal(std::string_view bytes);

}  // namespace tarvik::server
