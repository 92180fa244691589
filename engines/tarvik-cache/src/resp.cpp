#include "tarvik-cache/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "argument_copy.hpp"
#include "tarvik-base/hex_digit.hpp"

namespace tarvik::cache {

namespace {
// Simple strings and errors end at the first CR LF, and many of them quote client input:
// a CR or LF in that input becomes a space, so no argument can end a reply early and forge
// the next one.
//
// The whole line, type to line end, goes into room made once: "+OK" ends most writes.
void put_text_line(std::string& out, char type, std::string_view text) {
  const std::size_t start = out.size();
  const std::size_t total = start + 1 + text.size() + 2;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    p += start;
    *p++ = type;
    copy_argument_bytes(p, text.data(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
      if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
    p += text.size();
    p[0] = '\r';
    p[1] = '\n';
    return total;
  });
}
}  // namespace


namespace {

constexpr std::uint64_t kMaxArrayCount = 1'000'000;
constexpr std::size_t kMaxInlineLength = 65'536;

// The decimal digits of v, written backwards so that they end just before `end`; answers
// where they start. Two digits a step, from a table.
char* put_digits_before(char* end, std::uint64_t v) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  }
  if (v >= 10) {
    const auto pair = static_cast<std::size_t>(v) * 2;
    *--p = kPairs[pair + 1];
    *--p = kPairs[pair];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// "<type><n>\r\n" (n may be negative) in a local buffer, then one append: every reply has one,
// and a push, the number's text and the line end each paid for their own check of the room.
void header_line(std::string& out, char type, std::uint64_t magnitude, bool negative) {
  char buf[32];
  char* const end = buf + sizeof buf;
  end[-2] = '\r';
  end[-1] = '\n';
  char* p = put_digits_before(end - 2, magnitude);
  if (negative) *--p = '-';
  *--p = type;
  out.append(p, static_cast<std::size_t>(end - p));
}

void header(std::string& out, char type, std::uint64_t n) { header_line(out, type, n, false); }

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void integer_line(std::string& out, std::int64_t v) {
  const bool negative = v < 0;
  // The magnitude of the most negative value does not fit its own type.
  const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  header_line(out, ':', magnitude, negative);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c > 0xF4 || (len == 2 && c < 0xC2) || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    ++i;
    i += len - 1;
  }
  return true;
}

struct LengthLine {
  enum { Incomplete, Bad, TooLong, Ok } status;
  std::int64_t value = 0;
  std::size_t next = 0;
};

// The careful reading of a length line that starts at `start` (see read_length_line).
[[gnu::noinline]] LengthLine read_length_line_carefully(std::string_view buf, std::size_t start) {
  auto crlf = buf.find("\r\n", start);
  // A length line is a few digits: one that runs on without its CRLF is no request, and the
  // connection is not made to keep what it sends.
  if (crlf == std::string_view::npos)
    return {buf.size() - start > kMaxInlineLength ? LengthLine::TooLong : LengthLine::Incomplete};
  std::string_view digits = buf.substr(start, crlf - start);
  if (!valid_utf8(digits)) return {LengthLine::Bad};
  bool neg = false;
  std::size_t i = 0;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    i = 1;
  }
  if (i == digits.size()) return {LengthLine::Bad};
  // Accumulate as negative to reach INT64_MIN without overflow.
  std::int64_t acc = 0;
  for (; i < digits.size(); ++i) {
    char c = digits[i];
    if (c < '0' || c > '9') return {LengthLine::Bad};
    int d = c - '0';
    if (acc < (INT64_MIN + d) / 10) return {LengthLine::Bad};
    acc = acc * 10 - d;
  }
  if (!neg) {
    if (acc == INT64_MIN) return {LengthLine::Bad};
    acc = -acc;
  }
  return {LengthLine::Ok, acc, crlf + 2};
}

// Reads the signed decimal after the type byte at p, up to the first CRLF. Every request has a
// few of these lines, so the reading of the usual one is made part of its caller.
[[gnu::always_inline]] inline LengthLine read_length_line(std::string_view buf, std::size_t p) {
  std::size_t start = p + 1;
  if (start >= buf.size()) return {LengthLine::Incomplete};
  // The usual line, a few digits and its CRLF, is read in one pass; anything else (a sign, a
  // long number, a line not yet whole, a bad one) goes the careful way. Eighteen digits cannot
  // overflow.
  const std::size_t limit = std::min(buf.size(), start + 18);
  std::size_t i = start;
  std::int64_t value = 0;
  while (i < limit && buf[i] >= '0' && buf[i] <= '9') value = value * 10 + (buf[i++] - '0');
  if (i > start && i + 1 < buf.size() && buf[i] == '\r' && buf[i + 1] == '\n') return {LengthLine::Ok, value, i + 2};
  return read_length_line_carefully(buf, start);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::variant<Argv, ParseError> split_inline(std::string_view line) {
  Argv args;
  std::size_t i = 0, n = line.size();
  while (true) {
    while (i < n && is_space(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= n) break;
    std::string arg;
    char c = line[i];
    if (c == '\'') {
      auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return ParseError{"unbalanced quotes"};
      arg.assign(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) return ParseError{"unbalanced quotes"};
          char e = line[i + 1];
          if (e == 'n') {
            arg.push_back('\n');
            i += 2;
          } else if (e == 'r') {
            arg.push_back('\r');
            i += 2;
          } else if (e == 't') {
            arg.push_back('\t');
            i += 2;
          } else if (e == 'x') {
            // Two bytes after the x that read as an unsigned 8-bit hex number.
            bool done = false;
            if (i + 3 < n) {
              char h1 = line[i + 2], h2 = line[i + 3];
              int v = -1;
              if (hex_digit(h1) >= 0 && hex_digit(h2) >= 0)
                v = hex_digit(h1) * 16 + hex_digit(h2);
              else if (h1 == '+' && hex_digit(h2) >= 0)
                v = hex_digit(h2);
              if (v >= 0) {
                arg.push_back(static_cast<char>(v));
                i += 4;
                done = true;
              }
            }
            if (!done) {
              arg.push_back('x');
              i += 2;
            }
          } else {
            arg.push_back(e);
            i += 2;
          }
          continue;
        }
        arg.push_back(d);
        ++i;
      }
      if (!closed) return ParseError{"unbalanced quotes"};
    } else {
      std::size_t s = i;
      while (i < n && !is_space(static_cast<unsigned char>(line[i]))) ++i;
      arg.assign(line.substr(s, i - s));
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

void write_bulk(std::string& out, std::string_view bytes) {
  // Measured first, so that the head, the bytes and the line end go into room made once.
  char head[32];
  char* const head_end = head + sizeof head;
  head_end[-2] = '\r';
  head_end[-1] = '\n';
  char* h = put_digits_before(head_end - 2, bytes.size());
  *--h = '$';
  const auto head_size = static_cast<std::size_t>(head_end - h);
  const std::size_t start = out.size();
  const std::size_t total = start + head_size + bytes.size() + 2;
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    p += start;
    copy_argument_bytes(p, h, head_size);
    p += head_size;
    copy_argument_bytes(p, bytes.data(), bytes.size());
    p += bytes.size();
    p[0] = '\r';
    p[1] = '\n';
    return total;
  });
}

void write_digit_integer(std::string& out, char digit) {
  out.push_back(':');
  out.push_back(digit);
  out.append("\r\n", 2);
}

RespReply RespReply::bulk_array(const std::vector<Bytes>& items) {
  std::vector<RespReply> elems;
  elems.reserve(items.size());
  for (const auto& i : items) elems.push_back(bulk(i));
  return array(std::move(elems));
}

void RespReply::encode(std::string& out, ProtocolVersion version) const {
  const bool v3 = version >= 3;
  switch (kind) {
    case Kind::Simple:
      put_text_line(out, '+', text);
      break;
    case Kind::Error:
      put_text_line(out, '-', text);
      break;
    case Kind::Integer:
      if (integer >= 0 && integer <= 9) {
        write_digit_integer(out, static_cast<char>('0' + integer));
      } else {
        integer_line(out, integer);
      }
      break;
    case Kind::Bulk:
      if (!present)
        out.append(v3 ? "_\r\n" : "$-1\r\n");
      else
        write_bulk(out, text);
      break;
    case Kind::Array:
      if (!present) {
        out.append(v3 ? "_\r\n" : "*-1\r\n");
        break;
      }
      header(out, '*', elems.size());
      for (const auto& e : elems) e.encode(out, version);
      break;
    case Kind::Null:
      out.append(v3 ? "_\r\n" : "$-1\r\n");
      break;
    case Kind::Double:
      if (v3) {
        out.push_back(',');
        out.append(format_double(number));
        out.append("\r\n", 2);
      } else {
        write_bulk(out, format_double(number));
      }
      break;
    case Kind::Boolean:
      if (v3)
        out.append(flag ? "#t\r\n" : "#f\r\n");
      else
        write_digit_integer(out, flag ? '1' : '0');
      break;
    case Kind::Map:
      if (v3)
        header(out, '%', elems.size() / 2);
      else
        header(out, '*', elems.size());
      for (const auto& e : elems) e.encode(out, version);
      break;
    case Kind::Set:
      header(out, v3 ? '~' : '*', elems.size());
      for (const auto& e : elems) e.encode(out, version);
      break;
    case Kind::Verbatim:
      if (v3) {
        header(out, '=', format.size() + 1 + text.size());
        out.append(format);
        out.push_back(':');
        out.append(text);
        out.append("\r\n", 2);
      } else {
        write_bulk(out, text);
      }
      break;
    case Kind::Push:
      header(out, v3 ? '>' : '*', elems.size());
      for (const auto& e : elems) e.encode(out, version);
      break;
    case Kind::BigNumber:
      if (v3) {
        out.push_back('(');
        out.append(text);
        out.append("\r\n", 2);
      } else {
        write_bulk(out, text);
      }
      break;
  }
}

std::string format_double(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == std::trunc(x) && std::fabs(x) < 1e17) {
    std::string out;
    append_int(out, static_cast<std::int64_t>(x));
    return out;
  }
  // The shortest digits that read back as x, laid out as Redis lays out its doubles: plainly
  // while the exponent is small (an integer up to 7 digits past the significant ones, a
  // fraction down to 6 zeros after the point), else as d.ddde+N with no padding of N.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;  // of the first digit
  std::from_chars(sci.data() + e_at + 2, sci.data() + sci.size(), exponent);
  if (sci[e_at + 1] == '-') exponent = -exponent;
  const int ndigits = static_cast<int>(digits.size());
  const int k = exponent - (ndigits - 1);  // x = digits * 10^k
  const int magnitude = std::abs(exponent);
  std::string out = neg ? "-" : "";
  if (k >= 0 && magnitude < ndigits + 7) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
  } else if (k < 0 && (k > -7 || magnitude < 4)) {
    const int point = ndigits + k;  // digits before the point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(magnitude);
  }
  return out;
}

ParseOutcome parse_request(std::string_view buf, std::uint64_t max_bulk) {
  Argv args;
  ParseStep step = parse_request_into(buf, args, max_bulk);
  switch (step.kind) {
    case ParseStep::Kind::Incomplete: return ParseIncomplete{};
    case ParseStep::Kind::Error: return ParseError{std::move(step.error)};
    case ParseStep::Kind::Parsed: break;
  }
  return ParsedRequest{std::move(args), step.consumed};
}

namespace {

ParseStep parse_error(const char* message) { return {ParseStep::Kind::Error, 0, message}; }

ParseStep parsed(std::size_t consumed) { return {ParseStep::Kind::Parsed, consumed, {}}; }

}  // namespace

ParseStep parse_request_into(std::string_view buf, Argv& args, std::uint64_t max_bulk) {
  const std::size_t n = buf.size();
  if (n == 0) return {};
  if (buf[0] == '*') {
    auto count_line = read_length_line(buf, 0);
    if (count_line.status == LengthLine::Incomplete) return {};
    if (count_line.status == LengthLine::TooLong) return parse_error("too big mbulk count string");
    if (count_line.status == LengthLine::Bad) return parse_error("bad number");
    // A negative count (the null array) is an empty request, as a zero count is: clients send
    // it, and the connection ignores empty requests.
    auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(count_line.value, 0));
    if (count > kMaxArrayCount) return parse_error("bad array length");
    std::size_t pos = count_line.next;
    if (count == 0) {
      args.clear();
      return parsed(pos);
    }
    args.reserve(count);
    // The strings already there are written over in place; more are added as needed.
    const std::size_t had = args.size();
    for (std::uint64_t k = 0; k < count; ++k) {
      if (pos >= n) return {};
      if (buf[pos] != '$') return parse_error("expected a bulk string");
      auto len_line = read_length_line(buf, pos);
      if (len_line.status == LengthLine::Incomplete) return {};
      if (len_line.status == LengthLine::TooLong) return parse_error("too big bulk count string");
      if (len_line.status == LengthLine::Bad) return parse_error("bad number");
      // A null or negative length is no argument a command could take: the request is refused
      // (and the connection closed) rather than read as an empty string.
      if (len_line.value < 0) return parse_error("invalid bulk length");
      if (static_cast<std::uint64_t>(len_line.value) > max_bulk) return parse_error("bulk string too long");
      auto len = static_cast<std::size_t>(len_line.value);
      if (n - len_line.next < len + 2) return {};
      std::string_view arg = buf.substr(len_line.next, len);
      pos = len_line.next + len + 2;
      if (k < had) {
        store_argument(args[k], {}, arg);
      } else {
        args.emplace_back(arg);
      }
    }
    args.resize(count);
    return parsed(pos);
  }
  if (n == 1) return {};
  auto crlf = buf.find("\r\n");
  if (crlf == std::string_view::npos) {
    if (n <= kMaxInlineLength) return {};
    return parse_error("line too long");
  }
  auto split = split_inline(buf.substr(0, crlf));
  if (auto* err = std::get_if<ParseError>(&split)) return {ParseStep::Kind::Error, 0, std::move(err->message)};
  args = std::move(std::get<Argv>(split));
  return parsed(crlf + 2);
}

}  // namespace tarvik::cache
