// The frame scanner under the WebSocket layer: a frame whose header announces more than the
// limit is refused as soon as its header is complete, however the bytes are split.

#include <gtest/gtest.h>

#include <vector>

#include "http/websocket.hpp"

namespace {

using tarvik::server::FrameScanner;

// A masked client frame header for a payload of `length` bytes (the payload itself not included).
std::vector<std::uint8_t> header(std::uint64_t length) {
  std::vector<std::uint8_t> h{0x82};
  if (length < 126) {
    h.push_back(static_cast<std::uint8_t>(0x80 | length));
  } else if (length <= 0xffff) {
    h.push_back(0x80 | 126);
    h.push_back(static_cast<std::uint8_t>(length >> 8));
    h.push_back(static_cast<std::uint8_t>(length));
  } else {
    h.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  for (int i = 0; i < 4; ++i) h.push_back(0x11);
  return h;
}

TEST(FrameScanner, RefusesOnlyFramesOverTheLimit) {
  const std::uint64_t limit = 70000;
  for (std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 70000ull, 70001ull, 1ull << 40}) {
    SCOPED_TRACE(length);
    const bool fits = length <= limit;
    // Whole, and byte by byte: the header may arrive in pieces.
    for (bool split : {false, true}) {
      FrameScanner scanner(limit);
      std::vector<std::uint8_t> bytes = header(length);
      if (fits) bytes.resize(bytes.size() + length, 0x42);
      bool ok = true;
      if (split)
        for (std::uint8_t b : bytes) ok = ok && scanner.feed(&b, 1);
      else
        ok = scanner.feed(bytes.data(), bytes.size());
      EXPECT_EQ(ok, fits);
      // The payload was skipped, not read as headers: a small frame after it passes.
      if (fits) {
        auto next = header(3);
        next.insert(next.end(), {1, 2, 3});
        EXPECT_TRUE(scanner.feed(next.data(), next.size()));
      }
    }
  }
}

}  // namespace
