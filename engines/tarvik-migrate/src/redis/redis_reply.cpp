/*
 * Turns commands into the bytes of the Redis protocol and the bytes of a connection into reply
 * trees, then converts those replies to text, numbers, lists and maps. The reader works on one
 * buffer and a position in it: line and exact consume from the position, and both call fill when
 * the buffer runs short. Because fill may move the unread bytes to the front, an offset into the
 * buffer has to be worked out again after it. RESP3 types are folded into the five reply kinds, so
 * callers handle either protocol version alike.
 */
#include "redis/redis_reply.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarvik::inline migrate {
namespace {

// Replies nest; a hostile or broken peer must not run the reader out of stack.
constexpr int kMaxDepth = 64;
// Room reserved for a declared count before its elements arrive.
constexpr std::int64_t kReserveCap = 1024;

std::string kind_name(RedisReply::Kind k) {
  switch (k) {
    case RedisReply::Kind::Simple: return "Simple";
    case RedisReply::Kind::Error: return "Error";
    case RedisReply::Kind::Int: return "Int";
    case RedisReply::Kind::Bulk: return "Bulk";
    case RedisReply::Kind::Array: return "Array";
  }
  return "Bulk";
}

}  // namespace

// Makes bytes printable on one line for messages. After the UTF-8 conversion, quotes and
// backslashes are escaped and control bytes become hexadecimal: byte 0x01 is written as \x01. The
// result is for reading, as the conversion can lose the original bytes.
std::string quoted_key(std::string_view bytes) {
  const std::string text = lossy_utf8(bytes);
  std::string out = "\"";
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : text) {
    // A plain char may be signed; without the cast, bytes from 0x80 up would count as below 0x20
    // and give a negative index into hex.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string describe_reply(const RedisReply& r) {
  switch (r.kind) {
    case RedisReply::Kind::Simple:
    case RedisReply::Kind::Error: return kind_name(r.kind) + "(" + quoted_key(r.text) + ")";
    case RedisReply::Kind::Int: return "Int(" + std::to_string(r.integer) + ")";
    case RedisReply::Kind::Bulk: return r.nil ? "Bulk(nil)" : "Bulk(" + quoted_key(r.text) + ")";
    case RedisReply::Kind::Array: {
      if (r.nil) return "Array(nil)";
      std::string out = "Array[";
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i) out += ", ";
        // At most eight elements are written out: an array of nine shows eight and then "...". The
        // separator is already in place when this is reached.
        if (i == 8) {
          out += "...";
          break;
        }
        out += describe_reply(r.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

std::string describe_reply(const std::optional<RedisReply>& r) { return r ? describe_reply(*r) : "nothing"; }

// Appends to out without clearing it, so several commands can be gathered in one buffer. {"GET",
// "a"} becomes *2\r\n$3\r\nGET\r\n$1\r\na\r\n. Lengths count bytes, so an argument may itself hold
// line ends or zero bytes.
void encode_command(const RedisCommand& command, std::string& out) {
  out += '*';
  out += std::to_string(command.size());
  out += "\r\n";
  for (const auto& arg : command) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "12x" stops early and is refused, and so is a number outside
  // 64 bits.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// The largest accepted value is max itself, which lets a caller pass the limit of a narrower type
// and then cast the result.
std::optional<std::uint64_t> parse_u64(std::string_view t, std::uint64_t max) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '-' || t[0] == '+') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v > max) return std::nullopt;
  return v;
}

// Reads one more chunk from the connection: true when bytes arrived, false at the end of the
// stream. Consumed bytes are dropped at once when nothing is unread, but otherwise only after more
// than 64 KiB of them, so that a long unread tail is not shifted on every read.
std::expected<bool, std::string> ReplyReader::fill() {
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  auto n = read_some(chunk, sizeof chunk);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return false;
  buffer_.append(chunk, *n);
  return true;
}

// Returns the line with its newline. Text without one means that the stream ended, and the caller
// tells a clean end (empty) from a cut line by that.
std::expected<std::string, std::string> ReplyReader::line() {
  std::size_t scanned = pos_;
  for (;;) {
    const auto nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string l = buffer_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return l;
    }
    scanned = buffer_.size();
    // Remembers how many unread bytes were searched, since fill may reset the position. With pos_
    // 70000 and 70010 bytes buffered, kept is 10; fill drops the first 70000, and the search
    // resumes at 10 without going over old bytes.
    const std::size_t kept = scanned - pos_;
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    scanned = pos_ + kept;
    if (!*more) {
      std::string rest = buffer_.substr(pos_);
      pos_ = buffer_.size();
      return rest;  // cut short, or empty at the end of the stream
    }
  }
}

std::expected<std::string, std::string> ReplyReader::exact(std::size_t n) {
  // Both sides are worked out anew after each fill, so a moved position does no harm here. Nothing
  // is consumed until all n bytes are there.
  while (buffer_.size() - pos_ < n) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected("the connection was closed");
  }
  std::string out = buffer_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::expected<RedisReply, std::string> ReplyReader::read_reply() { return read_at_depth(0); }

// Reads one reply, calling itself for nested elements; the outermost is at depth 0 and depth 65 is
// refused. An error inside a reply leaves the position partway through it, so the next read would
// not start at a reply's beginning.
std::expected<RedisReply, std::string> ReplyReader::read_at_depth(int depth) {
  if (depth > kMaxDepth) return std::unexpected("a reply nests too deeply");
  auto got = line();
  if (!got) return std::unexpected(got.error());
  const std::string& l = *got;
  if (l.empty()) return std::unexpected("the connection was closed");
  if (l.size() == 1 || l.size() < 2 || l[l.size() - 2] != '\r' || l.back() != '\n')
    return std::unexpected("a reply line was cut short");
  if (l.size() == 2) return std::unexpected("a reply line without a type");
  const char type = l[0];
  // Only texts that are kept or quoted back are read as UTF-8; numbers parse from the bytes.
  const std::string_view raw = std::string_view(l).substr(1, l.size() - 3);
  auto number = [&]() -> std::expected<std::int64_t, std::string> {
    auto v = parse_i64(raw);
    if (!v) return std::unexpected("bad length or number " + lossy_utf8(raw));
    return *v;
  };
  auto read_elements = [&](std::int64_t count) -> std::expected<RedisReply, std::string> {
    RedisReply out = RedisReply::array({});
    // The count comes from the peer, so the reservation is capped and the vector grows further
    // only as elements really arrive.
    out.elements.reserve(static_cast<std::size_t>(std::min(count, kReserveCap)));
    for (std::int64_t i = 0; i < count; ++i) {
      auto e = read_at_depth(depth + 1);
      if (!e) return std::unexpected(e.error());
      out.elements.push_back(std::move(*e));
    }
    return out;
  };
  switch (type) {
    case '+': return RedisReply::simple(lossy_utf8(raw));
    case '-': return RedisReply::error(lossy_utf8(raw));
    case ':': {
      auto v = number();
      if (!v) return std::unexpected(v.error());
      return RedisReply::int_(*v);
    }
    case '#': return RedisReply::int_(raw == "t" ? 1 : 0);
    // Doubles and big numbers stay as text, because they may not fit a 64-bit integer.
    case ',':
    case '(': return RedisReply::bulk(std::string(raw));
    case '_': return RedisReply::nil_bulk();
    case '$':
    case '=': {
      auto len = number();
      if (!len) return std::unexpected(len.error());
      if (*len == -1) return RedisReply::nil_bulk();
      if (*len < -1) return std::unexpected("a negative length " + lossy_utf8(raw));
      // The two extra bytes are the line end after the data. For length 5, seven bytes are
      // consumed and five kept; leaving the two unread would spoil the next reply.
      auto data = exact(static_cast<std::size_t>(*len) + 2);
      if (!data) return std::unexpected(data.error());
      data->resize(static_cast<std::size_t>(*len));
      // A verbatim string starts with a three-letter format and a colon: "txt:abc" becomes "abc".
      if (type == '=') return RedisReply::bulk(data->size() <= 4 ? std::string() : data->substr(4));
      return RedisReply::bulk(std::move(*data));
    }
    case '*':
    case '>':
    case '~': {
      auto count = number();
      if (!count) return std::unexpected(count.error());
      if (*count == -1) return RedisReply::nil_array();
      if (*count < -1) return std::unexpected("a negative count " + lossy_utf8(raw));
      return read_elements(*count);
    }
    case '%': {
      auto count = number();
      if (!count) return std::unexpected(count.error());
      // Half the maximum is the limit because the count is doubled below. Two pairs are read as
      // four elements, name and value in turn, the flat form that reply_to_map expects.
      if (*count < 0 || *count > std::numeric_limits<std::int64_t>::max() / 2)
        return std::unexpected("a negative count " + lossy_utf8(raw));
      return read_elements(*count * 2);
    }
    default: return std::unexpected(std::string("unexpected reply type ") + type);
  }
}

// Errors, arrays and nil give no value, so a caller cannot mistake an error's text for data.
std::optional<std::string> reply_to_bytes(const RedisReply& r) {
  switch (r.kind) {
    case RedisReply::Kind::Simple: return r.text;
    case RedisReply::Kind::Int: return std::to_string(r.integer);
    case RedisReply::Kind::Bulk:
      if (r.nil) return std::nullopt;
      return r.text;
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> reply_to_i64(const RedisReply& r) {
  if (r.kind == RedisReply::Kind::Int) return r.integer;
  if (!r.is_bulk()) return std::nullopt;
  return parse_i64(r.text);
}

// One element without a byte form voids the whole list, so positions in a returned list match
// those in the reply.
std::optional<std::vector<std::string>> reply_to_byte_list(const RedisReply& r) {
  if (!r.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) {
    auto b = reply_to_bytes(e);
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

// Takes elements in pairs; a last name without a value is left out, and a repeated name keeps its
// last value. Values stay whole replies, so they may be nested.
std::optional<ReplyMap> reply_to_map(const RedisReply& r) {
  if (!r.is_array()) return std::nullopt;
  ReplyMap out;
  for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    auto name = reply_to_bytes(r.elements[i]);
    if (!name) return std::nullopt;
    out.insert_or_assign(lossy_utf8(*name), r.elements[i + 1]);
  }
  return out;
}

// The pointer leads into the map and holds while that entry exists; null means that the name is
// absent.
const RedisReply* map_find(const ReplyMap& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace tarvik::migrate
