#pragma once

// Arguments are copied into strings kept from one request to the next. Most are a few bytes
// (a command name, a key, a short value), for which a call to the library's copy and the
// checks of a general append cost more than the copy itself.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvik::cache {

// Up to thirty-two bytes are copied by two fixed-size moves that may overlap (a stored key,
// prefix and all, is mostly between sixteen and thirty-two); only longer runs take the
// library's call.
inline void copy_argument_bytes(char* to, const char* from, std::size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  } else if (n <= 32) {
    char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else {
    std::memcpy(to, from, n);
  }
}

// `head` and then `tail` as the whole of `to`: a kept string that has the room takes the
// bytes with one check of its room.
inline void store_argument(std::string& to, std::string_view head, std::string_view tail) {
  const std::size_t n = head.size() + tail.size();
  to.resize_and_overwrite(n, [&](char* p, std::size_t) {
    copy_argument_bytes(p, head.data(), head.size());
    copy_argument_bytes(p + head.size(), tail.data(), tail.size());
    return n;
  });
}

}  // namespace tarvik::cache
