#pragma once

// The cache's wire format: requests in, replies out.
//
// parse_request reads one request (an array of bulk strings, or an inline line with quoting)
// from the front of a buffer and keeps no state between calls. RespReply is the reply value
// every command handler builds; encode writes it as RESP2 (protocol < 3) or RESP3 bytes.
// The journal is a plain concatenation of RESP2 arrays of bulk strings, read back with the
// same parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik::cache {

using Bytes = std::string;  // arbitrary bytes, not necessarily UTF-8
using Argv = std::vector<Bytes>;
using ProtocolVersion = std::uint8_t;

struct RespReply {
  enum class Kind : std::uint8_t {
    Simple, Error, Integer, Bulk, Array, Null, Double, Boolean, Map, Set, Verbatim, Push, BigNumber
  };

  Kind kind = Kind::Null;
  // Simple/Error/BigNumber text, Bulk bytes, Verbatim text.
  std::string text;
  // Verbatim format.
  std::string format;
  std::int64_t integer = 0;
  double number = 0;
  bool flag = false;
  // Bulk and Array: false means the null form.
  bool present = true;
  // Array, Set, Push elements; Map keys and values interleaved (k1, v1, k2, v2, ...).
  std::vector<RespReply> elems;

  static RespReply simple(std::string s) { return make_text(Kind::Simple, std::move(s)); }
  static RespReply error(std::string s) { return make_text(Kind::Error, std::move(s)); }
  // The reply of most writes, its two letters put straight into the text's own buffer.
  static RespReply ok() {
    RespReply r;
    r.kind = Kind::Simple;
    r.text.resize_and_overwrite(2, [](char* p, std::size_t) {
      p[0] = 'O';
      p[1] = 'K';
      return std::size_t{2};
    });
    return r;
  }
  static RespReply integer_of(std::int64_t i) {
    RespReply r;
    r.kind = Kind::Integer;
    r.integer = i;
    return r;
  }
  static RespReply bulk(Bytes b) { return make_text(Kind::Bulk, std::move(b)); }
  static RespReply null_bulk() {
    RespReply r;
    r.kind = Kind::Bulk;
    r.present = false;
    return r;
  }
  static RespReply array(std::vector<RespReply> elems) {
    RespReply r;
    r.kind = Kind::Array;
    r.elems = std::move(elems);
    return r;
  }
  static RespReply null_array() {
    RespReply r;
    r.kind = Kind::Array;
    r.present = false;
    return r;
  }
  static RespReply null() { return RespReply{}; }
  static RespReply dbl(double x) {
    RespReply r;
    r.kind = Kind::Double;
    r.number = x;
    return r;
  }
  static RespReply boolean(bool b) {
    RespReply r;
    r.kind = Kind::Boolean;
    r.flag = b;
    return r;
  }
  // pairs given interleaved: key, value, key, value...
  static RespReply map(std::vector<RespReply> interleaved) {
    RespReply r;
    r.kind = Kind::Map;
    r.elems = std::move(interleaved);
    return r;
  }
  static RespReply set(std::vector<RespReply> elems) {
    RespReply r;
    r.kind = Kind::Set;
    r.elems = std::move(elems);
    return r;
  }
  static RespReply verbatim(std::string format, std::string text) {
    RespReply r = make_text(Kind::Verbatim, std::move(text));
    r.format = std::move(format);
    return r;
  }
  static RespReply push(std::vector<RespReply> elems) {
    RespReply r;
    r.kind = Kind::Push;
    r.elems = std::move(elems);
    return r;
  }
  static RespReply big_number(std::string digits) {
    return make_text(Kind::BigNumber, std::move(digits));
  }
  static RespReply bulk_array(const std::vector<Bytes>& items);

  bool is_error() const { return kind == Kind::Error; }

  // Appends the encoding of this reply to out.
  void encode(std::string& out, ProtocolVersion version) const;
  std::string encoded(ProtocolVersion version) const {
    std::string out;
    encode(out, version);
    return out;
  }

  bool operator==(const RespReply&) const = default;

 private:
  static RespReply make_text(Kind k, std::string s) {
    RespReply r;
    r.kind = k;
    r.text = std::move(s);
    return r;
  }
};

// Text of a double as the cache shows it: inf/-inf/nan, integral values below 1e17 without a
// fraction, otherwise the shortest round-trip text in positional notation.
std::string format_double(double x);

struct ParseIncomplete {};
struct ParsedRequest {
  Argv args;
  std::size_t consumed = 0;
};
struct ParseError {
  std::string message;
};
using ParseOutcome = std::variant<ParseIncomplete, ParsedRequest, ParseError>;

// The longest bulk string a request may hold. The journal's own records are read without it:
// a key restated whole there (its value written as JSON) may be longer than any request.
inline constexpr std::uint64_t kMaxRequestBulk = 536'870'912;
ParseOutcome parse_request(std::string_view buffer, std::uint64_t max_bulk = kMaxRequestBulk);
// What parse_request_into found at the front of a buffer: a whole request of `consumed` bytes,
// not yet a whole one, or a protocol error with its message. A connection parses once or twice
// for every request, so this is a plain record rather than a variant that holds an argument
// list of its own.
struct ParseStep {
  enum class Kind : std::uint8_t { Incomplete, Parsed, Error };
  Kind kind = Kind::Incomplete;
  std::size_t consumed = 0;
  std::string error;
};
// parse_request with the arguments put in `args`, whose vector and strings keep their room from
// one request to the next, so a connection's requests cost no allocation once it has seen their
// sizes. When a request is parsed, its arguments are in `args`; otherwise what `args` holds is
// unspecified.
ParseStep parse_request_into(std::string_view buffer, Argv& args, std::uint64_t max_bulk = kMaxRequestBulk);

void write_bulk(std::string& out, std::string_view bytes);
void write_digit_integer(std::string& out, char digit);

}  // namespace tarvik::cache
