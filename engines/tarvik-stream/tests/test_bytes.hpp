/*
 * Converts between bytes and readable hex so that tests can write wire data as text and compare it
 * as text, with bytes for plain strings.
 */
#pragma once

#include <string>
#include <string_view>

#include "tarvik-stream/record.hpp"

namespace tarvik::stream::testing {

// "00 ff 1a" -> bytes; spaces are ignored.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    // Skipped characters leave a pending high digit in place, so "0 1" also gives the byte 01; a
    // last digit without a partner adds nothing.
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace tarvik::stream::testing
